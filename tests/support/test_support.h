// tests/support/test_support.h
// Small helpers for the tests: scratch directories, whole-file I/O, hex and
// bit-string fixtures written independently of the code under test.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qzf::testing {

using Bytes = std::vector<uint8_t>;

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const
    {
        return path_;
    }
    std::string file(std::string_view name) const
    {
        return path_ + "/" + std::string(name);
    }

  private:
    std::string path_;
};

void writeFile(const std::string& path, const Bytes& bytes);
Bytes readFile(const std::string& path);
bool fileExists(const std::string& path);
// Names in a directory, sorted, without . and ..
std::vector<std::string> listDir(const std::string& path);

// "51 5A 46" -> {0x51, 0x5A, 0x46}; blanks between bytes are optional.
Bytes hexBytes(std::string_view hex);
std::string toHex(const Bytes& bytes);

// A bit string, most significant bit first, blanks ignored, zero-filled to
// whole bytes: packBits("101 101 101 0") is {0xB6, 0x80}.
Bytes packBits(std::string_view bits);

// n bytes from a fixed pseudo-random sequence.
Bytes randomBytes(std::size_t n, uint32_t seed);

// n copies of value.
Bytes repeat(uint8_t value, std::size_t n);

// n bytes cycling through 'a'..'h': no two neighbours equal and no escape
// byte, so the run-length form is the bytes themselves.
Bytes noRuns(std::size_t n);

// a followed by b (bring it in with `using testing::operator+;`).
Bytes operator+(Bytes a, const Bytes& b);

// Saves an environment variable and puts it back (or unsets it) at the end.
class SavedVariable {
  public:
    explicit SavedVariable(const char* name);
    ~SavedVariable();
    SavedVariable(const SavedVariable&) = delete;
    SavedVariable& operator=(const SavedVariable&) = delete;

  private:
    const char* name_;
    bool wasSet_ = false;
    std::string value_;
};

// A pipe whose read end is reached by name (/proc/self/fd/N), fed bytes by a
// thread of its own until they are all taken.
class PipeSource {
  public:
    explicit PipeSource(const Bytes& bytes)
    {
        if (::pipe(fds_) != 0)
            std::abort();  // no test can go on without it
        writer_ = std::thread([fd = fds_[1], &bytes] {
            std::size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
    }
    ~PipeSource()
    {
        writer_.join();  // it ends only when every byte was taken
        ::close(fds_[0]);
    }
    PipeSource(const PipeSource&) = delete;
    PipeSource& operator=(const PipeSource&) = delete;

    std::string name() const
    {
        return "/proc/self/fd/" + std::to_string(fds_[0]);
    }

  private:
    int fds_[2] = {-1, -1};
    std::thread writer_;
};

}  // namespace qzf::testing
