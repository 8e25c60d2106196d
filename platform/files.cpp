// platform/files.cpp
// Block files over POSIX: positioned reads and writes through a chunk cache,
// the pending status, atomic replacement through a temporary file, scratch
// files held open by descriptor, and the clean-up on signals.

#include "platform/files.h"

#include "platform/system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace qzf::platform {

namespace {

// A block write below this size is a record's final partial block: it goes
// to the OS at once, so that a refusal shows on that very call.
constexpr std::size_t HANDOFF_BELOW = 512;

constexpr int STATUS_PATH_NOT_FOUND = 3;
constexpr int STATUS_ACCESS_DENIED = 5;
constexpr int STATUS_ERRNO_BASE = 1000;
constexpr std::size_t SCRATCH_UNIQUE_LENGTH = 8;

// Files that must vanish when the program ends or is killed: writers'
// temporary files and scratch files. Plain arrays, so that a signal handler
// may walk them; changed only while signals are blocked.
constexpr int REGISTRY_SIZE = 32;
enum : int { ENTRY_FREE = 0, ENTRY_TEMP = 1, ENTRY_SCRATCH = 2, ENTRY_RESERVED = 3 };

struct CleanupEntry {
    volatile sig_atomic_t kind;  // ENTRY_FREE, ENTRY_TEMP, ENTRY_SCRATCH or ENTRY_RESERVED
    int fd;                      // scratch: the descriptor held open, else -1
    dev_t dev;                   // scratch: device and inode of the file made
    ino_t ino;
    char path[PATH_MAX];  // absolute host path
};

CleanupEntry registry[REGISTRY_SIZE];
std::string scratchNames[REGISTRY_SIZE];  // the program's name of each scratch slot

int pendingStatus = STATUS_OK;

const mode_t startupUmask = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}();

// Blocks every signal for its lifetime.
class SignalBlock {
  public:
    SignalBlock()
    {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &saved_);
    }
    ~SignalBlock()
    {
        sigprocmask(SIG_SETMASK, &saved_, nullptr);
    }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

  private:
    sigset_t saved_;
};

void setStatus(int status)
{
    pendingStatus = status;
}

int statusFromErrno(int err)
{
    switch (err) {
    case ENOENT:
        return STATUS_FILE_NOT_FOUND;
    case ENOTDIR:
        return STATUS_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
        return STATUS_ACCESS_DENIED;
    default:
        return STATUS_ERRNO_BASE + err;
    }
}

void failWithErrno()
{
    setStatus(statusFromErrno(errno));
}

// path made absolute against the current directory; "" is that directory.
std::string absolutePath(const std::string& path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr)
        return path.empty() ? "." : path;
    std::string out = cwd;
    if (path.empty())
        return out;
    if (out.back() != '/')
        out += '/';
    out += path;
    return out;
}

// The directory part of a host path; empty for the current directory.
std::string directoryOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Takes a free registry slot for path; -1 when the path is too long or the
// registry is full. Call with signals blocked.
int registerPath(const std::string& path, int kind)
{
    if (path.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < REGISTRY_SIZE; ++i) {
        CleanupEntry& e = registry[i];
        if (e.kind != ENTRY_FREE)
            continue;
        std::memcpy(e.path, path.c_str(), path.size() + 1);
        e.fd = -1;
        e.dev = 0;
        e.ino = 0;
        e.kind = kind;
        return i;
    }
    return -1;
}

// Call with signals blocked.
void unregisterTemp(const std::string& path)
{
    for (CleanupEntry& e : registry) {
        if (e.kind == ENTRY_TEMP && path == e.path) {
            e.kind = ENTRY_FREE;
            return;
        }
    }
}

// The scratch slot bound to f, if it still holds the file f was bound to.
int liveScratchSlot(const File& f)
{
    const int slot = f.scratchSlot;
    if (slot < 0 || slot >= REGISTRY_SIZE || registry[slot].kind != ENTRY_SCRATCH)
        return -1;
    return scratchNames[slot] == f.name ? slot : -1;
}

// The reserved scratch slot bound to f: a name whose file is not made yet.
int reservedScratchSlot(const File& f)
{
    const int slot = f.scratchSlot;
    if (slot < 0 || slot >= REGISTRY_SIZE || registry[slot].kind != ENTRY_RESERVED)
        return -1;
    return scratchNames[slot] == f.name ? slot : -1;
}

// Makes the file of a reserved scratch slot: exclusively, owner-only, never
// through a link. False (status pending) when something stands there.
bool makeReservedScratch(int slot)
{
    SignalBlock block;
    CleanupEntry& e = registry[slot];
    const int fd = ::open(e.path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        failWithErrno();
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        failWithErrno();
        ::unlink(e.path);
        ::close(fd);
        return false;
    }
    e.fd = fd;
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    e.kind = ENTRY_SCRATCH;
    return true;
}

// Frees a scratch slot, removing its file if it is still the one made.
// Call with signals blocked. False when the unlink failed.
bool releaseScratchSlot(int slot)
{
    CleanupEntry& e = registry[slot];
    bool ok = true;
    if (e.kind == ENTRY_SCRATCH) {
        struct stat st;
        // Somebody else's file in the scratch file's place stays.
        if (::lstat(e.path, &st) == 0 && st.st_dev == e.dev && st.st_ino == e.ino &&
            ::unlink(e.path) != 0)
            ok = false;
        ::close(e.fd);
    }
    e.kind = ENTRY_FREE;
    scratchNames[slot].clear();
    return ok;
}

// Async-signal-safe: unlink and close only (lstat to spare an entry that
// somebody put in a scratch file's place).
void removeRegistered()
{
    for (CleanupEntry& e : registry) {
        if (e.kind == ENTRY_TEMP) {
            ::unlink(e.path);
        } else if (e.kind == ENTRY_SCRATCH) {
            struct stat st;
            if (::lstat(e.path, &st) == 0 && st.st_dev == e.dev && st.st_ino == e.ino)
                ::unlink(e.path);
            ::close(e.fd);
        }
        e.kind = ENTRY_FREE;
    }
}

extern "C" void cleanupOnSignal(int sig)
{
    removeRegistered();
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t mine;
    sigemptyset(&mine);
    sigaddset(&mine, sig);
    raise(sig);
    sigprocmask(SIG_UNBLOCK, &mine, nullptr);
    _exit(128 + sig);
}

void resetPositions(File& f)
{
    f.position = 0;
    f.size = 0;
    f.chunkStart = 0;
    f.chunkFill = 0;
    f.failedAt = -1;
    f.failedStatus = 0;
}

// Reader: fills the chunk with the aligned chunk that holds the position.
// False when no byte at the position came (end of file or failure).
bool fillChunk(File& f)
{
    f.chunkStart = f.position - f.position % static_cast<int64_t>(CHUNK_SIZE);
    f.chunkFill = 0;
    while (f.chunkFill < CHUNK_SIZE) {
        const ssize_t r =
            ::pread(f.fd, f.chunk + f.chunkFill, CHUNK_SIZE - f.chunkFill,
                    static_cast<off_t>(f.chunkStart + static_cast<int64_t>(f.chunkFill)));
        if (r > 0) {
            f.chunkFill += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            failWithErrno();
        break;
    }
    return f.position < f.chunkStart + static_cast<int64_t>(f.chunkFill);
}

// Writer: hands the chunk to the OS. Bytes at or past an offset the OS has
// refused are not offered again. On a new refusal notes where the OS stopped
// and why, and returns false. The chunk is empty afterwards.
bool flushChunk(File& f)
{
    std::size_t len = f.chunkFill;
    if (f.failedAt >= 0)
        len = static_cast<std::size_t>(
            std::clamp<int64_t>(f.failedAt - f.chunkStart, 0, static_cast<int64_t>(len)));
    std::size_t done = 0;
    bool ok = true;
    while (done < len) {
        const ssize_t r = ::pwrite(f.fd, f.chunk + done, len - done,
                                   static_cast<off_t>(f.chunkStart + static_cast<int64_t>(done)));
        if (r > 0) {
            done += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        f.failedAt = f.chunkStart + static_cast<int64_t>(done);
        f.failedStatus = r < 0 ? statusFromErrno(errno) : STATUS_ERRNO_BASE + ENOSPC;
        f.size = std::min(f.size, f.failedAt);
        ok = false;
        break;
    }
    f.chunkStart += static_cast<int64_t>(f.chunkFill);
    f.chunkFill = 0;
    return ok;
}

void closeDescriptor(File& f)
{
    if (f.fd >= 0 && ::close(f.fd) != 0 && errno != EINTR)
        failWithErrno();
    f.fd = -1;
    f.state = FileState::Closed;
}

void dropTemp(File& f)
{
    if (f.tempPath.empty())
        return;
    SignalBlock block;
    ::unlink(f.tempPath.c_str());
    unregisterTemp(f.tempPath);
    f.tempPath.clear();
}

// Opens a new descriptor on a scratch slot's file.
int dupScratch(int slot)
{
    return ::fcntl(registry[slot].fd, F_DUPFD_CLOEXEC, 0);
}

}  // namespace

int takeIoStatus()
{
    const int status = pendingStatus;
    pendingStatus = STATUS_OK;
    return status;
}

void assignFile(File& f, std::string_view name)
{
    if (f.state != FileState::Closed) {
        // An open file keeps its binding; binding it to its own name again
        // is no failure (a reopen then closes it first).
        if (name != f.name)
            setStatus(STATUS_ERRNO_BASE + EBUSY);
        return;
    }
    f.name = std::string(name);
    f.scratchSlot = -1;
    for (int i = 0; i < REGISTRY_SIZE; ++i) {
        const int kind = registry[i].kind;
        if ((kind == ENTRY_SCRATCH || kind == ENTRY_RESERVED) && scratchNames[i] == f.name) {
            f.scratchSlot = i;
            f.hostPath = registry[i].path;
            return;
        }
    }
    f.hostPath = hostPathFor(name);
}

void openFileRead(File& f)
{
    if (f.state != FileState::Closed)
        closeFile(f);
    resetPositions(f);
    int fd = -1;
    if (const int slot = liveScratchSlot(f); slot >= 0) {
        fd = dupScratch(slot);
    } else if (f.hostPath.empty() || reservedScratchSlot(f) >= 0) {
        setStatus(STATUS_FILE_NOT_FOUND);
        return;
    } else {
        fd = ::open(f.hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) {
        failWithErrno();
        return;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        failWithErrno();
        ::close(fd);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        setStatus(STATUS_ERRNO_BASE + EISDIR);
        ::close(fd);
        return;
    }
    f.fd = fd;
    f.size = static_cast<int64_t>(st.st_size);
    f.state = FileState::Reading;
}

void createFile(File& f)
{
    if (f.state != FileState::Closed)
        closeFile(f);
    resetPositions(f);
    f.tempPath.clear();

    if (const int slot = reservedScratchSlot(f); slot >= 0 && !makeReservedScratch(slot))
        return;
    if (const int slot = liveScratchSlot(f); slot >= 0) {
        const int fd = dupScratch(slot);
        if (fd < 0) {
            failWithErrno();
            return;
        }
        if (::ftruncate(fd, 0) != 0) {
            failWithErrno();
            ::close(fd);
            return;
        }
        f.fd = fd;
        f.state = FileState::Writing;
        return;
    }
    if (f.hostPath.empty()) {
        setStatus(STATUS_FILE_NOT_FOUND);
        return;
    }

    // Only a regular file, a symbolic link or nothing may stand at the target.
    struct stat st;
    if (::lstat(f.hostPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        setStatus(STATUS_ERRNO_BASE + (S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
        return;
    }

    std::string temp = absolutePath(directoryOf(f.hostPath));
    if (temp.back() != '/')
        temp += '/';
    temp += ".qzfXXXXXX";
    SignalBlock block;
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        failWithErrno();
        return;
    }
    if (registerPath(temp, ENTRY_TEMP) < 0) {
        ::unlink(temp.c_str());
        ::close(fd);
        setStatus(STATUS_ERRNO_BASE + (temp.size() >= PATH_MAX ? ENAMETOOLONG : EMFILE));
        return;
    }
    f.fd = fd;
    f.tempPath = std::move(temp);
    f.state = FileState::Writing;
}

std::size_t readBlock(File& f, unsigned char* buf, std::size_t n)
{
    if (f.state != FileState::Reading) {
        setStatus(f.state == FileState::Closed ? STATUS_FILE_NOT_OPEN : STATUS_ERRNO_BASE + EBADF);
        return 0;
    }
    std::size_t got = 0;
    while (got < n) {
        const int64_t chunkEnd = f.chunkStart + static_cast<int64_t>(f.chunkFill);
        if (f.position < f.chunkStart || f.position >= chunkEnd) {
            if (!fillChunk(f))
                break;
            continue;
        }
        const auto offset = static_cast<std::size_t>(f.position - f.chunkStart);
        const std::size_t take = std::min(n - got, f.chunkFill - offset);
        std::memcpy(buf + got, f.chunk + offset, take);
        got += take;
        f.position += static_cast<int64_t>(take);
    }
    return got;
}

std::size_t peekBlock(File& f, unsigned char* buf, std::size_t n)
{
    const int64_t saved = f.position;
    const std::size_t got = readBlock(f, buf, n);
    f.position = saved;
    return got;
}

void writeBlock(File& f, const unsigned char* buf, std::size_t n, std::size_t* written)
{
    if (written != nullptr)
        *written = 0;
    if (f.state != FileState::Writing) {
        setStatus(f.state == FileState::Closed ? STATUS_FILE_NOT_OPEN : STATUS_ERRNO_BASE + EBADF);
        return;
    }

    const int64_t start = f.position;
    bool refusedNow = false;  // a flush made by this call was refused
    std::size_t done = 0;
    while (done < n) {
        std::size_t limit = n - done;
        if (f.failedAt >= 0) {
            const int64_t room = f.failedAt - f.position;
            if (room <= 0)
                break;
            limit = static_cast<std::size_t>(std::min<int64_t>(room, static_cast<int64_t>(limit)));
        }
        const std::size_t take = std::min(limit, CHUNK_SIZE - f.chunkFill);
        std::memcpy(f.chunk + f.chunkFill, buf + done, take);
        f.chunkFill += take;
        f.position += static_cast<int64_t>(take);
        done += take;
        if (f.chunkFill == CHUNK_SIZE && !flushChunk(f))
            refusedNow = true;
    }
    if (n < HANDOFF_BELOW && !flushChunk(f))
        refusedNow = true;

    // The count a direct write would have taken: everything up to where the
    // OS stopped.
    std::size_t count = n;
    if (f.failedAt >= 0 && start + static_cast<int64_t>(n) > f.failedAt)
        count = f.failedAt > start ? static_cast<std::size_t>(f.failedAt - start) : 0;
    if (f.position > start + static_cast<int64_t>(count)) {
        // Bytes past the refusal were dropped with the chunk.
        f.position = start + static_cast<int64_t>(count);
        f.chunkStart = f.position;
        f.chunkFill = 0;
    }
    f.size = std::max(f.size, start + static_cast<int64_t>(count));

    if (written != nullptr) {
        *written = count;
        if (refusedNow && count == n)
            setStatus(f.failedStatus);  // a count cannot show it
    } else if (count < n || refusedNow) {
        setStatus(f.failedStatus);
    }
}

int64_t fileSize(File& f)
{
    if (f.state == FileState::Closed) {
        setStatus(STATUS_FILE_NOT_OPEN);
        return 0;
    }
    if (f.state == FileState::Writing && !flushChunk(f))
        setStatus(f.failedStatus);  // and again on the next write past it
    struct stat st;
    if (::fstat(f.fd, &st) != 0) {
        failWithErrno();
        return f.size;
    }
    if (f.state == FileState::Reading)
        f.size = static_cast<int64_t>(st.st_size);
    return static_cast<int64_t>(st.st_size);
}

int64_t filePosition(File& f)
{
    if (f.state == FileState::Closed) {
        setStatus(STATUS_FILE_NOT_OPEN);
        return 0;
    }
    return f.position;
}

void seekFile(File& f, int64_t offset)
{
    if (f.state == FileState::Closed) {
        setStatus(STATUS_FILE_NOT_OPEN);
        return;
    }
    if (offset < 0) {
        setStatus(STATUS_ERRNO_BASE + EINVAL);
        return;
    }
    if (f.state == FileState::Writing) {
        if (!flushChunk(f))
            setStatus(f.failedStatus);
        f.chunkStart = offset;
        f.chunkFill = 0;
    }
    f.position = offset;
}

bool atEndOfFile(File& f)
{
    if (f.state == FileState::Closed) {
        setStatus(STATUS_FILE_NOT_OPEN);
        return true;
    }
    if (f.state == FileState::Reading)
        return f.position >= f.size;
    return f.position >= fileSize(f);
}

void closeFile(File& f)
{
    if (f.state == FileState::Closed) {
        setStatus(STATUS_FILE_NOT_OPEN);
        return;
    }
    if (f.state == FileState::Reading) {
        closeDescriptor(f);
        return;
    }

    flushChunk(f);
    const bool complete = f.failedAt < 0;
    if (f.tempPath.empty()) {
        // A scratch file, written in place.
        closeDescriptor(f);
        if (!complete)
            setStatus(f.failedStatus);
        return;
    }
    if (!complete) {
        ::close(f.fd);
        f.fd = -1;
        f.state = FileState::Closed;
        dropTemp(f);
        setStatus(f.failedStatus);
        return;
    }

    // A regular file keeps its mode; a new file, or one put in the place of
    // a symbolic link, gets the usual mode of a new file.
    struct stat st;
    mode_t mode = 0666 & ~startupUmask;
    if (::lstat(f.hostPath.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        mode = st.st_mode & 07777;
    const bool chmodOk = ::fchmod(f.fd, mode) == 0;
    const int chmodErr = errno;
    const bool closeOk = ::close(f.fd) == 0 || errno == EINTR;
    const int closeErr = errno;
    f.fd = -1;
    f.state = FileState::Closed;
    if (!chmodOk || !closeOk) {
        dropTemp(f);
        setStatus(statusFromErrno(!chmodOk ? chmodErr : closeErr));
        return;
    }
    SignalBlock block;
    if (::rename(f.tempPath.c_str(), f.hostPath.c_str()) != 0) {
        failWithErrno();
        ::unlink(f.tempPath.c_str());
    }
    unregisterTemp(f.tempPath);
    f.tempPath.clear();
}

void discardFile(File& f)
{
    if (f.state == FileState::Closed) {
        setStatus(STATUS_FILE_NOT_OPEN);
        return;
    }
    closeDescriptor(f);
    dropTemp(f);
}

void eraseFile(File& f)
{
    if (f.state != FileState::Closed) {
        setStatus(STATUS_ERRNO_BASE + EBUSY);
        return;
    }
    if (int slot = liveScratchSlot(f); slot >= 0 || (slot = reservedScratchSlot(f)) >= 0) {
        SignalBlock block;
        if (!releaseScratchSlot(slot))
            failWithErrno();
        f.scratchSlot = -1;
        return;
    }
    if (f.hostPath.empty()) {
        setStatus(STATUS_FILE_NOT_FOUND);
        return;
    }
    if (::unlink(f.hostPath.c_str()) != 0)
        failWithErrno();
}

std::string reserveScratchName(std::string_view dirText, std::string_view prefix,
                               std::string_view suffix)
{
    const std::string dir = dirText.empty() ? std::string(".") : hostPathFor(dirText);
    if (dir.empty())
        return std::string(dirText) + std::string(prefix) + std::string(suffix);  // opens as 2
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char noise[SCRATCH_UNIQUE_LENGTH];
    if (::getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise)) {
        uint64_t x = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
                     static_cast<uint64_t>(std::time(nullptr));
        for (unsigned char& b : noise) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            b = static_cast<unsigned char>(x >> 56);
        }
    }
    std::string unique;
    for (const unsigned char b : noise)
        unique += LETTERS[b % (sizeof LETTERS - 1)];

    std::string path = absolutePath(dir);
    if (path.back() != '/')
        path += '/';
    path += prefix;
    path += unique;
    path += suffix;
    std::string name(dirText);
    name += prefix;
    name += unique;
    name += suffix;

    SignalBlock block;
    const int slot = registerPath(path, ENTRY_RESERVED);
    if (slot < 0)
        return name;  // binds as an ordinary name; creating it will fail or be exclusive
    scratchNames[slot] = name;
    return name;
}

std::string createScratchFile(std::string_view dirText, std::string_view prefix,
                              std::string_view suffix)
{
    std::string name = reserveScratchName(dirText, prefix, suffix);
    for (int i = 0; i < REGISTRY_SIZE; ++i) {
        if (registry[i].kind == ENTRY_RESERVED && scratchNames[i] == name) {
            if (makeReservedScratch(i))
                return name;
            SignalBlock block;
            releaseScratchSlot(i);
            return {};
        }
    }
    setStatus(STATUS_FILE_NOT_FOUND);
    return {};
}

void removeScratchFile(std::string_view name)
{
    SignalBlock block;
    for (int i = 0; i < REGISTRY_SIZE; ++i) {
        const int kind = registry[i].kind;
        if ((kind == ENTRY_SCRATCH || kind == ENTRY_RESERVED) && scratchNames[i] == name) {
            releaseScratchSlot(i);
            return;
        }
    }
}

void removeUnfinishedFiles()
{
    SignalBlock block;
    removeRegistered();
    for (std::string& name : scratchNames)
        name.clear();
}

void installSignalCleanup()
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;  // a signal the caller chose to ignore stays ignored
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = cleanupOnSignal;
        sigfillset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

}  // namespace qzf::platform
