// passes/run_length.cpp
// The run-length pass: the source's runs of equal bytes, written in the
// escape grammar to the intermediate file by the codec's run-length
// encoder, a stretch of the source's buffer at a time; over the whole
// source or over one member's stretch of it.

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "codec/parallel_pack.h"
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

// Source bytes per thread in one batch of the pass on several threads.
constexpr std::size_t BATCH_PER_THREAD = std::size_t{512} << 10;

// The run-length pass over the rest of the stretch on the pool's threads: the
// source read into a batch with the very calls the one-thread loop makes,
// the batch encoded on all threads, its pieces written in order. The
// progress line shows, after each batch, the last value the loop would have
// shown in it. False when memory ran out (nothing more is then written).
bool encodeInBatches(PackedFile& source, PackedFile& destination, const RunLengthStretch& stretch,
                     uint64_t* counts, bool progress)
{
    codec::TaskPool& pool = *stretch.pool;
    const std::size_t capacity = BATCH_PER_THREAD * static_cast<std::size_t>(pool.threads());
    codec::MallocBuffer batch;
    const std::unique_ptr<codec::RunLengthBatch> coder(new (std::nothrow) codec::RunLengthBatch);
    if (!coder || !batch.reserveMore(capacity))
        return false;
    uint8_t* const in = batch.data();
    const int64_t length = stretch.length;
    bool more = source.byteCount < length && !atFileEnd(source);
    while (more) {
        std::size_t n = 0;
        while (more && n < capacity) {
            std::size_t k = plainBytesAvailable(source);
            if (k == 0) {  // one byte, as it comes
                readByte(source, in[n++]);
            } else {
                const int64_t left = length - source.byteCount;
                if (left < static_cast<int64_t>(k))
                    k = static_cast<std::size_t>(left);
                k = std::min(k, capacity - n);
                std::memcpy(in + n, source.buffer + source.bufferIndex, k);
                consumePlainBytes(source, k);
                n += k;
            }
            more = source.byteCount < length && !atFileEnd(source);
        }
        if (!coder->encode(pool, in, n, !more))
            return false;
        for (std::size_t i = 0; i < coder->pieceCount(); ++i) {
            const codec::ByteSpan piece = coder->piece(i);
            writeBytes(destination, piece.data, piece.size);
        }
        const int64_t at = (stretch.offset + source.byteCount) & ~int64_t{1023};
        if (progress && at > *stretch.shown) {
            showProgress(at);
            *stretch.shown = at;
        }
    }
    if (counts != nullptr)
        coder->counts(counts);
    return true;
}

}  // namespace

bool runLengthStretch(std::string_view sourceName, std::string_view destinationName,
                      PackedFile& source, PackedFile& destination, const RunLengthStretch& stretch,
                      uint64_t* counts)
{
    uint8_t& error = source.run->error;  // the run of both records
    if (stretch.announce)
        platform::writeLine("Starting RLE compression...");
    assignPacked(source, sourceName);
    if (stretch.offset == 0) {
        openRead(source);
    } else {
        // The source's bytes from the offset on, as plain data of their own.
        openReadPlain(source);
        if (error == ERR_NONE) {
            platform::seekFile(source.handle, stretch.offset);
            loadHeader(source);
        }
    }
    if (error != ERR_NONE)
        return false;
    if (stretch.announce)
        writeSizeLine(SIZE_BEFORE, originalSize(source));
    if (originalSize(source) == 0) {
        closePacked(source);
        error = ERR_EMPTY_SOURCE;
        return false;
    }
    const std::unique_ptr<RunLengthWork> work(new (std::nothrow) RunLengthWork);
    if (!work) {
        closePacked(source);
        error = ERR_OTHER;
        return false;
    }
    assignPacked(destination, destinationName);
    openWrite(destination);
    if (error != ERR_NONE) {
        closePacked(source);
        return false;
    }

    // Updates nobody can see are left out; what is written stays the same.
    // The counter is the offset of the next source byte: due at each
    // multiple of 1024, and never shown below what was shown before.
    const bool progress = stretch.shown != nullptr && platform::progressShown();
    if (stretch.pool != nullptr) {
        if (!encodeInBatches(source, destination, stretch, counts, progress) && error == ERR_NONE)
            error = ERR_OTHER;
        closePacked(source);
        closePacked(destination);
        if (error != ERR_NONE)
            abandonPacked(destination);
        return true;
    }
    codec::RunLengthEncoder& encoder = work->encoder;
    uint8_t* const out = work->out;
    const int64_t length = stretch.length;
    while (source.byteCount < length && !atFileEnd(source)) {
        std::size_t k = plainBytesAvailable(source);
        if (k == 0) {  // one byte, as it comes
            uint8_t next = 0;
            readByte(source, next);
            writeBytes(destination, out, encoder.encode(&next, 1, out));
        } else {
            // A stretch of the buffer, ending where the progress line is due
            // and at the stretch's end.
            const int64_t left = length - source.byteCount;
            if (left < static_cast<int64_t>(k))
                k = static_cast<std::size_t>(left);
            if (progress)
                k = std::min<std::size_t>(
                    k, 1024 - static_cast<std::size_t>((stretch.offset + source.byteCount) & 1023));
            writeBytes(destination, out,
                       encoder.encode(source.buffer + source.bufferIndex, k, out));
            consumePlainBytes(source, k);
        }
        const int64_t at = stretch.offset + source.byteCount;
        if (progress && progressDue(at) && at > *stretch.shown) {
            showProgress(at);
            *stretch.shown = at;
        }
    }
    writeBytes(destination, out, encoder.finish(out));
    if (counts != nullptr)
        encoder.counts(counts);
    closePacked(source);
    closePacked(destination);
    if (error != ERR_NONE)
        abandonPacked(destination);  // a failed writer is let go before the reopen
    return true;
}

void reportRunLengthSize(std::string_view destinationName, PackedFile& destination, bool verbose)
{
    // The size report reads the intermediate file back as the raw stream it is.
    assignPacked(destination, destinationName);
    openReadPlain(destination);
    if (verbose)
        writeSizeLine(SIZE_AFTERWARDS, originalSize(destination));
    closePacked(destination);
}

void runLengthPass(std::string_view sourceName, std::string_view destinationName,
                   PackedFile& source, PackedFile& destination, bool verbose, uint64_t* counts)
{
    int64_t shown = 0;
    RunLengthStretch whole;
    whole.announce = verbose;
    whole.shown = verbose ? &shown : nullptr;
    if (runLengthStretch(sourceName, destinationName, source, destination, whole, counts))
        reportRunLengthSize(destinationName, destination, verbose);
}

}  // namespace qzf
