// platform/files.h
// Files for the program: DOS-style block I/O over POSIX, with a pending status
// code, atomic replacement of written files and owner-only scratch files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qzf::platform {

// Status codes the program tells apart; every other failure has a non-zero
// code of its own (1000 + errno).
inline constexpr int STATUS_OK = 0;
inline constexpr int STATUS_FILE_NOT_FOUND = 2;
inline constexpr int STATUS_FILE_NOT_OPEN = 103;

// Size of the chunks the layer moves to and from the OS. Records above it see
// only their own block sizes; this is an inner detail.
inline constexpr std::size_t CHUNK_SIZE = 64 * 1024;

enum class FileState : uint8_t {
    Closed,
    Reading,
    Writing,
};

// A file object. Bind it with assignFile, then open it for reading or create
// it for writing. Positions, sizes and counts are in bytes.
struct File {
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
    int64_t failedAt = -1;            // writer: first offset the OS refused, or -1
    int failedStatus = 0;             // writer: the status of that refusal
    std::string tempPath;             // writer: the temporary file being filled
    unsigned char chunk[CHUNK_SIZE];  // the chunk buffer
};

// Takes the pending status of the last failing file operation and clears it.
// A later failure replaces a status that was not taken.
int takeIoStatus();

// Binds a name to the file object: no I/O. A name that expandPath produced
// maps back to the host path the user typed; any other name takes / and \ as
// separators and is matched to an existing entry exactly, else ignoring case.
// A name on a drive other than C: is bound to nothing and opens as status 2.
// An open file is not rebound: a failing status, unless the name is the one
// it is bound to already.
void assignFile(File& f, std::string_view name);

// Opens the bound existing file for block reading at offset 0. A file that
// is open is closed first, as closeFile does.
void openFileRead(File& f);

// Creates the bound file for block writing. The content goes to a new,
// exclusively created temporary file beside the target, which closeFile
// renames over the target; until then the target is untouched. A bound
// scratch file (createScratchFile) is instead truncated and written in place.
// A file that is open is closed first, as closeFile does. An existing
// directory or other non-regular entry (a symbolic link aside) at the target
// is refused.
void createFile(File& f);

// Reads up to n bytes; returns the number delivered (short at the end).
std::size_t readBlock(File& f, unsigned char* buf, std::size_t n);

// As readBlock, but the position stays where it was: the same bytes come
// again with the next read.
std::size_t peekBlock(File& f, unsigned char* buf, std::size_t n);

// Writes n bytes. With written given, stores the count the file took; without
// it, a short write records a failing status.
void writeBlock(File& f, const unsigned char* buf, std::size_t n, std::size_t* written);

// The file's size, the current position, setting the position, end test.
int64_t fileSize(File& f);
int64_t filePosition(File& f);
void seekFile(File& f, int64_t offset);
bool atEndOfFile(File& f);

// Closes the file. A writer hands its last bytes to the OS and then puts the
// new content in place of the target (permissions: an existing target's own,
// else 0666 less the umask; a symbolic link at the target is replaced, its
// target left alone). When the OS refused any of a writer's bytes, the status
// of that refusal is pending and the target stays as it was. Status 103 when
// the file is not open.
void closeFile(File& f);

// Closes the file and drops what a writer wrote: the target stays as it was.
// (A scratch file, written in place, keeps what reached it.)
void discardFile(File& f);

// Deletes the file bound to the object (which must be closed; an open one
// gives a failing status).
void eraseFile(File& f);

// Reserves a unique scratch name: dirText + prefix + 8 random letters and
// digits + suffix, where dirText is a directory text ending in a separator,
// or empty for the current directory. Nothing is created yet: createFile on
// that exact name later makes the file exclusively, owner-only and never
// through a link (failing if anything stands there), and every later bind of
// the name reaches that very file, even when somebody renames or replaces
// the entry. Binding the name before it is made opens as status 2.
std::string reserveScratchName(std::string_view dirText, std::string_view prefix,
                               std::string_view suffix);

// reserveScratchName, then makes the file at once. An empty result means the
// create failed; its status is pending.
std::string createScratchFile(std::string_view dirText, std::string_view prefix,
                              std::string_view suffix);

// Removes a scratch file by its name (only if its entry is still the file
// made) and forgets the name. Harmless for a name never reserved.
void removeScratchFile(std::string_view name);

// Removes every unfinished temporary file and every scratch file. Called at
// the end of the program and from the signal handlers.
void removeUnfinishedFiles();

// Installs handlers for SIGINT, SIGTERM and SIGHUP that remove unfinished and
// scratch files with async-signal-safe calls and end the program with status
// 128 + signal number.
void installSignalCleanup();

}  // namespace qzf::platform
