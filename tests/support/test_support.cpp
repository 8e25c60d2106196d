// tests/support/test_support.cpp
// Scratch directories, file helpers, fixture builders, the pipe source and
// the forked child of the tests.

#include "tests/support/test_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <sstream>

namespace qzf::testing {

ScratchDir::ScratchDir()
{
    // An empty TMPDIR counts as unset; taken as it is, it would put the directory in the file
    // system's root.
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qzf-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    char real[PATH_MAX];
    path_ = realpath(pattern.c_str(), real) != nullptr ? real : pattern;
}

ScratchDir::~ScratchDir()
{
    // With an error code remove_all reports a file system failure instead of throwing; an
    // exception leaving a destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

CurrentDir::CurrentDir(const std::string& dir)
{
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) != nullptr)
        saved_ = buf;
    ok_ = chdir(dir.c_str()) == 0;
}

CurrentDir::~CurrentDir()
{
    if (!saved_.empty() && chdir(saved_.c_str()) != 0)
        std::abort();  // every later test would run in the wrong place
}

void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool fileExists(const std::string& path)
{
    struct stat st {};
    // lstat looks at the link itself, so a symbolic link with a missing target still counts as
    // existing.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string& path)
{
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        return names;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

void putHostFile(const std::string& path, std::string_view content)
{
    writeFile(path, Bytes(content.begin(), content.end()));
}

std::string hostFile(const std::string& path)
{
    const Bytes bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

std::set<std::string> entriesOf(const std::string& dir)
{
    const std::vector<std::string> names = listDir(dir);
    return std::set<std::string>(names.begin(), names.end());
}

mode_t modeOf(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

Bytes hexBytes(std::string_view hex)
{
    Bytes out;
    int nibbles = 0;
    unsigned value = 0;
    for (const char c : hex) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            continue;
        value = value * 16 + digit;
        // A byte is stored at every second digit, wherever the skipped characters fall: "5 1A"
        // gives 5 * 16 + 1 = 0x51, and the A left without a partner is dropped.
        if (++nibbles == 2) {
            out.push_back(static_cast<uint8_t>(value));
            nibbles = 0;
            value = 0;
        }
    }
    return out;
}

std::string toHex(const Bytes& bytes)
{
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        if (i != 0)
            out += ' ';
        out += buf;
    }
    return out;
}

Bytes packBits(std::string_view bits)
{
    Bytes out;
    int used = 0;
    for (const char c : bits) {
        if (c != '0' && c != '1')
            continue;
        if (used == 0)
            out.push_back(0);
        // used is the next free bit from the top: for "110000001" the first eight make 0xC0, then
        // used is 0 again, a zero byte is added and the last 1 sets 0x80 in it.
        if (c == '1')
            out.back() = static_cast<uint8_t>(out.back() | (0x80u >> used));
        used = (used + 1) % 8;
    }
    return out;
}

std::string tokens(std::string_view digits)
{
    static const char* const BITS[] = {"00", "01", "10", "11"};
    std::string out;
    for (const char c : digits) {
        // The range test also keeps the index inside BITS. "1 2 3" becomes "011011", which
        // packBits turns into 0x6C.
        if (c >= '0' && c <= '3')
            out += BITS[c - '0'];
    }
    return out;
}

Bytes randomBytes(std::size_t n, uint32_t seed)
{
    Bytes out(n);
    // Multiplying, modulo 2^32, sets neighbouring seeds far apart, and adding 1 keeps seed 0 from
    // giving the state 0, at which Rng would stay.
    Rng rng{seed * 2654435761u + 1u};
    for (auto& b : out)
        b = static_cast<uint8_t>(rng.next() >> 24);
    return out;
}

Bytes repeat(uint8_t value, std::size_t n)
{
    return Bytes(n, value);
}

Bytes noRuns(std::size_t n)
{
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>('a' + i % 8);
    return out;
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

SavedVariable::SavedVariable(const char* name) : name_(name)
{
    // The value is copied because a later setenv may invalidate getenv's pointer. wasSet_ tells an
    // empty variable, which is set back to empty, from a missing one, which is unset.
    if (const char* v = std::getenv(name)) {
        wasSet_ = true;
        value_ = v;
    }
}

SavedVariable::~SavedVariable()
{
    if (wasSet_)
        setenv(name_, value_.c_str(), 1);
    else
        unsetenv(name_);
}

void TempFolderTest::SetUp()
{
    // Saved before TEMP is changed; the other way round the scratch path would be put back at the
    // end. A derived SetUp has to call this one.
    savedTemp_.emplace("TEMP");
    setenv("TEMP", temp_.path().c_str(), 1);
}

void TempFolderTest::TearDown()
{
    savedTemp_.reset();
    EXPECT_TRUE(listDir(temp_.path()).empty()) << "intermediate file left behind";
}

std::string TempFolderTest::put(std::string_view name, const Bytes& bytes) const
{
    std::string path = dir_.file(name);
    writeFile(path, bytes);
    return path;
}

PipeSource::PipeSource(const Bytes& bytes, bool holdOpen)
{
    if (pipe(fds_) != 0)
        std::abort();  // no test can go on without it
    std::future<void> released = release_.get_future();
    // A thread is needed because write blocks once the pipe is full until someone reads. It refers
    // to bytes without copying them.
    writer_ = std::thread([fd = fds_[1], &bytes, holdOpen, released = std::move(released)] {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        if (holdOpen)
            released.wait();
        close(fd);
    });
}

PipeSource::~PipeSource()
{
    // The order matters: a held writer must be let go before the drain, which ends only when the
    // writer closes its end, and the read end stays open until the join, since writing to a pipe
    // without a reader raises SIGPIPE.
    release();
    // Bytes no reader took would hold the writer forever.
    char sink[4096];
    while (read(fds_[0], sink, sizeof sink) > 0) {
    }
    writer_.join();
    close(fds_[0]);
}

std::string PipeSource::name() const
{
    return "/proc/self/fd/" + std::to_string(fds_[0]);
}

void PipeSource::release()
{
    // A second set_value would throw, and the destructor calls this even after a test has.
    if (!released_)
        release_.set_value();
    released_ = true;
}

std::vector<int64_t> runInChild(const std::function<void(std::vector<int64_t>&)>& body, int* status)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::vector<int64_t> out;
        body(out);
        std::ostringstream text;
        for (int64_t v : out)
            text << v << ' ';
        const std::string s = text.str();
        if (write(fds[1], s.data(), s.size()) < 0)
            _exit(3);
        // _exit runs no exit handlers and none of the callers' destructors, so the child neither
        // removes the parent's scratch directories nor flushes output buffered before the fork.
        _exit(0);
    }
    // While the parent held this end, read would never return 0 and the loop below would not
    // finish.
    close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int st = 0;
    // Waiting comes after reading, as a child blocked on a full pipe could not exit. st is
    // waitpid's raw status, to be taken apart with WIFEXITED and WEXITSTATUS.
    waitpid(pid, &st, 0);
    if (status != nullptr)
        *status = st;
    std::vector<int64_t> values;
    std::istringstream in(text);
    for (int64_t v; in >> v;)
        values.push_back(v);
    return values;
}

void runTogether(int count, const std::function<void(int)>& body)
{
    std::latch ready(count);
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // i is copied because the loop goes on changing it; the latch and body may be held by
        // reference, as the joins below come before the return.
        threads.emplace_back([&, i] {
            ready.arrive_and_wait();
            body(i);
        });
    }
    for (std::thread& t : threads)
        t.join();
}

}  // namespace qzf::testing
