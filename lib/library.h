// lib/library.h
// The library's own C++ calls, under the C interface of qzf/qzf.h and used
// by the program itself: pack a file into a file, unpack a file into a file,
// and read a packed or plain file member by member as a stream of unpacked
// bytes. Names are the program's names or host paths (see "Names" below):
// the program gives the former, the C interface the latter. Nothing here is
// exported from the shared library.
//
// Failure codes. Every call returns (or, for the Reader, reports through
// error()) the code the qzf program exits with after the same failure:
//   0    success
//   1    packing: the source is empty
//   2    packing: the source is already a packed file (damaged or not)
//   3    a file could not be opened, or not created (a missing folder)
//   4    a write or close found its file not open
//   5    the system refused a write, or it wrote fewer bytes than asked (a
//        full disk, a size limit, an I/O error)
//   6    the packed input is damaged
//   7    no longer given (a source that one member cannot hold is packed
//        into several); kept for compatibility
//   255  any other failure
// A failed pack or unpack leaves an existing destination exactly as it was
// and no stray file: the new content is written beside the destination and
// put in its place only when complete.
//
// Threads. Every call keeps its failure state in a run of its own (a Reader
// in its own), and what the file layer shares between runs (the registry of
// scratch and temporary files, which grows with the files in use, and the
// memo of expanded names) is guarded, so the calls may run in any number of
// threads at once, each Reader used by one thread at a time. Calls made one
// after another are independent: each starts from a clean failure state,
// whatever an earlier call left.
//
// Names. With Names::Host a name is a host path used as it is: '/' alone
// separates, backslashes, colons and letter case are the name's own, and a
// relative path starts at the current directory. With Names::Program a name
// is the program's, bound to a host path as the program binds it:
//   - both '/' and '\' separate components: "a\b" is the file b in the
//     folder a;
//   - a leading drive (a letter and ':') is taken as a DOS drive: "C:" is
//     dropped, any other drive names nothing (failure 3);
//   - a component that does not exist as written is matched to an existing
//     entry that differs only in letter case;
//   - a name that platform::expandPath made reaches the host path it was
//     made from.
//
// Other effects. Packing makes an intermediate file, and for a source that
// is not a regular file a copy of it too, in the folder that TEMP, else TMP,
// else the current folder names (their values bound as the names are); they
// are removed before the call returns, on every path. No
// signal handlers are installed here. The calls throw no exceptions of their
// own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "codec/format.h"

namespace qzf::library {

// ---- Failure codes ------------------------------------------------------------

// RESULT_OK, RESULT_EMPTY_SOURCE, ... RESULT_OTHER: one constant per row of
// the failure list (codec/format.h), its value the row's code.
#define QZF_RESULT_CONSTANT(name, NAME, value, text) inline constexpr int RESULT_##NAME = (value);
QZF_FAILURE_LIST(QZF_RESULT_CONSTANT)
#undef QZF_RESULT_CONSTANT

// How the calls bind names (see "Names" above).
enum class Names : uint8_t {
    Program,  // the program's binding
    Host,     // host paths as they are
};

// ---- Whole files ------------------------------------------------------------------

// Packs the file source into the file destination (created, or replaced on
// success). Returns 0 or a failure code. The two names are not compared (the
// program refuses two names for the same path before it calls this): give
// two different files.
// With verbose set, the pass writes the program's own screen lines through
// the program's console ("Starting RLE compression...", the size lines, the
// progress line on a terminal); that is meant for the program, which passes
// true, in one thread (the console is one for the process). With verbose
// false nothing is written. The names bind as names says (Program when not
// given).
int packFile(const std::string& source, const std::string& destination, bool verbose = false);
int packFile(const std::string& source, const std::string& destination, bool verbose, Names names);

// What a successful packing wrote.
struct PackSizes {
    int64_t storedSize = 0;  // the original sizes the members' headers store, summed
    int64_t packedSize = 0;  // the bytes of the packed file
};

// As packFile, and on success fills sizes (when not null): for a destination
// that cannot be read back, such as a pipe.
int packFile(const std::string& source, const std::string& destination, bool verbose,
             PackSizes* sizes, Names names = Names::Program);

// Writes the unpacked content of the file source into the file destination
// (created, or replaced on success): every packed member decoded, plain data
// copied as it is. Returns 0 or a failure code (6 for a damaged member; the
// destination then stays as it was). verbose as for packFile. The members
// are decoded on the run's thread count (lib/threads.h); the result
// is the same for every count.
int unpackFile(const std::string& source, const std::string& destination, bool verbose = false);
int unpackFile(const std::string& source, const std::string& destination, bool verbose,
               Names names);

// ---- Reading member by member ------------------------------------------------------

// What a member's start tells about it.
struct MemberInfo {
    int64_t offset = 0;      // offset of the member's first byte in the file
    bool packed = false;     // a packed member (else plain data, to the file's end)
    int64_t storedSize = 0;  // packed: the original size its header stores;
                             // plain: the member's length
    int64_t bitCount = 0;    // packed: the bit count its header stores (header
                             // included); plain: 8 * the member's length
};

struct ReaderState;  // the library's own record; callers never see inside

// Reads a file the way unpacking reads it: one member after another, each
// delivered as the bytes it unpacks to. A file is one or more members: a
// packed member where at least 11 bytes remain and the first three are
// "QZF", else plain data up to the end of the file. An empty file has no
// members. Use:
//
//     qzf::Reader reader;
//     if (reader.open(name) != 0) ...            // 3: no such file, ...
//     while (reader.nextMember()) {
//         const qzf::MemberInfo& m = reader.member();
//         while (std::size_t n = reader.read(buffer, sizeof buffer)) ...
//     }
//     int status = reader.close();               // 0, or e.g. 6: damaged
//
// Every call starts from a clean failure state of its own; the reader
// keeps the first failure it met until the next open. Reading stops at the
// first damage: the damaged member delivers no more bytes and no member
// follows it. A Reader may be moved, not copied; it closes its file when it
// goes.
class Reader {
  public:
    Reader() noexcept;
    ~Reader();
    Reader(Reader&& other) noexcept;
    Reader& operator=(Reader&& other) noexcept;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Opens the file for reading (closing a file the reader has open first)
    // and clears the reader's failure. Returns 0, or the failure code of
    // opening: 3 when the file does not exist or cannot be opened (a folder
    // included), 255 when memory runs out. Damage in the first member is not
    // a failure of open: it shows when nextMember reaches that member. The
    // path binds as names says.
    int open(const std::string& path, Names names = Names::Program);

    // As open, but reading leaves the file's access time as it was, where the
    // host lets the process (the file's owner, or root): for reading back a
    // file just made, whose times are its source's.
    int openKeepingAccessTime(const std::string& path, Names names = Names::Program);

    // Moves to the next member: the first one after open, else the one after
    // the current member, whose bytes not read yet are decoded and dropped
    // on the way. Returns true when there is such a member; member() then
    // describes it. False at the end of the file, after a failure, and on a
    // reader not open (failure 4). A member found damaged as it is loaded
    // (its header or code tree) is still reached: true, member() describes
    // it, error() is 6 and it delivers nothing.
    bool nextMember();

    // The current member, as nextMember reached it (all zero after open,
    // before the first member).
    const MemberInfo& member() const noexcept;

    // Delivers up to max unpacked bytes of the current member into out.
    // Returns how many (0 once the member is used up, before the first
    // nextMember, after a failure, and on a reader not open, failure 4). It never reads into the next member.
    // At damage (error() becomes 6) it delivers the bytes decoded before it.
    std::size_t read(uint8_t* out, std::size_t max);

    // The first failure this reader met since open: 0 when there was none,
    // 6 when a packed member proved damaged.
    int error() const noexcept;

    // The size of the open file, in bytes: -1 for a stream whose end has not
    // been met yet, 0 when no file is open.
    int64_t fileSize() const noexcept;

    bool isOpen() const noexcept;

    // Closes the file. Returns the reader's first failure since open, else
    // the failure of closing, else 0. Harmless on a reader not open (returns
    // error()).
    int close();

  private:
    int openFile(const std::string& path, Names names, bool keepAccessTime);

    std::unique_ptr<ReaderState> state_;  // the open file; null while none is open
    MemberInfo member_;                   // the current member
    int error_ = RESULT_OK;               // the first failure since open
};

}  // namespace qzf::library
