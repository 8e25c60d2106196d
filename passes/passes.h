// passes/passes.h
// The work of the two commands: the run-length pass, the compression pass
// and the decompression pass, on the codec's encoder and decoder. Each pass
// reports failure through the failure code of its run only, and writes its
// own console lines and progress line when verbose is set.
#pragma once

#include <cstdint>
#include <string_view>

#include "codec/buffer.h"
#include "codec/task_pool.h"
#include "packedfile/packed_file.h"

namespace qzf {

// ---- Run-length pass ----------------------------------------------------------

// Reads the source through the source record and writes its run-length form
// (the codec's run-length encoder) through the destination record into the
// file destinationName, then reopens that file (as plain data) for the size
// report. Both records are the caller's, of one run. When counts is given,
// it receives how often each byte value was written. Failure: the run's code
// as the failing operation set it, or ERR_EMPTY_SOURCE for an empty source.
void runLengthPass(std::string_view sourceName, std::string_view destinationName,
                   PackedFile& source, PackedFile& destination, bool verbose,
                   uint64_t* counts = nullptr);

// One stretch of the source for the run-length pass.
struct RunLengthStretch {
    int64_t offset = 0;          // where it starts; past 0, read as plain data
    int64_t length = INT64_MAX;  // at most this many bytes (the default: to the end)
    bool announce = false;       // the start line, and the "Size before" line once open
    // When given, the progress line (where the console shows it): the offset
    // of the next source byte at each multiple of 1024 that is above the
    // value here, which follows what was shown.
    int64_t* shown = nullptr;
    // When given, the stretch is encoded in batches on the pool's threads:
    // the same bytes, counts, failures and final screen, the progress line
    // moved on once per batch.
    codec::TaskPool* pool = nullptr;
};

// The run-length pass over a stretch of the source, as runLengthPass but
// without the size report. True when the pass went over the stretch (its
// failure, if any, came while reading or writing); false when it stopped
// before (a source that failed to open or is empty, an intermediate file that
// could not be created), the records then as runLengthPass leaves them.
bool runLengthStretch(std::string_view sourceName, std::string_view destinationName,
                      PackedFile& source, PackedFile& destination, const RunLengthStretch& stretch,
                      uint64_t* counts);

// The size report of the run-length pass: the intermediate file read back
// as plain data, its size shown as "Size afterwards" when verbose.
void reportRunLengthSize(std::string_view destinationName, PackedFile& destination, bool verbose);

// ---- The commands -----------------------------------------------------------------

// What a packing wrote: the source's size (the original sizes its members'
// headers store, summed) and the bytes of the packed file.
struct PackedSizes {
    int64_t original = 0;
    int64_t packed = 0;
};

// Packs the source file into the destination, as a run of its own; gives
// its failure code. 0 means a complete packed file (and sizes, when given,
// tells its sizes); the intermediate file is gone on every path. A source
// one member holds becomes one member; any other is cut into several, one
// after another, by codec::packMembers (as codec::pack cuts it).
uint8_t compressFile(std::string_view sourceName, std::string_view destinationName, bool verbose,
                     PackedSizes* sizes = nullptr);

// compressFile on `threads` threads (the caller's own included; 1 or less:
// the one-thread path). The bytes written, the failure code and the lines
// on the screen are those of one thread for every count; only a progress
// line a terminal shows moves on in larger steps.
uint8_t compressFile(std::string_view sourceName, std::string_view destinationName, bool verbose,
                     PackedSizes* sizes, int threads);

// compressFile with other limits than a member's own (smaller ones, to reach
// the cuts with small sources): the source is cut into members where
// codec::pack with the same limits cuts it, and the bytes are the same.
// threads as above.
uint8_t compressFile(std::string_view sourceName, std::string_view destinationName, bool verbose,
                     PackedSizes* sizes, const codec::MemberLimits& limits, int threads = 1);

// Writes the decoded content of every member of the source into the
// destination, as a run of its own; gives its failure code. With threads
// above 1 the members are decoded on that many threads, the source read in
// windows of bounded size: the destination, the failure code and the
// console text are those of one thread (only a progress line on a terminal
// may move in larger steps).
uint8_t decompressFile(std::string_view sourceName, std::string_view destinationName, bool verbose,
                       int threads = 1);

}  // namespace qzf
