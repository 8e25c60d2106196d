// passes/passes.h
// The work of the two commands: the run-length pass, the Huffman code
// construction, the compression pass and the decompression pass. Each pass
// reports failure through lastError only, and writes its own console lines
// and progress line when verbose is set.
#pragma once

#include <cstdint>
#include <string_view>

#include "packedfile/packed_file.h"

namespace qzf {

// ---- Run-length pass ----------------------------------------------------------

// Writes count (at least 1) copies of value in the run-length grammar: a
// triple RUN_ESCAPE RUN_LONG value per whole 256, then the remainder.
void emitRun(PackedFile& destination, uint8_t value, int64_t count);

// Reads the source through the source record and writes its run-length form
// through the destination record into the file destinationName, then reopens
// that file (as plain data) for the size report. Both records are the
// caller's. When counts is given, it receives how often each byte value was
// written (it must start at zero). Failure: lastError as the failing
// operation set it, or ERR_EMPTY_SOURCE for an empty source.
void runLengthPass(std::string_view sourceName, std::string_view destinationName,
                   PackedFile& source, PackedFile& destination, bool verbose,
                   int32_t* counts = nullptr);

// ---- Huffman code construction --------------------------------------------------

// Gives the two lightest live slots, ties going to the highest index (the
// highest of all as smallest). REQUIRES: at least two live slots.
void findTwoSmallest(TreeNode* const slots[256], const int32_t counts[256], uint8_t& smallest,
                     uint8_t& second);

// Builds the code tree over the counts (at least one non-zero) and leaves its
// root in output.treeRoot. Merges add into the counts: zero entries stay
// zero and non-zero ones stay non-zero.
void buildTree(int32_t counts[256], PackedFile& output);

// Stores the code of every leaf at or below node (whose code is prefix) in
// output.codeTable and releases the nodes below node.
void assignCodes(TreeNode node, CodeEntry prefix, PackedFile& output);

// ---- The commands -----------------------------------------------------------------

// What a packing wrote: the original size its header stores and the bytes
// of the packed file.
struct PackedSizes {
    int64_t original = 0;
    int64_t packed = 0;
};

// Packs the source file into the destination. lastError 0 on return means a
// complete packed file (and sizes, when given, tells its sizes); the
// intermediate file is gone on every path.
void compressFile(std::string_view sourceName, std::string_view destinationName, bool verbose,
                  PackedSizes* sizes = nullptr);

// Writes the decoded content of every member of the source into the
// destination.
void decompressFile(std::string_view sourceName, std::string_view destinationName, bool verbose);

}  // namespace qzf
