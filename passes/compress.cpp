// passes/compress.cpp
// The compression pass: run-length pass into a scratch file, byte counts,
// code construction, then header (its size fields known from the counts),
// tree description, payload and fill, written front to back. A source that is
// not a regular file is first copied into a scratch file of its own.

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "passes/passes.h"
#include "passes/progress.h"
#include "platform/system.h"

namespace qzf {

namespace {

constexpr int64_t HEADER_BITS = 8 * HEADER_SIZE;

// The directory text for the intermediate file: TEMP, else TMP, else the
// current directory; a non-empty one ends in a backslash.
std::string scratchDirectory()
{
    std::string dir = platform::environmentValue("TEMP");
    if (dir.empty())
        dir = platform::environmentValue("TMP");
    if (!dir.empty() && dir.back() != '\\')
        dir += '\\';
    return dir;
}

bool codeBit(const CodeEntry& code, int l)
{
    return ((code.bits[l / 8] >> (l % 8)) & 1) != 0;
}

// The highest byte value that occurs (a dummy counts).
uint8_t highestSymbol(const int32_t counts[256])
{
    int s = 255;
    while (s > 0 && counts[s] == 0)
        --s;
    return static_cast<uint8_t>(s);
}

// Bits of the whole member: header, tree description and payload (no fill).
int64_t memberBits(const int32_t dataCounts[256], const CodeEntry codes[256], uint8_t maxSym)
{
    int64_t bits = HEADER_BITS;
    for (int s = 0; s <= maxSym; ++s)
        bits += 2 * (int64_t{codes[s].length} + 1);
    if (maxSym != 255)
        bits += 2;
    for (int s = 0; s < 256; ++s)
        bits += int64_t{dataCounts[s]} * codes[s].length;
    return bits;
}

void writeTreeDescription(PackedFile& output, uint8_t maxSym)
{
    for (int s = 0; s <= maxSym; ++s) {
        const CodeEntry& code = output.codeTable[s];
        for (int l = 0; l < code.length; ++l)
            writeBits(output, codeBit(code, l) ? 1 : 0, 2);
        writeBits(output, 2, 2);
    }
    if (maxSym != 255)
        writeBits(output, 3, 2);
}

void putLittleEndian32(uint8_t* p, int64_t value)
{
    const auto v = static_cast<uint32_t>(value);
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The pass's two records, kept off the stack (each holds its file's chunk),
// and its scratch files.
struct Work {
    PackedFile input;
    PackedFile output;
    std::string copy;  // the scratch copy of a source that is not a regular file
    ~Work()
    {
        platform::removeScratchFile(copy);
    }
};

// Clean-up on the way out: whatever is still open is let go (a destination
// not yet put in place is dropped) and the intermediate file is removed.
void abandon(PackedFile& input, PackedFile& output, const std::string& scratch)
{
    abandonPacked(input);
    abandonPacked(output);
    platform::removeScratchFile(scratch);
    platform::takeIoStatus();
}

// Copies the stream open in input (its first block already read) into a new
// scratch file, up to one byte more than the largest source, so that it can
// be read as often as packing reads its source. Returns the scratch name;
// input and output are let go. Failure: lastError as creating, writing or
// reading set it.
std::string copyStream(PackedFile& input, PackedFile& output)
{
    std::string name = platform::createScratchFile(scratchDirectory(), "_SRC", ".$$$");
    if (name.empty()) {
        lastError =
            platform::takeIoStatus() == platform::STATUS_FILE_NOT_FOUND ? ERR_OPEN : ERR_OTHER;
        abandonPacked(input);
        return name;
    }
    assignPacked(output, name);
    openWrite(output);
    int64_t copied = 0;
    std::size_t n = input.bufferFill;
    while (lastError == ERR_NONE && n > 0 && copied <= MAX_SOURCE_SIZE) {
        std::size_t written = 0;
        platform::writeBlock(output.handle, input.buffer, n, &written);
        if (!checkWriterWrite(output, written, n))
            break;
        copied += static_cast<int64_t>(n);
        n = platform::readBlock(input.handle, input.buffer, BLOCK_SIZE);
    }
    if (lastError == ERR_NONE)
        closePacked(input);  // a failed read shows here
    if (lastError == ERR_NONE) {
        platform::closeFile(output.handle);
        checkWriterClose(output);
    }
    abandonPacked(input);
    abandonPacked(output);
    platform::takeIoStatus();
    return name;
}

}  // namespace

void compressFile(std::string_view sourceName, std::string_view destinationName, bool verbose,
                  PackedSizes* sizes)
{
    const std::unique_ptr<Work> work(new (std::nothrow) Work);
    if (!work) {
        lastError = ERR_OTHER;
        return;
    }
    PackedFile& input = work->input;
    PackedFile& output = work->output;

    // The source: it must open, be unpacked, non-empty and within the format.
    assignPacked(input, sourceName);
    openRead(input);
    if (lastError == ERR_NONE && input.handle.stream && !input.isPacked &&
        originalSize(input) != 0) {
        // Read as often as packing needs it, from a copy: judged as a file
        // holding the same bytes is judged.
        work->copy = copyStream(input, output);
        if (lastError != ERR_NONE)
            return;
        sourceName = work->copy;
        assignPacked(input, sourceName);
        openRead(input);
    }
    if (lastError == ERR_DAMAGED && input.isPacked)
        lastError = ERR_ALREADY_PACKED;  // recognised as packed, damaged or not
    const int64_t sourceSize = originalSize(input);
    const int64_t sourceBytes = input.physicalSize;
    const bool sourcePacked = input.isPacked;
    if (lastError == ERR_NONE)
        closePacked(input);
    if (lastError != ERR_NONE) {
        abandonPacked(input);
        return;
    }
    if (sourcePacked) {
        lastError = ERR_ALREADY_PACKED;
        return;
    }
    if (sourceSize == 0) {
        lastError = ERR_EMPTY_SOURCE;
        return;
    }
    if (sourceBytes > MAX_SOURCE_SIZE) {
        lastError = ERR_TOO_LARGE;
        return;
    }

    // A fresh, unpredictable name; the file itself is created exclusively
    // when the run-length pass opens it.
    const std::string scratch = platform::reserveScratchName(scratchDirectory(), "_RLE", ".$$$");
    // The run-length pass also counts the bytes it writes: the counting
    // reading below then has the counts without a second trip over the file.
    int32_t intermediateCounts[256] = {};
    runLengthPass(sourceName, scratch, input, output, verbose, intermediateCounts);
    if (lastError == ERR_NONE && input.physicalSize != sourceBytes)
        lastError = ERR_OTHER;  // the source changed between the two readings
    if (lastError != ERR_NONE) {
        abandon(input, output, scratch);
        return;
    }

    if (verbose) {
        platform::writeLine("Starting Huffman compression...");
        writeSizeLine(SIZE_BEFORE, originalSize(output));
    }

    // Count the byte values of the intermediate file.
    assignPacked(input, scratch);
    openReadPlain(input);
    if (lastError != ERR_NONE) {
        abandon(input, output, scratch);
        return;
    }
    int32_t counts[256] = {};
    if (useFastPaths) {
        std::memcpy(counts, intermediateCounts, sizeof counts);
    } else {
        for (int64_t n = originalSize(input); n > 0; --n) {
            uint8_t b = 0;
            readByte(input, b);
            ++counts[b];
        }
    }
    closePacked(input);

    assignPacked(input, scratch);
    openReadPlain(input);
    if (lastError != ERR_NONE) {
        abandon(input, output, scratch);
        return;
    }
    assignPacked(output, destinationName);
    openWrite(output);
    if (lastError != ERR_NONE) {
        abandon(input, output, scratch);
        return;
    }

    int32_t dataCounts[256];
    std::memcpy(dataCounts, counts, sizeof counts);
    int present = 0;
    for (const int32_t c : counts)
        present += c != 0 ? 1 : 0;
    if (present == 1) {  // a dummy value keeps the tree at two leaves
        if (counts[0] == 0)
            counts[0] = 1;
        else
            counts[1] += 1;
    }
    buildTree(counts, output);
    const CodeEntry emptyCode{};
    for (CodeEntry& entry : output.codeTable)
        entry = emptyCode;
    assignCodes(output.treeRoot, emptyCode, output);
    const uint8_t maxSym = highestSymbol(counts);

    // The exact bit count, known before any bit is written; one past 31 bits
    // cannot be stored: refuse before writing.
    const int64_t bitCount = memberBits(dataCounts, output.codeTable, maxSym);
    if (bitCount > MAX_TOTAL_BITS) {
        lastError = ERR_TOO_LARGE;
        abandon(input, output, scratch);
        return;
    }

    // The header with its final fields, so that the file is written front to
    // back (a pipe receives exactly the packed file).
    output.originalSize = sourceSize;
    uint8_t fields[8];
    putLittleEndian32(fields, sourceSize);
    putLittleEndian32(fields + 4, bitCount);
    for (const uint8_t b : FileMagic)
        writeBits(output, b, 8);
    for (const uint8_t b : fields)
        writeBits(output, b, 8);
    writeTreeDescription(output, maxSym);

    FastCodes fastCodes;
    prepareFastCodes(output.codeTable, fastCodes);
    // Updates nobody can see are left out; what is written stays the same.
    const bool progress = verbose && platform::progressShown();
    while (!atFileEnd(input)) {
        std::size_t k = plainBytesAvailable(input);
        if (k == 0) {  // one byte, as it comes
            uint8_t b = 0;
            readSymbol(input, b);
            writeCodes(output, &b, 1, fastCodes);
        } else {
            // A stretch of the buffer, ending where the progress line is due.
            if (progress)
                k = std::min<std::size_t>(k,
                                          1024 - static_cast<std::size_t>(output.byteCount & 1023));
            writeCodes(output, input.buffer + input.bufferIndex, k, fastCodes);
            consumePlainBytes(input, k);
        }
        if (progress && progressDue(output.byteCount))
            showProgress(input.byteCount, output.totalBits / 8);
    }
    if (lastError == ERR_NONE && output.totalBits != bitCount)
        lastError = ERR_OTHER;  // the intermediate file did not hold what was counted
    if (lastError != ERR_NONE) {
        abandon(input, output, scratch);
        return;
    }

    // The last block.
    if (output.bitsLeft != 8)
        writeBits(output, 0, output.bitsLeft);
    const std::size_t asked = output.bufferIndex;
    std::size_t written = 0;
    platform::writeBlock(output.handle, output.buffer, asked, &written);
    if (!checkWriterWrite(output, written, asked)) {
        abandon(input, output, scratch);
        return;
    }
    closePacked(input);
    if (verbose)
        writeSizeLine(SIZE_AFTERWARDS, output.totalBits / 8);

    // Put the new file in place only when every byte of it was written.
    if (lastError == ERR_NONE) {
        platform::closeFile(output.handle);
        checkWriterClose(output);
    }
    if (lastError == ERR_NONE && sizes != nullptr) {
        sizes->original = sourceSize;
        sizes->packed = (bitCount + 7) / 8;
    }
    abandon(input, output, scratch);
}

}  // namespace qzf
