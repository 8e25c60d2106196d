// platform/files.cpp
// Block files over POSIX: positioned reads and writes through a chunk cache,
// the pending status, streams read in order, the end of a reading, and the
// questions about names. Writers' destinations are in replace.cpp, scratch
// files and the clean-up on signals in scratch.cpp.

#include "platform/files.h"

#include "platform/files_internal.h"
#include "platform/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace qzf::platform {

using internal::closeDescriptor;
using internal::closeWriter;
using internal::dropTemp;
using internal::dupScratch;
using internal::failWithErrno;
using internal::flushChunk;
using internal::liveScratchSlot;
using internal::refuseFolder;
using internal::releaseScratchSlot;
using internal::reservedScratchSlot;
using internal::resetPositions;
using internal::scratchHostPath;
using internal::scratchSlotOf;
using internal::setStatus;
using internal::SignalBlock;
using internal::STATUS_ERRNO_BASE;

namespace {

std::atomic<const FaultPlan*> faults{nullptr};

// How far a stream reader keeps the bytes before its position when it reads
// on: a record steps back at most one block, or peeks a few bytes ahead.
constexpr std::size_t STREAM_KEEP = 4096;

}  // namespace

namespace internal {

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

bool refuseFolder(const File& f, const struct stat& st)
{
    if (!S_ISDIR(st.st_mode))
        return false;
    setStatus(f, STATUS_ERRNO_BASE + EISDIR);
    return true;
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
    f.targetNew = false;
    f.metadata = FileMetadata{};
    f.carried = FileMetadata{};
}

}  // namespace internal

namespace {

// ---- Host calls, with the faults a test may inject -------------------------

const FaultPlan* faultsFor(const File& f)
{
    const FaultPlan* plan = faults.load(std::memory_order_acquire);
    if (plan == nullptr)
        return nullptr;
    const std::string& end = plan->pathEnd;
    const std::string& path = f.hostPath;
    if (!end.empty() &&
        (path.size() < end.size() || path.compare(path.size() - end.size(), end.size(), end) != 0))
        return nullptr;
    return plan;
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

}  // namespace

namespace internal {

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

}  // namespace internal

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
    f.scratchSlot = scratchSlotOf(f.name);
    f.hostPath = f.scratchSlot >= 0 ? scratchHostPath(f.scratchSlot)
                                    : hostPathFor(name, f.status->binding());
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
        const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
        if (f.keepAccessTime)
            fd = ::open(f.hostPath.c_str(), flags | O_NOATIME);
        if (!f.keepAccessTime || (fd < 0 && errno == EPERM))  // EPERM: not ours to ask
            fd = ::open(f.hostPath.c_str(), flags);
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
    if (refuseFolder(f, st)) {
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
    f.metadata.known = true;
    f.metadata.mode = st.st_mode & 07777;
    f.metadata.owner = st.st_uid;
    f.metadata.group = st.st_gid;
    f.metadata.accessed = st.st_atim;
    f.metadata.modified = st.st_mtim;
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

    closeWriter(f);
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
    faults.store(plan, std::memory_order_release);
}

}  // namespace qzf::platform
