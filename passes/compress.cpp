// passes/compress.cpp
// The compression pass: run-length pass into a scratch file with its byte
// counts, the codec's code construction, then header (its size fields known
// from the counts), tree description, payload and fill, put together by the
// codec's bit writer and written front to back. A source that is not a
// regular file is first copied into a scratch file of its own.

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "codec/bit_writer.h"
#include "codec/huffman_code.h"
#include "passes/passes.h"
#include "passes/progress.h"
#include "platform/scratch.h"
#include "platform/system.h"

namespace qzf {

namespace {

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

// Room for what the bit writer completes from one stretch of the input (a
// block's bytes at the longest code) or from the whole tree description.
constexpr std::size_t STAGE_SIZE = 4096;
static_assert(codec::encodeBound(BLOCK_SIZE, codec::MAX_CODE_LENGTH) <= STAGE_SIZE);
static_assert((256 * 2 * (codec::MAX_CODE_LENGTH + 1) + 2) / 8 + 16 <= STAGE_SIZE);

// The pass's failure state and two records, kept off the stack (each holds
// its file's chunk), the code, the bit writer's output, and its scratch files.
struct Work {
    RunContext run;
    PackedFile input{run};
    PackedFile output{run};
    codec::HuffmanCode code;
    uint8_t stage[STAGE_SIZE];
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
    input.run->io.take();
}

// Copies the stream open in input (its first block already read) into a new
// scratch file, up to one byte more than the largest source, so that it can
// be read as often as packing reads its source. Returns the scratch name;
// input and output are let go. Failure: the code creating, writing or
// reading set.
std::string copyStream(PackedFile& input, PackedFile& output)
{
    RunContext& run = *input.run;
    std::string name = platform::createScratchFile(scratchDirectory(), "_SRC", ".$$$", run.io);
    if (name.empty()) {
        if (takeStatus(run, IoStep::Create))
            run.error = ERR_OTHER;  // no status to tell why: a failure all the same
        abandonPacked(input);
        return name;
    }
    assignPacked(output, name);
    openWrite(output);
    int64_t copied = 0;
    std::size_t n = input.bufferFill;
    while (run.error == ERR_NONE && n > 0 && copied <= MAX_SOURCE_SIZE) {
        std::size_t written = 0;
        platform::writeBlock(output.handle, input.buffer, n, &written);
        if (n < BLOCK_SIZE)
            platform::flushFile(output.handle);  // a stream's last block
        if (!checkWriterWrite(output, written, n))
            break;
        copied += static_cast<int64_t>(n);
        n = platform::readBlock(input.handle, input.buffer, BLOCK_SIZE);
    }
    if (run.error == ERR_NONE)
        closePacked(input);  // a failed read shows here
    if (run.error == ERR_NONE) {
        platform::closeFile(output.handle);
        checkWriterClose(output);
    }
    abandonPacked(input);
    abandonPacked(output);
    run.io.take();
    return name;
}

void compress(Work* work, std::string_view sourceName, std::string_view destinationName,
              bool verbose, PackedSizes* sizes)
{
    uint8_t& error = work->run.error;
    PackedFile& input = work->input;
    PackedFile& output = work->output;

    // The source: it must open, be unpacked, non-empty and within the format.
    assignPacked(input, sourceName);
    openRead(input);
    if (error == ERR_NONE && input.handle.stream && !input.isPacked && originalSize(input) != 0) {
        // Read as often as packing needs it, from a copy: judged as a file
        // holding the same bytes is judged.
        work->copy = copyStream(input, output);
        if (error != ERR_NONE)
            return;
        sourceName = work->copy;
        assignPacked(input, sourceName);
        openRead(input);
    }
    if (error == ERR_DAMAGED && input.isPacked)
        error = ERR_ALREADY_PACKED;  // recognised as packed, damaged or not
    const int64_t sourceSize = originalSize(input);
    const int64_t sourceBytes = input.physicalSize;
    const bool sourcePacked = input.isPacked;
    if (error == ERR_NONE)
        closePacked(input);
    if (error != ERR_NONE) {
        abandonPacked(input);
        return;
    }
    if (sourcePacked) {
        error = ERR_ALREADY_PACKED;
        return;
    }
    if (sourceSize == 0) {
        error = ERR_EMPTY_SOURCE;
        return;
    }
    if (sourceBytes > MAX_SOURCE_SIZE) {
        error = ERR_TOO_LARGE;
        return;
    }

    // A fresh, unpredictable name; the file itself is created exclusively
    // when the run-length pass opens it.
    const std::string scratch = platform::reserveScratchName(scratchDirectory(), "_RLE", ".$$$");
    // The run-length pass also counts the bytes it writes: the code is
    // made from those counts without a second trip over the file.
    uint64_t counts[256] = {};
    runLengthPass(sourceName, scratch, input, output, verbose, counts);
    if (error == ERR_NONE && input.physicalSize != sourceBytes)
        error = ERR_OTHER;  // the source changed between the two readings
    if (error != ERR_NONE) {
        abandon(input, output, scratch);
        return;
    }

    if (verbose) {
        platform::writeLine("Starting Huffman compression...");
        writeSizeLine(SIZE_BEFORE, originalSize(output));
    }

    // The intermediate file must open as the run-length pass left it.
    assignPacked(input, scratch);
    openReadPlain(input);
    if (error != ERR_NONE) {
        abandon(input, output, scratch);
        return;
    }
    closePacked(input);

    assignPacked(input, scratch);
    openReadPlain(input);
    if (error != ERR_NONE) {
        abandon(input, output, scratch);
        return;
    }
    assignPacked(output, destinationName);
    openWrite(output);
    if (error != ERR_NONE) {
        abandon(input, output, scratch);
        return;
    }

    // The exact bit count, known before any bit is written; one past 31 bits
    // cannot be stored: refuse before writing.
    codec::HuffmanCode& code = work->code;
    const bool coded = codec::buildCode(counts, code);
    const int64_t bitCount = coded ? codec::memberBits(counts, code) : MAX_TOTAL_BITS + 1;
    if (bitCount > MAX_TOTAL_BITS) {
        error = ERR_TOO_LARGE;
        abandon(input, output, scratch);
        return;
    }

    // The header with its final fields, so that the file is written front to
    // back (a pipe receives exactly the packed file), then the description.
    // The writer keeps the bits of an unfinished byte; whole bytes go to the
    // record as they complete, so output.totalBits / 8 is the packed bytes
    // so far.
    output.originalSize = sourceSize;
    uint8_t* const stage = work->stage;
    codec::writeHeader(static_cast<int32_t>(sourceSize), static_cast<int32_t>(bitCount), stage);
    writeBytes(output, stage, HEADER_SIZE);
    codec::BitWriter writer;
    writeBytes(output, stage, codec::writeDescription(code, writer, stage));

    // Updates nobody can see are left out; what is written stays the same.
    const bool progress = verbose && platform::progressShown();
    int64_t encoded = 0;  // bytes of the intermediate file coded so far
    while (!atFileEnd(input)) {
        std::size_t k = plainBytesAvailable(input);
        if (k == 0) {  // one byte, as it comes
            uint8_t b = 0;
            readByte(input, b);
            writeBytes(output, stage, writer.encode(code, &b, 1, stage));
            ++encoded;
        } else {
            // A stretch of the buffer, ending where the progress line is due.
            if (progress)
                k = std::min<std::size_t>(k, 1024 - static_cast<std::size_t>(encoded & 1023));
            writeBytes(output, stage,
                       writer.encode(code, input.buffer + input.bufferIndex, k, stage));
            consumePlainBytes(input, k);
            encoded += static_cast<int64_t>(k);
        }
        if (progress && progressDue(encoded))
            showProgress(input.byteCount, output.totalBits / 8);
    }
    if (error == ERR_NONE && codec::HEADER_BITS + writer.bits() != bitCount)
        error = ERR_OTHER;  // the intermediate file did not hold what was counted
    if (error != ERR_NONE) {
        abandon(input, output, scratch);
        return;
    }

    // The fill, and the last block.
    writeBytes(output, stage, writer.flush(stage));
    if (!flushWriter(output)) {
        abandon(input, output, scratch);
        return;
    }
    closePacked(input);
    if (verbose)
        writeSizeLine(SIZE_AFTERWARDS, output.totalBits / 8);

    // Put the new file in place only when every byte of it was written.
    if (error == ERR_NONE) {
        platform::closeFile(output.handle);
        checkWriterClose(output);
    }
    if (error == ERR_NONE && sizes != nullptr) {
        sizes->original = sourceSize;
        sizes->packed = (bitCount + 7) / 8;
    }
    abandon(input, output, scratch);
}

}  // namespace

uint8_t compressFile(std::string_view sourceName, std::string_view destinationName, bool verbose,
                     PackedSizes* sizes)
{
    const std::unique_ptr<Work> work(new (std::nothrow) Work);
    if (!work)
        return ERR_OTHER;
    compress(work.get(), sourceName, destinationName, verbose, sizes);
    return work->run.error;
}

}  // namespace qzf
