// platform/files_internal.h
// Inside the platform's file layer: what its three parts share (block I/O in
// files.cpp, the destinations of writers in replace.cpp, scratch files and
// the clean-up registry in scratch.cpp). Nothing outside platform/ includes
// it.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/files.h"

namespace qzf::platform::internal {

inline constexpr int STATUS_PATH_NOT_FOUND = 3;
inline constexpr int STATUS_ACCESS_DENIED = 5;
inline constexpr int STATUS_ERRNO_BASE = 1000;

// ---- Statuses (files.cpp) ---------------------------------------------------

int statusFromErrno(int err);

inline void setStatus(IoStatus& io, int status)
{
    io.set(status);
}

inline void setStatus(const File& f, int status)
{
    f.status->set(status);
}

// The status of errno, pending.
void failWithErrno(IoStatus& io);
void failWithErrno(const File& f);

// True, with EISDIR pending for f, when st is a folder's: the system opens
// one for reading (and by O_PATH), but no file of this layer is a folder.
bool refuseFolder(const File& f, const struct stat& st);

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

// ---- Host paths and descriptors (files.cpp) -------------------------------------

// path made absolute against the current directory; "" is that directory.
std::string absolutePath(const std::string& path);

// The directory part of a host path; empty for the current directory.
std::string directoryOf(const std::string& path);

// Clears what an open sets: positions, the chunk, the writer's fields.
void resetPositions(File& f);

// Writer: hands the chunk to the OS (see files.cpp). False on a new refusal.
bool flushChunk(File& f);

// Closes the file's descriptors; the file is closed.
void closeDescriptor(File& f);

// ---- The registry of scratch and temporary files (scratch.cpp) -------------------
// Safe for concurrent threads: each call takes the registry's lock.

// The slot of the scratch file (made or only reserved) of that name, or -1.
int scratchSlotOf(const std::string& name);

// The host path of a slot's file.
std::string scratchHostPath(int slot);

// The scratch slot bound to f, if it still holds the file f was bound to:
// one whose file is made, or one whose name is only reserved.
int liveScratchSlot(const File& f);
int reservedScratchSlot(const File& f);

// Makes the file of a reserved scratch slot: exclusively, owner-only, never
// through a link. False (status pending in io) when something stands there.
bool makeReservedScratch(int slot, IoStatus& io);

// Frees a scratch slot, removing its file if it is still the one made.
// Call with signals blocked. False when the unlink failed.
bool releaseScratchSlot(int slot);

// Opens a new descriptor on a scratch slot's file.
int dupScratch(int slot);

// Registers a writer's temporary file for removal at the end or on a
// signal. 0, or the errno of the failure: ENAMETOOLONG for a path too long,
// ENOMEM when memory ran out. Call with signals blocked.
int registerTemp(const std::string& path);

// Forgets a temporary file that was renamed or removed. Call with signals
// blocked.
void unregisterTemp(const std::string& path);

// ---- Writers' destinations (replace.cpp) ----------------------------------------

// Removes a replacing writer's temporary file, if it has one.
void dropTemp(File& f);

// Closes a writer: hands its last bytes to the OS and puts the new content
// in place of the target (see createFile).
void closeWriter(File& f);

}  // namespace qzf::platform::internal
