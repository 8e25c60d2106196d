// passes/passes.h
// The work of the two commands: the run-length pass, the compression pass
// and the decompression pass, on the codec's encoder and decoder. Each pass
// reports failure through the failure code of its run only, and writes its
// own console lines and progress line when verbose is set.
#pragma once

#include <cstdint>
#include <string_view>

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

// ---- The commands -----------------------------------------------------------------

// What a packing wrote: the original size its header stores and the bytes
// of the packed file.
struct PackedSizes {
    int64_t original = 0;
    int64_t packed = 0;
};

// Packs the source file into the destination, as a run of its own; gives
// its failure code. 0 means a complete packed file (and sizes, when given,
// tells its sizes); the intermediate file is gone on every path.
uint8_t compressFile(std::string_view sourceName, std::string_view destinationName, bool verbose,
                     PackedSizes* sizes = nullptr);

// Writes the decoded content of every member of the source into the
// destination, as a run of its own; gives its failure code. With threads
// above 1 the members are decoded on that many threads, the source read in
// windows of bounded size: the destination, the failure code and the
// console text are those of one thread (only a progress line on a terminal
// may move in larger steps).
uint8_t decompressFile(std::string_view sourceName, std::string_view destinationName, bool verbose,
                       int threads = 1);

}  // namespace qzf
