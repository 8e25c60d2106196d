// tests/support/test_support.h
// Small helpers for the tests of every layer: scratch directories, whole-file
// I/O, hex and bit-string fixtures written independently of the code under
// test, a fixture whose TEMP is a folder of its own, a pipe-fed source, a
// start barrier for threads and a forked child. Nothing here links more than
// the test framework.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/random.h"

namespace qzf::testing {

using Bytes = std::vector<uint8_t>;

// A fresh directory under TMPDIR (else /tmp), named by its real path (no
// symbolic link on the way), removed with everything in it when the object
// goes. When none can be made the test program ends: no test goes on
// without its directory.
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
    // The path of name in the directory; dir / name is the same.
    std::string file(std::string_view name) const
    {
        return path_ + "/" + std::string(name);
    }
    std::string operator/(std::string_view name) const
    {
        return file(name);
    }

  private:
    std::string path_;
};

// Makes dir the current directory for the scope (ok() tells whether it
// could) and goes back to the one before at its end.
class CurrentDir {
  public:
    explicit CurrentDir(const std::string& dir);
    ~CurrentDir();
    CurrentDir(const CurrentDir&) = delete;
    CurrentDir& operator=(const CurrentDir&) = delete;
    bool ok() const
    {
        return ok_;
    }

  private:
    std::string saved_;  // the current directory before, empty if unknown
    bool ok_ = false;
};

void writeFile(const std::string& path, const Bytes& bytes);
Bytes readFile(const std::string& path);
bool fileExists(const std::string& path);
// Names in a directory, sorted, without . and ..
std::vector<std::string> listDir(const std::string& path);
// The same as text, and as a set.
void putHostFile(const std::string& path, std::string_view content);
std::string hostFile(const std::string& path);
std::set<std::string> entriesOf(const std::string& dir);
// The permission bits of path itself (a link is not followed); 0 when it
// is missing.
mode_t modeOf(const std::string& path);

// "51 5A 46" -> {0x51, 0x5A, 0x46}; blanks between bytes are optional.
Bytes hexBytes(std::string_view hex);
std::string toHex(const Bytes& bytes);

// A bit string, most significant bit first, blanks ignored, zero-filled to
// whole bytes: packBits("101 101 101 0") is {0xB6, 0x80}.
Bytes packBits(std::string_view bits);

// Description tokens written as digits 0..3, for packBits: "1 2 3" is
// "01 10 11"; anything else is left out.
std::string tokens(std::string_view digits);

// n bytes from a fixed pseudo-random sequence (Rng).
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

// A test with a directory of its own for its files (dir_) and TEMP naming
// another (temp_) while it runs. At its end TEMP is as it was and temp_ must
// be empty: no intermediate file was left behind.
class TempFolderTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Writes bytes to name in dir_ and gives its path.
    std::string put(std::string_view name, const Bytes& bytes) const;

    ScratchDir dir_;
    ScratchDir temp_;

  private:
    std::optional<SavedVariable> savedTemp_;
};

// A pipe whose read end is reached by name (/proc/self/fd/N), fed bytes by a
// thread of its own. bytes must outlive the object. With holdOpen, the write
// end stays open after the last byte until release(), so that a reader meets
// no end of stream before then. The end of the object releases it, takes
// whatever no reader took and waits for the thread: it never hangs.
class PipeSource {
  public:
    explicit PipeSource(const Bytes& bytes, bool holdOpen = false);
    ~PipeSource();
    PipeSource(const PipeSource&) = delete;
    PipeSource& operator=(const PipeSource&) = delete;

    std::string name() const;
    // Lets a held pipe end after its last byte; a second call does nothing.
    void release();

  private:
    int fds_[2] = {-1, -1};       // read end, write end (the writer's)
    std::promise<void> release_;  // kept by a held writer
    bool released_ = false;
    std::thread writer_;
};

// Runs body(0) to body(count - 1), each on a thread of its own, started
// together: no body begins before every thread is up. Returns when all have
// ended.
void runTogether(int count, const std::function<void(int)>& body);

// Runs body in a forked child; the numbers it appends come back to the
// parent. The child's exit status is in *status when given.
std::vector<int64_t> runInChild(const std::function<void(std::vector<int64_t>&)>& body,
                                int* status = nullptr);

}  // namespace qzf::testing
