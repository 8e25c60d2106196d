// passes/run_length.cpp
// The run-length pass: the source's runs of equal bytes, written in the
// escape grammar to the intermediate file by the codec's run-length
// encoder, a stretch of the source's buffer at a time.

#include <algorithm>
#include <memory>
#include <new>

#include "codec/run_length.h"
#include "passes/passes.h"
#include "passes/progress.h"

namespace qzf {

namespace {

// The encoder and what it writes for one stretch, kept off the stack.
struct RunLengthWork {
    codec::RunLengthEncoder encoder;
    uint8_t out[codec::runLengthBound(BLOCK_SIZE)];
};

}  // namespace

void runLengthPass(std::string_view sourceName, std::string_view destinationName,
                   PackedFile& source, PackedFile& destination, bool verbose, uint64_t* counts)
{
    uint8_t& error = source.run->error;  // the run of both records
    if (verbose)
        platform::writeLine("Starting RLE compression...");
    assignPacked(source, sourceName);
    openRead(source);
    if (error != ERR_NONE)
        return;
    if (verbose)
        writeSizeLine(SIZE_BEFORE, originalSize(source));
    if (originalSize(source) == 0) {
        closePacked(source);
        error = ERR_EMPTY_SOURCE;
        return;
    }
    const std::unique_ptr<RunLengthWork> work(new (std::nothrow) RunLengthWork);
    if (!work) {
        closePacked(source);
        error = ERR_OTHER;
        return;
    }
    assignPacked(destination, destinationName);
    openWrite(destination);
    if (error != ERR_NONE) {
        closePacked(source);
        return;
    }

    // Updates nobody can see are left out; what is written stays the same.
    const bool progress = verbose && platform::progressShown();
    codec::RunLengthEncoder& encoder = work->encoder;
    uint8_t* const out = work->out;
    while (!atFileEnd(source)) {
        std::size_t k = plainBytesAvailable(source);
        if (k == 0) {  // one byte, as it comes
            uint8_t next = 0;
            readByte(source, next);
            writeBytes(destination, out, encoder.encode(&next, 1, out));
        } else {
            // A stretch of the buffer, ending where the progress line is due.
            if (progress)
                k = std::min<std::size_t>(k,
                                          1024 - static_cast<std::size_t>(source.byteCount & 1023));
            writeBytes(destination, out,
                       encoder.encode(source.buffer + source.bufferIndex, k, out));
            consumePlainBytes(source, k);
        }
        if (progress && progressDue(source.byteCount))
            showProgress(source.byteCount);
    }
    writeBytes(destination, out, encoder.finish(out));
    if (counts != nullptr)
        encoder.counts(counts);
    closePacked(source);
    closePacked(destination);
    if (error != ERR_NONE)
        abandonPacked(destination);  // a failed writer is let go before the reopen

    // The size report reads the intermediate file back as the raw stream it is.
    assignPacked(destination, destinationName);
    openReadPlain(destination);
    if (verbose)
        writeSizeLine(SIZE_AFTERWARDS, originalSize(destination));
    closePacked(destination);
}

}  // namespace qzf
