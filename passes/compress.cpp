// passes/compress.cpp
// The compression pass: run-length pass into a scratch file with its byte
// counts, the codec's code construction, then header (its size fields known
// from the counts), tree description, payload and fill, put together by the
// codec's bit writer and written front to back. A source one member cannot
// hold becomes several members, cut where codec::pack cuts it, each made
// the same way from its own stretch. A source that is not a regular file is
// first copied into a scratch file of its own.

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "codec/bit_writer.h"
#include "codec/buffer.h"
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

// The pass's failure state and three records, kept off the stack (each holds
// its file's chunk), the code, the bit writer's output, and its scratch files.
struct Work {
    RunContext run;
    PackedFile input{run};         // the source
    PackedFile intermediate{run};  // the run-length stream, written, then read
    PackedFile output{run};        // the destination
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
void abandon(Work* work, const std::string& scratch)
{
    abandonPacked(work->input);
    abandonPacked(work->intermediate);
    abandonPacked(work->output);
    platform::removeScratchFile(scratch);
    work->run.io.take();
}

// Copies the stream open in input (its first block already read) into a new
// scratch file, to its end, so that it can be read as often and from where
// packing reads its source. Returns the scratch name;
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
    std::size_t n = input.bufferFill;
    while (run.error == ERR_NONE && n > 0) {
        std::size_t written = 0;
        platform::writeBlock(output.handle, input.buffer, n, &written);
        if (n < BLOCK_SIZE)
            platform::flushFile(output.handle);  // a stream's last block
        if (!checkWriterWrite(output, written, n))
            break;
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

// Writes one member into the open destination: the header with its final
// fields (so that the file is written front to back and a pipe receives
// exactly the packed file), the description and the payload coded from the
// intermediate file open for reading, all but the fill. The writer keeps
// the bits of an unfinished byte; whole bytes go to the record as they
// complete, so the destination's totalBits / 8 is the packed bytes so far.
// With progress, the progress line after every 1024 bytes of the
// intermediate file. False after a failure.
bool writeMember(Work* work, codec::BitWriter& writer, int64_t original, int64_t bitCount,
                 bool progress)
{
    uint8_t& error = work->run.error;
    PackedFile& input = work->intermediate;
    PackedFile& output = work->output;
    const codec::HuffmanCode& code = work->code;
    uint8_t* const stage = work->stage;
    codec::writeHeader(static_cast<int32_t>(original), static_cast<int32_t>(bitCount), stage);
    writeBytes(output, stage, HEADER_SIZE);
    writeBytes(output, stage, codec::writeDescription(code, writer, stage));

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
    return error == ERR_NONE;
}

// The rest of the packing of a source one member holds, its run-length
// stream in the intermediate file and its code made.
void packOneMember(Work* work, std::string_view destinationName, bool verbose, PackedSizes* sizes,
                   int64_t sourceSize, int64_t bitCount, const std::string& scratch)
{
    uint8_t& error = work->run.error;
    PackedFile& input = work->intermediate;
    PackedFile& output = work->output;

    if (verbose) {
        platform::writeLine("Starting Huffman compression...");
        writeSizeLine(SIZE_BEFORE, originalSize(input));
    }

    // The intermediate file must open as the run-length pass left it.
    assignPacked(input, scratch);
    openReadPlain(input);
    if (error != ERR_NONE) {
        abandon(work, scratch);
        return;
    }
    closePacked(input);

    assignPacked(input, scratch);
    openReadPlain(input);
    if (error != ERR_NONE) {
        abandon(work, scratch);
        return;
    }
    assignPacked(output, destinationName);
    openWrite(output);
    if (error != ERR_NONE) {
        abandon(work, scratch);
        return;
    }

    // The exact bit count, known before any bit is written; one past 31 bits
    // cannot be stored: refuse before writing.
    if (bitCount < 0 || bitCount > MAX_TOTAL_BITS) {
        error = ERR_TOO_LARGE;
        abandon(work, scratch);
        return;
    }

    output.originalSize = sourceSize;
    // Updates nobody can see are left out; what is written stays the same.
    const bool progress = verbose && platform::progressShown();
    codec::BitWriter writer;
    if (!writeMember(work, writer, sourceSize, bitCount, progress)) {
        abandon(work, scratch);
        return;
    }

    // The fill, and the last block.
    uint8_t* const stage = work->stage;
    writeBytes(output, stage, writer.flush(stage));
    if (!flushWriter(output)) {
        abandon(work, scratch);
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
    abandon(work, scratch);
}

void compress(Work* work, std::string_view sourceName, std::string_view destinationName,
              bool verbose, PackedSizes* sizes, const codec::MemberLimits& limits)
{
    uint8_t& error = work->run.error;
    PackedFile& input = work->input;
    PackedFile& intermediate = work->intermediate;
    PackedFile& output = work->output;

    // The source: it must open, be unpacked and non-empty.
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

    // A fresh, unpredictable name; the file itself is created exclusively
    // when the run-length pass opens it.
    const std::string scratch = platform::reserveScratchName(scratchDirectory(), "_RLE", ".$$$");

    // Member after member: the run-length pass over the longest stretch that
    // is left (the code made from the counts the pass takes, without a
    // second trip over the file), repeated over half of it for as long as
    // its member would not fit; then the member from the intermediate file.
    // The intermediate file holds one member's stream at a time.
    codec::HuffmanCode& code = work->code;
    uint64_t counts[256] = {};
    int64_t shown = 0;              // the progress counter shown last
    int64_t done = 0;               // source bytes in complete members
    int64_t intermediateBytes = 0;  // their run-length streams, summed
    while (done < sourceSize) {
        bool passed = false;   // the last pass went over its stretch
        int64_t measured = 0;  // the stretch the last pass went over
        int64_t bitCount = -1;
        const auto measure = [&](int64_t length) -> int64_t {
            RunLengthStretch stretch;
            stretch.offset = done;
            stretch.length = length;
            stretch.announce = verbose && done == 0 && measured == 0;
            stretch.shown = verbose ? &shown : nullptr;
            measured = length;
            passed = runLengthStretch(sourceName, scratch, input, intermediate, stretch, counts);
            if (error == ERR_NONE &&
                (input.physicalSize != sourceBytes || input.byteCount != length))
                error = ERR_OTHER;  // the source changed between the readings
            if (error != ERR_NONE)
                return 0;  // ends the search; the failure is taken below
            bitCount = codec::buildCode(counts, code) ? codec::memberBits(counts, code) : -1;
            return bitCount;
        };
        const int64_t length = codec::memberStretch(sourceSize - done, limits, measure);
        if (error == ERR_NONE && measured != length)
            measure(length);

        if (done == 0 && length == sourceSize) {
            // One member holds the source.
            if (passed)
                reportRunLengthSize(scratch, intermediate, verbose);
            if (error != ERR_NONE) {
                abandon(work, scratch);
                return;
            }
            packOneMember(work, destinationName, verbose, sizes, sourceSize, bitCount, scratch);
            return;
        }
        if (error == ERR_NONE && (bitCount < 0 || bitCount > MAX_TOTAL_BITS))
            error = ERR_TOO_LARGE;  // not even a byte fits: nothing to store
        if (error != ERR_NONE) {
            abandon(work, scratch);
            return;
        }

        // The destination is made when the first member is ready for it.
        if (done == 0) {
            assignPacked(output, destinationName);
            openWrite(output);
            output.originalSize = sourceSize;
        }
        if (error == ERR_NONE) {
            assignPacked(intermediate, scratch);
            openReadPlain(intermediate);
        }
        codec::BitWriter writer;
        if (error == ERR_NONE && writeMember(work, writer, length, bitCount, false))
            writeBytes(output, work->stage, writer.flush(work->stage));  // the fill
        intermediateBytes += intermediate.byteCount;
        if (error == ERR_NONE)
            closePacked(intermediate);
        if (error != ERR_NONE) {
            abandon(work, scratch);
            return;
        }
        done += length;
    }

    // The last block; then the sizes of the whole run, as one member's
    // packing shows them.
    if (!flushWriter(output)) {
        abandon(work, scratch);
        return;
    }
    if (verbose) {
        writeSizeLine(SIZE_AFTERWARDS, intermediateBytes);
        platform::writeLine("Starting Huffman compression...");
        writeSizeLine(SIZE_BEFORE, intermediateBytes);
        writeSizeLine(SIZE_AFTERWARDS, output.totalBits / 8);
    }

    // Put the new file in place only when every byte of it was written.
    platform::closeFile(output.handle);
    checkWriterClose(output);
    if (error == ERR_NONE && sizes != nullptr) {
        sizes->original = sourceSize;
        sizes->packed = output.totalBits / 8;
    }
    abandon(work, scratch);
}

}  // namespace

uint8_t compressFile(std::string_view sourceName, std::string_view destinationName, bool verbose,
                     PackedSizes* sizes)
{
    return compressFile(sourceName, destinationName, verbose, sizes, codec::MemberLimits{});
}

uint8_t compressFile(std::string_view sourceName, std::string_view destinationName, bool verbose,
                     PackedSizes* sizes, const codec::MemberLimits& limits)
{
    const std::unique_ptr<Work> work(new (std::nothrow) Work);
    if (!work)
        return ERR_OTHER;
    compress(work.get(), sourceName, destinationName, verbose, sizes, limits);
    return work->run.error;
}

}  // namespace qzf
