// platform/files.cpp
// Block files over POSIX: positioned reads and writes through a chunk cache,
// the pending status, atomic replacement through a temporary file, writing
// in place or directly where a replacement cannot stand, streams read in
// order, scratch files held open by descriptor, and the clean-up on signals.

#include "platform/files.h"

#include "platform/system.h"

#include <fcntl.h>
#include <grp.h>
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

const FaultPlan* faults = nullptr;

// How far a stream reader keeps the bytes before its position when it reads
// on: a record steps back at most one block, or peeks a few bytes ahead.
constexpr std::size_t STREAM_KEEP = 4096;

// The umask in force now: from /proc where it shows it (no change made, so
// no other thread ever sees a changed mask), else by setting and restoring.
mode_t currentUmask()
{
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[4096];
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n > 0) {
            text[n] = '\0';
            if (const char* at = std::strstr(text, "\nUmask:"); at != nullptr)
                return static_cast<mode_t>(std::strtoul(at + 7, nullptr, 8) & 0777);
        }
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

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

void setStatus(IoStatus& io, int status)
{
    io.set(status);
}

void setStatus(const File& f, int status)
{
    f.status->set(status);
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

void failWithErrno(IoStatus& io)
{
    setStatus(io, statusFromErrno(errno));
}

void failWithErrno(const File& f)
{
    setStatus(f, statusFromErrno(errno));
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
bool makeReservedScratch(int slot, IoStatus& io)
{
    SignalBlock block;
    CleanupEntry& e = registry[slot];
    const int fd = ::open(e.path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        failWithErrno(io);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        failWithErrno(io);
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
    f.stream = false;
    f.ended = false;
    f.sizeAtOpen = 0;
    f.changeAtOpen = 0;
    f.kind = WriteKind::Replace;
    f.targetFd = -1;
    f.targetPath.clear();
    f.targetMode = 0;
}

// ---- Host calls, with the faults a test may inject -------------------------

const FaultPlan* faultsFor(const File& f)
{
    if (faults == nullptr)
        return nullptr;
    const std::string& end = faults->pathEnd;
    const std::string& path = f.hostPath;
    if (!end.empty() &&
        (path.size() < end.size() || path.compare(path.size() - end.size(), end.size(), end) != 0))
        return nullptr;
    return faults;
}

// A read of up to n bytes at offset (or, for a stream, at its current place).
ssize_t hostRead(const File& f, unsigned char* buf, std::size_t n, int64_t offset)
{
    if (const FaultPlan* plan = faultsFor(f); plan != nullptr) {
        if (plan->readPiece != 0)
            n = std::min(n, plan->readPiece);
        if (plan->failReadsFrom >= 0 && offset + static_cast<int64_t>(n) > plan->failReadsFrom) {
            if (offset >= plan->failReadsFrom) {
                errno = plan->readErrno;
                return -1;
            }
            n = static_cast<std::size_t>(plan->failReadsFrom - offset);
        }
        if (plan->shrinkAfter >= 0 && offset + static_cast<int64_t>(n) > plan->shrinkAfter &&
            ::truncate(f.hostPath.c_str(), static_cast<off_t>(plan->shrinkTo)) != 0)
            return -1;
    }
    if (f.stream)
        return ::read(f.fd, buf, n);
    return ::pread(f.fd, buf, n, static_cast<off_t>(offset));
}

// A write of n bytes at offset (a direct writer: at its current place).
ssize_t hostWrite(const File& f, const unsigned char* buf, std::size_t n, int64_t offset)
{
    if (const FaultPlan* plan = faultsFor(f);
        plan != nullptr && plan->failWritesFrom >= 0 &&
        offset + static_cast<int64_t>(n) > plan->failWritesFrom) {
        if (offset >= plan->failWritesFrom) {
            errno = plan->writeErrno;
            return -1;
        }
        n = static_cast<std::size_t>(plan->failWritesFrom - offset);
    }
    if (f.kind == WriteKind::Direct)
        return ::write(f.fd, buf, n);
    return ::pwrite(f.fd, buf, n, static_cast<off_t>(offset));
}

int64_t changeTimeOf(const struct stat& st)
{
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// ---- Reading ----------------------------------------------------------------

// A stream reader: reads on until the chunk holds the byte at the position
// (and, when more is at hand, whatever one read gives), keeping the bytes
// just before the position. False when no byte at the position came (the
// end of the stream, a failure, or a position already let go).
bool fillStream(File& f)
{
    for (;;) {
        const int64_t chunkEnd = f.chunkStart + static_cast<int64_t>(f.chunkFill);
        if (f.position < f.chunkStart) {  // let go already: the stream ends here
            setStatus(f, STATUS_ERRNO_BASE + ESPIPE);
            f.ended = true;
            f.size = f.position;
            return false;
        }
        if (f.position < chunkEnd)
            return true;
        if (f.ended)
            return false;
        if (f.chunkFill == CHUNK_SIZE) {
            const int64_t keepFrom =
                std::max(f.chunkStart, std::min(f.position, chunkEnd) - int64_t{STREAM_KEEP});
            const auto drop = static_cast<std::size_t>(keepFrom - f.chunkStart);
            std::memmove(f.chunk, f.chunk + drop, f.chunkFill - drop);
            f.chunkFill -= drop;
            f.chunkStart = keepFrom;
        }
        const ssize_t r = hostRead(f, f.chunk + f.chunkFill, CHUNK_SIZE - f.chunkFill, chunkEnd);
        if (r > 0) {
            f.chunkFill += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            failWithErrno(f);  // and the stream ends where the failure came
        f.ended = true;
        f.size = chunkEnd;
        if (r < 0)
            return false;
    }
}

// Reader: fills the chunk with the aligned chunk that holds the position.
// False when no byte at the position came (end of file or failure). A file
// that ends before its size at open counts as changed, and ends there.
bool fillChunk(File& f)
{
    if (f.stream)
        return fillStream(f);
    f.chunkStart = f.position - f.position % static_cast<int64_t>(CHUNK_SIZE);
    f.chunkFill = 0;
    const int64_t want = std::min<int64_t>(CHUNK_SIZE, f.size - f.chunkStart);
    while (static_cast<int64_t>(f.chunkFill) < want) {
        const int64_t at = f.chunkStart + static_cast<int64_t>(f.chunkFill);
        const ssize_t r =
            hostRead(f, f.chunk + f.chunkFill, static_cast<std::size_t>(want) - f.chunkFill, at);
        if (r > 0) {
            f.chunkFill += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        // A failed read ends the file there, so that no reader comes back to
        // it without end; a file that ends early shrank while read.
        if (r < 0)
            failWithErrno(f);
        else
            setStatus(f, STATUS_FILE_CHANGED);
        f.size = at;
        break;
    }
    return f.position < f.chunkStart + static_cast<int64_t>(f.chunkFill);
}

// ---- Writing ----------------------------------------------------------------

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
        const ssize_t r =
            hostWrite(f, f.chunk + done, len - done, f.chunkStart + static_cast<int64_t>(done));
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
        failWithErrno(f);
    f.fd = -1;
    if (f.targetFd >= 0)
        ::close(f.targetFd);
    f.targetFd = -1;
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

// ---- Where a writer's content goes -------------------------------------------

// The path of the file open on fd, from /proc; empty when the host does not
// tell (or the file has no name any more).
std::string pathOfDescriptor(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(link, buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf || buf[0] != '/')
        return {};
    std::string path(buf, static_cast<std::size_t>(n));
    struct stat byPath;
    struct stat byFd;
    if (::stat(path.c_str(), &byPath) != 0 || ::fstat(fd, &byFd) != 0 ||
        byPath.st_dev != byFd.st_dev || byPath.st_ino != byFd.st_ino)
        return {};
    return path;
}

// Opens the file an O_PATH descriptor stands for, anew, with flags.
int reopen(int pathFd, const std::string& path, int flags)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", pathFd);
    int fd = ::open(link, flags | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == ENOENT)
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY);
    return fd;
}

// Whether the kernel would follow the symbolic link at path, which lies in
// a sticky, world-writable folder, for this process: only when the link is
// the process's own or its folder owner's.
bool mayFollowLink(const std::string& path, const struct stat& link)
{
    struct stat dir;
    const std::string folder = absolutePath(directoryOf(path));
    if (::stat(folder.c_str(), &dir) != 0)
        return true;
    if ((dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
        return true;
    const uid_t me = ::geteuid();
    return link.st_uid == me || link.st_uid == dir.st_uid;
}

// The path a dangling symbolic link at path leads to (links along the way
// followed); empty with a pending status when it cannot be followed.
std::string danglingTarget(std::string path, IoStatus& io)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            return path;  // nothing there: the file is made here
        if (!S_ISLNK(st.st_mode)) {
            setStatus(io, STATUS_ERRNO_BASE + EEXIST);  // it appeared meanwhile
            return {};
        }
        if (!mayFollowLink(path, st)) {
            setStatus(io, STATUS_ACCESS_DENIED);
            return {};
        }
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) {
            setStatus(io, STATUS_ERRNO_BASE + (n < 0 ? errno : ENAMETOOLONG));
            return {};
        }
        std::string next(buf, static_cast<std::size_t>(n));
        if (next[0] != '/') {
            std::string dir = absolutePath(directoryOf(path));
            if (dir.back() != '/')
                dir += '/';
            next = dir + next;
        }
        path = std::move(next);
    }
    setStatus(io, STATUS_ERRNO_BASE + ELOOP);
    return {};
}

// An unnamed scratch file for content that is copied in place on close:
// in TEMP, else TMP, else /tmp, else the current folder. -1 with a pending
// status when none can be made.
int unnamedScratch(IoStatus& io)
{
    std::string places[4];
    int count = 0;
    for (const char* name : {"TEMP", "TMP"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            const std::string host = hostPathFor(value);
            if (!host.empty())
                places[count++] = host;
        }
    }
    places[count++] = "/tmp";
    places[count++] = ".";
    int err = ENOENT;
    for (int i = 0; i < count; ++i) {
        int fd = ::open(places[i].c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            std::string temp = absolutePath(places[i]);
            if (temp.back() != '/')
                temp += '/';
            temp += ".qzfXXXXXX";
            SignalBlock block;
            fd = ::mkostemp(temp.data(), O_CLOEXEC);
            if (fd >= 0)
                ::unlink(temp.c_str());
        }
        if (fd >= 0)
            return fd;
        err = errno;
    }
    setStatus(io, statusFromErrno(err));
    return -1;
}

// A temporary file beside target, registered for removal. -1 with a pending
// status when it cannot be made.
int makeTempBeside(File& f, const std::string& target)
{
    std::string temp = absolutePath(directoryOf(target));
    if (temp.back() != '/')
        temp += '/';
    temp += ".qzfXXXXXX";
    SignalBlock block;
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        failWithErrno(f);
        return -1;
    }
    if (registerPath(temp, ENTRY_TEMP) < 0) {
        ::unlink(temp.c_str());
        ::close(fd);
        setStatus(f, STATUS_ERRNO_BASE + (temp.size() >= PATH_MAX ? ENAMETOOLONG : EMFILE));
        return -1;
    }
    f.tempPath = std::move(temp);
    return fd;
}

// Whether a file put in the place of the regular file st at path keeps what
// writing into it keeps: its other links, and a folder that lets it be
// replaced. Owner and group are tried when the temporary file is made.
bool replaceable(const std::string& path, const struct stat& st)
{
    if (st.st_nlink != 1)
        return false;
    // Our own standard output: the descriptor must see the new content, so a
    // file renamed into its place would not do.
    struct stat out;
    if (::fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino)
        return false;
    const std::string folder = absolutePath(directoryOf(path));
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return false;
    struct stat dir;
    if (::stat(folder.c_str(), &dir) != 0)
        return false;
    const uid_t me = ::geteuid();
    // A sticky folder lets only the owners of the file or folder replace it.
    return (dir.st_mode & S_ISVTX) == 0 || me == 0 || st.st_uid == me || dir.st_uid == me;
}

// Sets up a writer for an existing regular file: replaced where that keeps
// what it has, else written in place. writeFd is the target, open for writing.
bool createForRegular(File& f, const std::string& path, const struct stat& st, int writeFd)
{
    if (replaceable(path, st)) {
        const int fd = makeTempBeside(f, path);
        if (fd < 0) {
            ::close(writeFd);
            return false;
        }
        struct stat mine;
        const bool owned =
            ::fstat(fd, &mine) == 0 && ((mine.st_uid == st.st_uid && mine.st_gid == st.st_gid) ||
                                        ::fchown(fd, st.st_uid, st.st_gid) == 0);
        if (owned) {
            ::close(writeFd);
            f.fd = fd;
            f.kind = WriteKind::Replace;
            f.targetPath = path;
            f.targetMode = st.st_mode & 07777;
            return true;
        }
        ::close(fd);
        dropTemp(f);
    }
    const int fd = unnamedScratch(*f.status);
    if (fd < 0) {
        ::close(writeFd);
        return false;
    }
    f.fd = fd;
    f.targetFd = writeFd;
    f.kind = WriteKind::InPlace;
    return true;
}

// Copies the scratch content of an in-place writer into its target and cuts
// the target to that length. False (status pending) on a failure.
bool copyIntoTarget(File& f)
{
    const int64_t total = f.size;
    for (int64_t at = 0; at < total;) {
        const auto want = static_cast<std::size_t>(std::min<int64_t>(CHUNK_SIZE, total - at));
        const ssize_t r = ::pread(f.fd, f.chunk, want, static_cast<off_t>(at));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            setStatus(f, r < 0 ? statusFromErrno(errno) : STATUS_FILE_CHANGED);
            return false;
        }
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(r)) {
            const ssize_t w =
                ::pwrite(f.targetFd, f.chunk + done, static_cast<std::size_t>(r) - done,
                         static_cast<off_t>(at + static_cast<int64_t>(done)));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                setStatus(f, w < 0 ? statusFromErrno(errno) : STATUS_ERRNO_BASE + ENOSPC);
                return false;
            }
            done += static_cast<std::size_t>(w);
        }
        at += r;
    }
    if (::ftruncate(f.targetFd, static_cast<off_t>(total)) != 0) {
        failWithErrno(f);
        return false;
    }
    return true;
}

}  // namespace

void assignFile(File& f, std::string_view name)
{
    if (f.state != FileState::Closed) {
        // An open file keeps its binding; binding it to its own name again
        // is no failure (a reopen then closes it first).
        if (name != f.name)
            setStatus(f, STATUS_ERRNO_BASE + EBUSY);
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
        setStatus(f, STATUS_FILE_NOT_FOUND);
        return;
    } else {
        fd = ::open(f.hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    }
    if (fd < 0) {
        failWithErrno(f);
        return;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        failWithErrno(f);
        ::close(fd);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        setStatus(f, STATUS_ERRNO_BASE + EISDIR);
        ::close(fd);
        return;
    }
    f.fd = fd;
    f.state = FileState::Reading;
    if (!S_ISREG(st.st_mode)) {
        f.stream = true;
        f.size = UNKNOWN_SIZE;
        return;
    }
    f.size = static_cast<int64_t>(st.st_size);
    f.sizeAtOpen = f.size;
    f.changeAtOpen = changeTimeOf(st);
}

void createFile(File& f)
{
    if (f.state != FileState::Closed)
        closeFile(f);
    resetPositions(f);
    f.tempPath.clear();

    if (const int slot = reservedScratchSlot(f); slot >= 0 && !makeReservedScratch(slot, *f.status))
        return;
    if (const int slot = liveScratchSlot(f); slot >= 0) {
        const int fd = dupScratch(slot);
        if (fd < 0) {
            failWithErrno(f);
            return;
        }
        if (::ftruncate(fd, 0) != 0) {
            failWithErrno(f);
            ::close(fd);
            return;
        }
        f.fd = fd;
        f.kind = WriteKind::Scratch;
        f.state = FileState::Writing;
        return;
    }
    if (f.hostPath.empty()) {
        setStatus(f, STATUS_FILE_NOT_FOUND);
        return;
    }

    // What the name reaches, links followed as an open follows them.
    const int pathFd = ::open(f.hostPath.c_str(), O_PATH | O_CLOEXEC);
    if (pathFd < 0) {
        if (errno != ENOENT) {
            failWithErrno(f);
            return;
        }
        // Nothing there, or a dangling link: a new file where it leads.
        std::string target = danglingTarget(f.hostPath, *f.status);
        if (target.empty())
            return;
        const int fd = makeTempBeside(f, target);
        if (fd < 0)
            return;
        f.fd = fd;
        f.kind = WriteKind::Replace;
        f.targetPath = std::move(target);
        f.targetMode = 0666 & ~currentUmask();
        f.state = FileState::Writing;
        return;
    }
    struct stat st;
    if (::fstat(pathFd, &st) != 0) {
        failWithErrno(f);
        ::close(pathFd);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        setStatus(f, STATUS_ERRNO_BASE + EISDIR);
        ::close(pathFd);
        return;
    }
    // Opening it for writing is the check a direct create makes.
    const int writeFd = reopen(pathFd, f.hostPath, O_WRONLY);
    const int openErr = errno;
    std::string path = S_ISREG(st.st_mode) ? pathOfDescriptor(pathFd) : std::string();
    ::close(pathFd);
    if (writeFd < 0) {
        setStatus(f, statusFromErrno(openErr));
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        f.fd = writeFd;
        f.kind = WriteKind::Direct;
        f.stream = true;
        f.state = FileState::Writing;
        return;
    }
    if (path.empty()) {
        char real[PATH_MAX];
        if (::realpath(f.hostPath.c_str(), real) != nullptr)
            path = real;
    }
    if (path.empty()) {  // no name to put a new file under: write it in place
        struct stat none = st;
        none.st_nlink = 2;
        if (!createForRegular(f, f.hostPath, none, writeFd))
            return;
    } else if (!createForRegular(f, path, st, writeFd)) {
        return;
    }
    f.state = FileState::Writing;
}

std::size_t readBlock(File& f, unsigned char* buf, std::size_t n)
{
    if (f.state != FileState::Reading) {
        setStatus(f,
                  f.state == FileState::Closed ? STATUS_FILE_NOT_OPEN : STATUS_ERRNO_BASE + EBADF);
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
        setStatus(f,
                  f.state == FileState::Closed ? STATUS_FILE_NOT_OPEN : STATUS_ERRNO_BASE + EBADF);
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
            setStatus(f, f.failedStatus);  // a count cannot show it
    } else if (count < n || refusedNow) {
        setStatus(f, f.failedStatus);
    }
}

void flushFile(File& f)
{
    if (f.state != FileState::Writing) {
        setStatus(f,
                  f.state == FileState::Closed ? STATUS_FILE_NOT_OPEN : STATUS_ERRNO_BASE + EBADF);
        return;
    }
    if (flushChunk(f))
        return;
    setStatus(f, f.failedStatus);
    if (f.position > f.failedAt) {
        // Bytes past the refusal were dropped with the chunk.
        f.position = f.failedAt;
        f.chunkStart = f.position;
        f.chunkFill = 0;
    }
}

int64_t fileSize(File& f)
{
    if (f.state == FileState::Closed) {
        setStatus(f, STATUS_FILE_NOT_OPEN);
        return 0;
    }
    if (f.state == FileState::Reading)
        return f.size;
    if (!flushChunk(f))
        setStatus(f, f.failedStatus);  // and again on the next write past it
    if (f.kind == WriteKind::Direct)
        return f.size;
    struct stat st;
    if (::fstat(f.fd, &st) != 0) {
        failWithErrno(f);
        return f.size;
    }
    return static_cast<int64_t>(st.st_size);
}

int64_t filePosition(File& f)
{
    if (f.state == FileState::Closed) {
        setStatus(f, STATUS_FILE_NOT_OPEN);
        return 0;
    }
    return f.position;
}

void seekFile(File& f, int64_t offset)
{
    if (f.state == FileState::Closed) {
        setStatus(f, STATUS_FILE_NOT_OPEN);
        return;
    }
    if (offset < 0) {
        setStatus(f, STATUS_ERRNO_BASE + EINVAL);
        return;
    }
    if (f.state == FileState::Writing) {
        if (f.kind == WriteKind::Direct && offset != f.position) {
            setStatus(f, STATUS_ERRNO_BASE + ESPIPE);
            return;
        }
        if (!flushChunk(f))
            setStatus(f, f.failedStatus);
        f.chunkStart = offset;
        f.chunkFill = 0;
    }
    f.position = offset;
}

bool atEndOfFile(File& f)
{
    if (f.state == FileState::Closed) {
        setStatus(f, STATUS_FILE_NOT_OPEN);
        return true;
    }
    if (f.state == FileState::Reading) {
        if (f.stream && !f.ended)
            readAheadTo(f, f.position + 1);
        return f.position >= f.size;
    }
    return f.position >= fileSize(f);
}

void readAheadTo(File& f, int64_t end)
{
    if (f.state != FileState::Reading || !f.stream)
        return;
    const int64_t saved = f.position;
    while (!f.ended && f.chunkStart + static_cast<int64_t>(f.chunkFill) < end) {
        f.position = std::max(saved, f.chunkStart + static_cast<int64_t>(f.chunkFill));
        if (!fillStream(f))
            break;
    }
    f.position = saved;
}

void closeFile(File& f)
{
    if (f.state == FileState::Closed) {
        setStatus(f, STATUS_FILE_NOT_OPEN);
        return;
    }
    if (f.state == FileState::Reading) {
        // A regular file that changed while it was read: the bytes read are
        // no longer those of one moment.
        struct stat st;
        const bool changed = !f.stream && ::fstat(f.fd, &st) == 0 &&
                             (st.st_size != f.sizeAtOpen || changeTimeOf(st) != f.changeAtOpen);
        closeDescriptor(f);
        if (changed)
            setStatus(f, STATUS_FILE_CHANGED);
        return;
    }

    flushChunk(f);
    const bool complete = f.failedAt < 0;
    if (f.kind == WriteKind::Scratch || f.kind == WriteKind::Direct) {
        // Written in place as it went.
        closeDescriptor(f);
        if (!complete)
            setStatus(f, f.failedStatus);
        return;
    }
    if (!complete) {
        ::close(f.fd);
        f.fd = -1;
        closeDescriptor(f);
        dropTemp(f);
        setStatus(f, f.failedStatus);
        return;
    }
    if (f.kind == WriteKind::InPlace) {
        bool ok = true;
        {
            SignalBlock block;  // the one window in which the target can be damaged
            ok = copyIntoTarget(f);
        }
        const int targetFd = f.targetFd;
        f.targetFd = -1;
        const bool closeOk = ::close(targetFd) == 0 || errno == EINTR;
        const int closeErr = errno;
        closeDescriptor(f);
        if (ok && !closeOk)
            setStatus(f, statusFromErrno(closeErr));
        return;
    }

    const bool chmodOk = ::fchmod(f.fd, static_cast<mode_t>(f.targetMode)) == 0;
    const int chmodErr = errno;
    const bool closeOk = ::close(f.fd) == 0 || errno == EINTR;
    const int closeErr = errno;
    f.fd = -1;
    f.state = FileState::Closed;
    if (!chmodOk || !closeOk) {
        dropTemp(f);
        setStatus(f, statusFromErrno(!chmodOk ? chmodErr : closeErr));
        return;
    }
    SignalBlock block;
    if (::rename(f.tempPath.c_str(), f.targetPath.c_str()) != 0) {
        failWithErrno(f);
        ::unlink(f.tempPath.c_str());
    }
    unregisterTemp(f.tempPath);
    f.tempPath.clear();
}

void discardFile(File& f)
{
    if (f.state == FileState::Closed) {
        setStatus(f, STATUS_FILE_NOT_OPEN);
        return;
    }
    closeDescriptor(f);
    dropTemp(f);
}

void eraseFile(File& f)
{
    if (f.state != FileState::Closed) {
        setStatus(f, STATUS_ERRNO_BASE + EBUSY);
        return;
    }
    if (int slot = liveScratchSlot(f); slot >= 0 || (slot = reservedScratchSlot(f)) >= 0) {
        SignalBlock block;
        if (!releaseScratchSlot(slot))
            failWithErrno(f);
        f.scratchSlot = -1;
        return;
    }
    if (f.hostPath.empty()) {
        setStatus(f, STATUS_FILE_NOT_FOUND);
        return;
    }
    if (::unlink(f.hostPath.c_str()) != 0)
        failWithErrno(f);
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
                              std::string_view suffix, IoStatus& io)
{
    std::string name = reserveScratchName(dirText, prefix, suffix);
    for (int i = 0; i < REGISTRY_SIZE; ++i) {
        if (registry[i].kind == ENTRY_RESERVED && scratchNames[i] == name) {
            if (makeReservedScratch(i, io))
                return name;
            SignalBlock block;
            releaseScratchSlot(i);
            return {};
        }
    }
    setStatus(io, STATUS_FILE_NOT_FOUND);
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
    // Signals whose default action does not end the process, and the two
    // that cannot be caught.
    static constexpr int KEPT[] = {SIGKILL, SIGSTOP, SIGCHLD, SIGCONT, SIGTSTP,
                                   SIGTTIN, SIGTTOU, SIGURG,  SIGWINCH};
    for (int sig = 1; sig < NSIG; ++sig) {
        if (std::find(std::begin(KEPT), std::end(KEPT), sig) != std::end(KEPT))
            continue;
        if (sig > SIGSYS && sig < SIGRTMIN)
            continue;  // reserved by the C library
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0)
            continue;
        if (sig == SIGPIPE || sig == SIGXFSZ) {
            // A write to a closed pipe or past a size limit fails as a call.
            signal(sig, SIG_IGN);
            continue;
        }
        if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL)
            continue;  // a signal the caller chose to handle or ignore keeps that
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = cleanupOnSignal;
        sigfillset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

void guardStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number: this one, the lower ones being open.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd)
            ::close(opened);
    }
}

namespace {

bool statOfName(std::string_view name, struct stat& st)
{
    const std::string host = hostPathFor(name);
    return !host.empty() && ::stat(host.c_str(), &st) == 0;
}

}  // namespace

bool sameFile(std::string_view a, std::string_view b)
{
    struct stat sa;
    struct stat sb;
    if (!statOfName(a, sa) || !statOfName(b, sb))
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino && !S_ISCHR(sa.st_mode);
}

bool isRegularFile(std::string_view name)
{
    struct stat st;
    return statOfName(name, st) && S_ISREG(st.st_mode);
}

bool isStandardOutput(std::string_view name)
{
    struct stat named;
    struct stat out;
    return statOfName(name, named) && ::fstat(STDOUT_FILENO, &out) == 0 &&
           named.st_dev == out.st_dev && named.st_ino == out.st_ino;
}

bool statusMeansDiskFull(int status)
{
    return status == STATUS_ERRNO_BASE + ENOSPC || status == STATUS_ERRNO_BASE + EFBIG ||
           status == STATUS_ERRNO_BASE + EDQUOT;
}

void injectFaults(const FaultPlan* plan)
{
    faults = plan;
}

}  // namespace qzf::platform
