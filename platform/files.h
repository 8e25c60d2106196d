// platform/files.h
// Files for the program: DOS-style block I/O over POSIX, each file reporting
// a pending status code to the status object it was made with; sources and
// destinations that are not regular files (pipes, devices) read and written
// in order. How a writer's content reaches its target is in replace.h,
// scratch files and the clean-up on signals in scratch.h.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "platform/system.h"

namespace qzf::platform {

// Status codes the program tells apart; every other failure has a non-zero
// code of its own (1000 + errno).
inline constexpr int STATUS_OK = 0;
inline constexpr int STATUS_FILE_NOT_FOUND = 2;
inline constexpr int STATUS_FILE_NOT_OPEN = 103;
// A source that changed while it was read (it shrank, grew or was written).
inline constexpr int STATUS_FILE_CHANGED = 999;

// The size a reader reports for a stream (a pipe, a device) whose end has not
// been met yet: larger than any real file, small enough to count bits in.
inline constexpr int64_t UNKNOWN_SIZE = INT64_MAX / 16;

// Size of the chunks the layer moves to and from the OS. Records above it see
// only their own block sizes; this is an inner detail.
inline constexpr std::size_t CHUNK_SIZE = 64 * 1024;

// The pending status of the file operations of one run: a failing
// operation sets it (a later failure replaces a status that was not taken),
// and take gives it once. The files of a run share one, and with it the way
// their names bind (system.h): that of the thread that made it, unless set.
class IoStatus {
  public:
    NameBinding binding() const
    {
        return binding_;
    }
    void setBinding(NameBinding binding)
    {
        binding_ = binding;
    }
    void set(int status)
    {
        pending_ = status;
    }
    // Gives the pending status and clears it.
    int take()
    {
        const int status = pending_;
        pending_ = STATUS_OK;
        return status;
    }

  private:
    int pending_ = STATUS_OK;
    NameBinding binding_ = threadNameBinding();
};

enum class FileState : uint8_t {
    Closed,
    Reading,
    Writing,
};

// How a writer reaches its target.
enum class WriteKind : uint8_t {
    Replace,  // a temporary file beside the target, renamed over it on close
    InPlace,  // an unnamed scratch file, copied into the target on close
    Direct,   // the target itself, in order (a device, a FIFO, a pipe)
    Scratch,  // a scratch file of the program, written in place
};

// What a copy takes from the regular file it is made from.
struct FileMetadata {
    bool known = false;        // false: nothing to take (a stream, or none given)
    unsigned mode = 0;         // the permission bits and setuid, setgid, sticky (07777)
    unsigned owner = 0;        // the user id
    unsigned group = 0;        // the group id
    std::timespec accessed{};  // the last access
    std::timespec modified{};  // the last change of the content
};

// A file object. Bind it with assignFile, then open it for reading or create
// it for writing. Positions, sizes and counts are in bytes. Every failing
// operation on it leaves its status pending in the status it was made with.
struct File {
    explicit File(IoStatus& io) : status(&io) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    IoStatus* status;      // where the status of a failing operation goes
    std::string name;      // the name as the program gave it
    std::string hostPath;  // the host path the name was bound to
    FileState state = FileState::Closed;
    int fd = -1;           // open descriptor, -1 when closed
    int scratchSlot = -1;  // index of the scratch file bound, or -1
    int64_t position = 0;  // logical position of the next block
    int64_t size = 0;      // reader: size at open; writer: bytes written
    // Reader: chunk cache of the bytes [chunkStart, chunkStart + chunkFill).
    // Writer: bytes not yet handed to the OS, starting at chunkStart.
    int64_t chunkStart = 0;
    std::size_t chunkFill = 0;
    int64_t failedAt = -1;                // writer: first offset the OS refused, or -1
    int failedStatus = 0;                 // writer: the status of that refusal
    std::string tempPath;                 // writer: the temporary file being filled
    bool stream = false;                  // not a regular file: read or written in order
    bool ended = false;                   // stream reader: its end has been met
    int64_t sizeAtOpen = 0;               // regular reader: size when opened
    int64_t changeAtOpen = 0;             // regular reader: modification time when opened (ns)
    WriteKind kind = WriteKind::Replace;  // writer: how the target is reached
    int targetFd = -1;                    // in-place writer: the target, open for writing
    std::string targetPath;               // replacing writer: the path renamed over
    unsigned targetMode = 0;              // replacing writer: the mode the new file gets
    bool targetNew = false;               // replacing writer: no file stood at the target
    FileMetadata metadata;                // reader: a regular file's at open; a stream's not known
    FileMetadata carried;                 // writer: its source's, set after createFile (closeFile)
    bool keepAccessTime = false;          // reader: set before open: no access time change
    unsigned char chunk[CHUNK_SIZE];      // the chunk buffer
};

// Binds a name to the file object: no I/O. A scratch name (scratch.h) binds
// to that scratch file. Any other name binds as the file's status says
// (IoStatus::binding). Host: the name is the host path. Dos: a name that
// expandPath produced maps back to the host path the user typed; any other
// name takes / and \ as separators and is matched to an existing entry
// exactly, else ignoring case; a name on a drive other than C: is bound to
// nothing and opens as status 2.
// An open file is not rebound: a failing status, unless the name is the one
// it is bound to already.
void assignFile(File& f, std::string_view name);

// Opens the bound existing file for block reading at offset 0. A file that
// is open is closed first, as closeFile does. A file that is not a regular
// one (a pipe, a FIFO, a character device) is read in order as it comes; its
// size is UNKNOWN_SIZE until its end is met (see readAheadTo). A regular file
// that ends before its size at open, or whose size or modification time is
// not the same at close, leaves STATUS_FILE_CHANGED pending; reads never go
// past its size at open. A regular file's metadata is taken at the open. With
// keepAccessTime set, reading leaves the file's access time as it is where
// the host lets the process (the file's owner, or root).
void openFileRead(File& f);

// Reads up to n bytes; returns the number delivered (short at the end).
std::size_t readBlock(File& f, unsigned char* buf, std::size_t n);

// As readBlock, but the position stays where it was: the same bytes come
// again with the next read.
std::size_t peekBlock(File& f, unsigned char* buf, std::size_t n);

// Writes n bytes. They go to the OS as the chunk fills (and at flushFile,
// seekFile, fileSize and closeFile); a call whose bytes the OS refuses then
// reports it. With written given, stores the count the file took (what a
// direct write would have taken); without it, a short write records a
// failing status.
void writeBlock(File& f, const unsigned char* buf, std::size_t n, std::size_t* written);

// Writer: hands the bytes written so far to the OS now, so that a refusal of
// them shows here, its status pending (the bytes past it are dropped). A
// writer calls it after its last block.
void flushFile(File& f);

// The file's size, the current position, setting the position, end test. A
// reader's size is its size at open (or where it was found to end); a
// stream's is UNKNOWN_SIZE until its end is met. A stream reader cannot seek
// back more than a few blocks; a direct writer cannot seek at all.
int64_t fileSize(File& f);
int64_t filePosition(File& f);
void seekFile(File& f, int64_t offset);
bool atEndOfFile(File& f);

// Stream reader: reads on until the bytes before end are at hand or the end
// of the stream is met (after which fileSize gives the true size). No-op for
// any other file.
void readAheadTo(File& f, int64_t end);

// Closes the file. A writer hands its last bytes to the OS and then puts the
// new content in place of the target (see createFile in replace.h). When the OS refused
// any of a writer's bytes, the status of that refusal is pending and the
// target stays as it was. Signals wait while the content is copied into a
// target written in place. Status 103 when the file is not open.
// A writer whose carried metadata is known gives a regular target what its
// source has, so that no copy is open to anyone the source shuts out: a new
// target gets the source's permission bits (setuid, setgid and sticky
// dropped; no umask) and, where the process may set them, its group (and,
// for root, its owner); an existing target keeps its owner, group and mode
// less the group and other bits the source lacks. Either gets the source's
// access and modification times. A mode that cannot be narrowed fails the
// close, the target as it was; owner, group and times that cannot be set are
// left as they come. A target that is not a regular file is left as it is.
void closeFile(File& f);

// Closes the file and drops what a writer wrote: the target stays as it was.
// (A scratch file, written in place, keeps what reached it, and so does a
// direct target.)
void discardFile(File& f);

// Deletes the file bound to the object (which must be closed; an open one
// gives a failing status).
void eraseFile(File& f);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file of the program ever takes one of those numbers.
void guardStandardDescriptors();

// The questions about names below bind them the program's (Dos) way.

// Whether the two names reach the same file (device and inode, links
// followed), a character device (a terminal, /dev/null) aside.
bool sameFile(std::string_view a, std::string_view b);

// Whether the name reaches a regular file (links followed).
bool isRegularFile(std::string_view name);

// Whether the name reaches the file open as standard output.
bool isStandardOutput(std::string_view name);

// Whether a status is that of a disk that took no more bytes (a full disk, a
// quota, a file-size limit).
bool statusMeansDiskFull(int status);

// Faults for tests, injected into the host calls on files whose host path
// ends with pathEnd (every file when it is empty).
struct FaultPlan {
    std::string pathEnd;
    int64_t failWritesFrom = -1;  // a write reaching this offset stops there...
    int writeErrno = 0;           // ...and the next one fails with this errno
    int64_t failReadsFrom = -1;   // a read reaching this offset fails...
    int readErrno = 0;            // ...with this errno
    std::size_t readPiece = 0;    // when non-zero, no read delivers more bytes
    int64_t shrinkAfter = -1;     // once a read passes this offset, the file...
    int64_t shrinkTo = 0;         // ...is truncated to this size

    // Writes to the files ending with end fail from offset from with err.
    static FaultPlan failingWrites(std::string end, int64_t from, int err)
    {
        FaultPlan plan;
        plan.pathEnd = std::move(end);
        plan.failWritesFrom = from;
        plan.writeErrno = err;
        return plan;
    }
    // Reads of the files ending with end fail from offset from with err.
    static FaultPlan failingReads(std::string end, int64_t from, int err)
    {
        FaultPlan plan;
        plan.pathEnd = std::move(end);
        plan.failReadsFrom = from;
        plan.readErrno = err;
        return plan;
    }
};
// Installs plan (nullptr: none), for the calls of every thread that start
// after it. The plan must outlive its use.
void injectFaults(const FaultPlan* plan);

}  // namespace qzf::platform
