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
#include "passes/batch_reader.h"
#include "passes/passes.h"
#include "passes/progress.h"

namespace qzf {

namespace {

// Source bytes the one-thread pass reads at a time: the platform file's
// chunk, so that the copies stay in the cache.
constexpr std::size_t READ_SIZE = platform::CHUNK_SIZE;

// The encoder, the bytes read and what it writes for them, kept off the stack.
struct RunLengthWork {
    codec::RunLengthEncoder encoder;
    uint8_t in[READ_SIZE];
    uint8_t out[codec::runLengthBound(READ_SIZE)];
};

// Source bytes per thread in one batch of the pass on several threads, and
// per piece of a batch that one thread encodes.
constexpr std::size_t BATCH_PER_THREAD = std::size_t{256} << 10;
constexpr std::size_t PIECE_SIZE = std::size_t{128} << 10;

// Reads the stretch's next batch into in, as the one-thread loop reads it.
std::size_t readBatch(PackedFile& source, uint8_t* in, std::size_t capacity, int64_t length)
{
    return readPlainBulk(source, in,
                         static_cast<std::size_t>(
                             std::min(static_cast<int64_t>(capacity), length - source.byteCount)));
}

bool moreToRead(PackedFile& source, int64_t length)
{
    return source.byteCount < length && !atFileEnd(source);
}

// The run-length pass over the rest of the stretch on the pool's threads: the
// source read in batches with the very calls the one-thread loop makes, each
// batch encoded on all threads and its pieces written in order. While one
// batch is encoded, the next is read (by a reader lent to the pool) and the
// one before is written on the calling thread. The progress line shows,
// after each batch, the last value the loop would have shown in it. False
// when memory ran out (nothing more is then written).
bool encodeInBatches(PackedFile& source, PackedFile& destination, const RunLengthStretch& stretch,
                     uint64_t* counts, bool progress)
{
    codec::TaskPool& pool = *stretch.pool;
    const int threads = pool.threads();
    const std::size_t capacity = BATCH_PER_THREAD * static_cast<std::size_t>(threads);
    codec::MallocBuffer batches[2];
    const std::unique_ptr<codec::RunLengthBatch> coder(new (std::nothrow)
                                                           codec::RunLengthBatch(PIECE_SIZE, 2));
    if (!coder || !batches[0].reserveMore(capacity) || !batches[1].reserveMore(capacity))
        return false;
    const int64_t length = stretch.length;
    const auto readInto = [&](uint8_t* in) {
        BatchRead r;
        r.n = readBatch(source, in, capacity, length);
        r.more = moreToRead(source, length);
        r.through = source.byteCount;
        return r;
    };
    // The writes of a batch's pieces, then its progress.
    int64_t written = -1;  // the stretch's bytes through the batch whose pieces wait, or -1
    const auto writePieces = [&] {
        if (written < 0)
            return;
        for (std::size_t i = 0; i < coder->pieceCount(); ++i) {
            const codec::ByteSpan piece = coder->piece(i);
            writeBytes(destination, piece.data, piece.size);
        }
        const int64_t at = (stretch.offset + written) & ~int64_t{1023};
        if (progress && at > *stretch.shown) {
            showProgress(at);
            *stretch.shown = at;
        }
        written = -1;
    };

    bool more = moreToRead(source, length);
    if (more && source.isPacked) {
        // Decoded as it is read (the file changed into a packed one): one
        // step at a time, as the reader then looks at the run's failure code.
        while (more) {
            const BatchRead r = readInto(batches[0].data());
            more = r.more;
            if (!coder->encode(pool, batches[0].data(), r.n, !more))
                return false;
            written = r.through;
            writePieces();
        }
        more = false;
    }
    if (more) {
        BatchReader reader(source);
        BatchRead current = readInto(batches[0].data());
        reader.hold();
        reader.deliver();  // nothing was written before it
        BatchRead next;
        for (int j = 0;; j ^= 1) {
            if (!coder->prepare(batches[j].data(), current.n, !current.more, threads)) {
                writePieces();
                reader.deliver();
                return false;
            }
            const std::size_t reads = current.more ? 1 : 0;
            uint8_t* const following = batches[j ^ 1].data();
            auto task = [&](std::size_t t) {
                if (t < reads)
                    next = readInto(following);
                else
                    coder->encodePiece(t - reads);
                return true;
            };
            pool.begin(reads + coder->preparedPieces(), task);
            writePieces();  // the batch before
            pool.finish();
            reader.deliver();  // the reads of this batch come after the writes before it
            reader.hold();     // those of the next, after this batch's writes
            coder->complete();
            written = current.through;
            if (reads == 0)
                break;
            current = next;
        }
        writePieces();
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
    uint8_t* const in = work->in;
    uint8_t* const out = work->out;
    const int64_t length = stretch.length;
    while (source.byteCount < length && !atFileEnd(source)) {
        const int64_t from = stretch.offset + source.byteCount;  // the first byte read now
        const std::size_t n = readPlainBulk(
            source, in,
            static_cast<std::size_t>(std::min<int64_t>(READ_SIZE, length - source.byteCount)));
        if (!progress) {
            writeBytes(destination, out, encoder.encode(in, n, out));
            continue;
        }
        // Encoded in stretches that end where the progress line is due.
        for (std::size_t i = 0; i < n;) {
            const int64_t at = from + static_cast<int64_t>(i);
            const std::size_t k =
                std::min<std::size_t>(n - i, 1024 - static_cast<std::size_t>(at & 1023));
            writeBytes(destination, out, encoder.encode(in + i, k, out));
            i += k;
            const int64_t next = from + static_cast<int64_t>(i);
            if (progressDue(next) && next > *stretch.shown) {
                showProgress(next);
                *stretch.shown = next;
            }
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
