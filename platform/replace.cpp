// platform/replace.cpp
// Where a writer's content goes: the target opened as writing into it would
// open it, a new file beside it renamed over it on close (its mode, owner
// and group kept, narrowed to what the source allows), an unnamed scratch
// file copied into it where a replacement cannot stand, or the target
// itself, written directly.

#include "platform/replace.h"

#include "platform/files_internal.h"
#include "platform/scratch.h"
#include "platform/system.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace qzf::platform {

using internal::absolutePath;
using internal::directoryOf;
using internal::dropTemp;
using internal::dupScratch;
using internal::failWithErrno;
using internal::liveScratchSlot;
using internal::makeReservedScratch;
using internal::refuseFolder;
using internal::registerTemp;
using internal::reservedScratchSlot;
using internal::resetPositions;
using internal::setStatus;
using internal::SignalBlock;
using internal::STATUS_ACCESS_DENIED;
using internal::STATUS_ERRNO_BASE;
using internal::statusFromErrno;

namespace {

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
            dir += next;
            next = std::move(dir);
        }
        path = std::move(next);
    }
    setStatus(io, STATUS_ERRNO_BASE + ELOOP);
    return {};
}

// An unnamed scratch file for content that is copied in place on close, in
// the first of unnamedScratchFolders that takes one. -1 with a pending
// status when none can be made.
int unnamedScratch(IoStatus& io)
{
    const ScratchFolders places = unnamedScratchFolders(io.binding());
    int err = ENOENT;
    for (int i = 0; i < places.count; ++i) {
        int fd = ::open(places.folders[i].c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            std::string temp = absolutePath(places.folders[i]);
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
    if (const int err = registerTemp(temp); err != 0) {
        ::unlink(temp.c_str());
        ::close(fd);
        setStatus(f, STATUS_ERRNO_BASE + err);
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

// Makes sure an in-place writer's target has room for its content, so that
// a full disk or a size limit refuses the copy before its first byte rather
// than half way. False (status pending) when it has not.
bool roomForCopy(File& f)
{
    const int64_t total = f.size;
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<uint64_t>(total) > static_cast<uint64_t>(limit.rlim_cur)) {
        setStatus(f, STATUS_ERRNO_BASE + EFBIG);
        return false;
    }
    if (total > 0 &&
        ::fallocate(f.targetFd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(total)) != 0 &&
        (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
        failWithErrno(f);
        return false;
    }
    return true;
}

// mode less the group and other bits that a source of mode source lacks.
mode_t narrowed(mode_t mode, unsigned source)
{
    return mode & ~(static_cast<mode_t>(077) & ~static_cast<mode_t>(source));
}

// The mode a replacing writer's new file gets: a new target the source's
// permission bits, an existing one its own less what the source denies;
// without a source, the mode chosen at the create.
mode_t replacementMode(const File& f)
{
    const auto mode = static_cast<mode_t>(f.targetMode);
    if (!f.carried.known)
        return mode;
    if (f.targetNew)
        return static_cast<mode_t>(f.carried.mode & 0777);
    return narrowed(mode, f.carried.mode);
}

// Narrows the mode of an in-place writer's target to what its source allows
// (see closeFile). False (status pending) when that is needed and refused.
bool narrowTarget(File& f)
{
    if (!f.carried.known)
        return true;
    struct stat st;
    if (::fstat(f.targetFd, &st) != 0) {
        failWithErrno(f);
        return false;
    }
    const mode_t mode = st.st_mode & 07777;
    const mode_t want = narrowed(mode, f.carried.mode);
    if (want != mode && ::fchmod(f.targetFd, want) != 0) {
        failWithErrno(f);
        return false;
    }
    return true;
}

// Gives the file open on fd the source's access and modification times;
// false when refused, which the caller lets be: the content is what counts.
bool carryTimes(int fd, const FileMetadata& source)
{
    const timespec times[2] = {source.accessed, source.modified};
    return ::futimens(fd, times) == 0;
}

// Gives a new file open on fd its source's group, where the process may,
// and, run as root, its owner; false when refused, which the caller lets
// be: the mode set after it keeps the file no more open than the source.
bool carryOwner(int fd, const FileMetadata& source)
{
    const uid_t owner =
        ::geteuid() == 0 ? static_cast<uid_t>(source.owner) : static_cast<uid_t>(-1);
    return ::fchown(fd, owner, static_cast<gid_t>(source.group)) == 0;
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

namespace internal {

void dropTemp(File& f)
{
    if (f.tempPath.empty())
        return;
    SignalBlock block;
    ::unlink(f.tempPath.c_str());
    unregisterTemp(f.tempPath);
    f.tempPath.clear();
}

// Closes a writer: hands its last bytes to the OS and puts the new content
// in place of the target (see createFile). When the OS refused any of its
// bytes, that refusal's status is pending and the target stays as it was.
void closeWriter(File& f)
{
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
            // The mode is narrowed before the first byte goes in, once the
            // room is there: a target refused either way stays as it was.
            ok = roomForCopy(f) && narrowTarget(f) && copyIntoTarget(f);
        }
        if (ok && f.carried.known)
            static_cast<void>(carryTimes(f.targetFd, f.carried));
        const int targetFd = f.targetFd;
        f.targetFd = -1;
        const bool closeOk = ::close(targetFd) == 0 || errno == EINTR;
        const int closeErr = errno;
        closeDescriptor(f);
        if (ok && !closeOk)
            setStatus(f, statusFromErrno(closeErr));
        return;
    }

    if (f.carried.known) {
        if (f.targetNew)
            static_cast<void>(carryOwner(f.fd, f.carried));
        static_cast<void>(carryTimes(f.fd, f.carried));
    }
    // Until this succeeds the new file is its creator's alone.
    const bool chmodOk = ::fchmod(f.fd, replacementMode(f)) == 0;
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

}  // namespace internal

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
        // A scratch file just made is empty already. Truncating it anyway
        // would cost its close: a file system may write out the blocks of a
        // file truncated to nothing when it is closed (ext4 does).
        struct stat st;
        const bool empty = ::fstat(fd, &st) == 0 && st.st_size == 0;
        if (!empty && ::ftruncate(fd, 0) != 0) {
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
        f.targetNew = true;
        f.state = FileState::Writing;
        return;
    }
    struct stat st;
    if (::fstat(pathFd, &st) != 0) {
        failWithErrno(f);
        ::close(pathFd);
        return;
    }
    if (refuseFolder(f, st)) {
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

}  // namespace qzf::platform
