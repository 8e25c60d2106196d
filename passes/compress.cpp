// passes/compress.cpp
// The compression pass: run-length pass into a scratch file with its byte
// counts, the codec's code construction, then header (its size fields known
// from the counts), tree description, payload and fill, put together by the
// codec's bit writer and written front to back. A source one member cannot
// hold becomes several members, cut where codec::pack cuts it, each made
// the same way from its own stretch. A source that is not a regular file is
// first copied into a scratch file of its own.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "codec/bit_writer.h"
#include "codec/buffer.h"
#include "codec/huffman_code.h"
#include "codec/member_cut.h"
#include "codec/parallel_pack.h"
#include "codec/task_pool.h"
#include "passes/batch_reader.h"
#include "passes/passes.h"
#include "passes/progress.h"
#include "platform/scratch.h"

namespace qzf {

namespace {

// Intermediate bytes the one-thread coding reads at a time (the platform
// file's chunk), and codes in stretches of at most CODE_STRETCH.
constexpr std::size_t READ_SIZE = platform::CHUNK_SIZE;
constexpr std::size_t CODE_STRETCH = 4096;

// Room for what the bit writer completes from one stretch of the input (at
// the longest code) or from the header and the whole tree description.
constexpr std::size_t STAGE_SIZE = 32768;
static_assert(codec::encodeBound(CODE_STRETCH, codec::MAX_CODE_LENGTH) <= STAGE_SIZE);
static_assert(codec::MEMBER_HEAD_BOUND <= STAGE_SIZE);

// The pass's failure state and three records, kept off the stack (each holds
// its file's chunk), the code, the bit writer's output, and its scratch files.
struct PackWork {
    RunContext run;
    PackedFile input{run};         // the source
    PackedFile intermediate{run};  // the run-length stream, written, then read
    PackedFile output{run};        // the destination
    codec::HuffmanCode code;
    uint8_t in[READ_SIZE];  // the one-thread coding's bytes of the intermediate file
    uint8_t stage[STAGE_SIZE];
    std::string copy;  // the scratch copy of a source that is not a regular file
    // What the destination takes from the source (nothing from a stream).
    platform::FileMetadata source;
    // The threads of a packing on more than one, else none.
    std::unique_ptr<codec::TaskPool> pool;
    ~PackWork()
    {
        platform::removeScratchFile(copy);
    }
};

// Clean-up on the way out: whatever is still open is let go (a destination
// not yet put in place is dropped) and the intermediate file is removed.
void abandon(PackWork* work, const std::string& scratch)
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
    std::string name =
        platform::createScratchFile(platform::scratchDirectoryText(), "_SRC", ".$$$", run.io);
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

// Intermediate bytes per thread in one batch of the coding on several threads.
constexpr std::size_t CODE_BATCH_PER_THREAD = std::size_t{512} << 10;
// The progress step, and the span whose bits are counted as one.
constexpr std::size_t PROGRESS_STEP = 1024;
// The most bits one call of the batch coder completes, bounding its output.
constexpr int64_t CODE_CALL_BITS = int64_t{32} << 20;
// Spans of PROGRESS_STEP bytes one task of the coder takes.
constexpr std::size_t SPANS_PER_PIECE = 64;

// What a byte without a code counts in spanBits: more than the bits of any
// span (at most PROGRESS_STEP bytes of the longest code), so that a span
// holding one stands out, and little enough that a span of them fits 32 bits.
constexpr uint32_t UNCODED_BITS = uint32_t{1} << 20;
static_assert(PROGRESS_STEP * codec::MAX_CODE_LENGTH < UNCODED_BITS);
static_assert(uint64_t{PROGRESS_STEP} * UNCODED_BITS < (uint64_t{1} << 32));

// The bits of the codes of in[0..n), n <= PROGRESS_STEP, each byte without
// a code counted as UNCODED_BITS (the coder needs a code for every byte).
uint32_t spanBits(const uint32_t (&bits)[256], const uint8_t* in, std::size_t n)
{
    uint32_t a = 0;
    uint32_t b = 0;
    uint32_t c = 0;
    uint32_t d = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        a += bits[in[i]];
        b += bits[in[i + 1]];
        c += bits[in[i + 2]];
        d += bits[in[i + 3]];
    }
    for (; i < n; ++i)
        a += bits[in[i]];
    return a + b + c + d;
}

// A batch of n bytes of the intermediate file cut into spans: the first up
// to where the progress line is next due (first bytes), then steps of
// PROGRESS_STEP, the last one possibly shorter.
struct SpanCut {
    std::size_t n = 0;
    std::size_t first = 0;
    std::size_t count() const
    {
        return 1 + (n - first + PROGRESS_STEP - 1) / PROGRESS_STEP;
    }
    // Where span i begins; count() gives n.
    std::size_t start(std::size_t i) const
    {
        return i == 0 ? 0 : std::min(n, first + (i - 1) * PROGRESS_STEP);
    }
};

// The memory of the coding on several threads, kept from batch to batch:
// two batches of the intermediate file (one coded while the next is read),
// the bits of each span of each, two outputs (one written while the next is
// coded), and the pieces handed to the coder with their bits.
struct CodeBatch {
    codec::MallocBuffer bytes[2];
    codec::NothrowArray<int64_t> spanBits[2];
    codec::MallocBuffer out[2];
    codec::NothrowArray<codec::ByteSpan> pieces;
    codec::NothrowArray<int64_t> pieceBits;
    codec::BatchCoder coder;
};

// Readies the coding of spans [from, to) of the batch in, cut as cut says,
// their bits in bits, from position on, into out. False when memory ran out.
bool prepareSpans(const codec::HuffmanCode& code, CodeBatch& b, const uint8_t* in,
                  const int64_t* bits, const SpanCut& cut, std::size_t from, std::size_t to,
                  const codec::BitPosition& position, codec::MallocBuffer& out)
{
    const std::size_t count = (to - from + SPANS_PER_PIECE - 1) / SPANS_PER_PIECE;
    if (!b.pieces.resize(count) || !b.pieceBits.resize(count))
        return false;
    for (std::size_t p = 0; p < count; ++p) {
        const std::size_t s = from + p * SPANS_PER_PIECE;
        const std::size_t e = std::min(to, s + SPANS_PER_PIECE);
        b.pieces[p] = {in + cut.start(s), cut.start(e) - cut.start(s)};
        int64_t sum = 0;
        for (std::size_t i = s; i < e; ++i)
            sum += bits[i];
        b.pieceBits[p] = sum;
    }
    out.setSize(0);
    return b.coder.prepare(code, b.pieces.data(), b.pieceBits.data(), count, position, out);
}

// The end of writeBatchedPayload: the check of the bit count, and the
// writer given the stream's unfinished byte, for the fill.
bool finishPayload(PackWork* work, codec::BitWriter& writer, int64_t bitCount,
                   const codec::BitPosition& position)
{
    uint8_t& error = work->run.error;
    if (error == ERR_NONE && codec::HEADER_BITS + position.bits != bitCount)
        error = ERR_OTHER;  // the intermediate file did not hold what was counted
    writer = codec::BitWriter();
    const auto r = static_cast<unsigned>(position.bits & 7);
    if (r != 0)
        writer.put(position.partial >> (8 - r), r, work->stage);
    return error == ERR_NONE;
}

// The reading of a batch on one of the pool's threads while others count
// the bits of its spans as its bytes come in. The reader tells how far it
// has come; a counter waits until the bytes of its spans are there, or the
// batch has ended before them.
class BatchArrival {
  public:
    // The reader: the batch holds n bytes now; or, with done, all it will.
    void arrived(std::size_t n, bool done)
    {
        state_.store(uint64_t{n} | (done ? DONE : 0), std::memory_order_release);
        state_.notify_all();
    }
    // A counter: waits until the batch holds `end` bytes or has ended; gives
    // the bytes it holds, and whether it has ended.
    std::size_t awaitBytes(std::size_t end, bool& done) const
    {
        uint64_t s = state_.load(std::memory_order_acquire);
        while ((s & DONE) == 0 && s < end) {
            state_.wait(s, std::memory_order_acquire);
            s = state_.load(std::memory_order_acquire);
        }
        done = (s & DONE) != 0;
        return static_cast<std::size_t>(s & ~DONE);
    }
    void reset()
    {
        state_.store(0, std::memory_order_relaxed);
    }

  private:
    static constexpr uint64_t DONE = uint64_t{1} << 62;  // above any batch's size
    std::atomic<uint64_t> state_{0};                     // the bytes held, and DONE at the end
};

// The payload of writeMember on the pool's threads: the intermediate file
// read in batches with the calls the one-thread loop makes, each batch cut
// into spans that end where the progress line is due, their bits counted on
// all threads, then coded at the running bit offset and the completed bytes
// written in order. While a batch is coded, the next is read (by a reader
// lent to the pool) and its spans counted as it comes in, and what was
// coded before is written on the calling thread. The check of the bit count
// is writeMember's; the writer is left holding the stream's unfinished
// byte, for the fill. The progress line shows, after each batch, what the
// one-thread loop showed last in it.
bool writeBatchedPayload(PackWork* work, codec::BitWriter& writer, int64_t bitCount, bool progress)
{
    uint8_t& error = work->run.error;
    PackedFile& input = work->intermediate;
    PackedFile& output = work->output;
    const codec::HuffmanCode& code = work->code;
    codec::TaskPool& pool = *work->pool;
    const std::size_t capacity = CODE_BATCH_PER_THREAD * static_cast<std::size_t>(pool.threads());
    const std::size_t maxSpans = capacity / PROGRESS_STEP + 2;
    const std::unique_ptr<CodeBatch> b(new (std::nothrow) CodeBatch);
    if (!b || !b->bytes[0].reserveMore(capacity) || !b->bytes[1].reserveMore(capacity) ||
        !b->spanBits[0].resize(maxSpans) || !b->spanBits[1].resize(maxSpans)) {
        if (error == ERR_NONE)
            error = ERR_OTHER;
        return false;
    }
    uint32_t lengths[256];
    for (int v = 0; v < 256; ++v)
        lengths[v] = code.length[v] != 0 ? code.length[v] : UNCODED_BITS;

    // Where the stream stands: the writer's bits after the description, and
    // its partial byte.
    codec::BitPosition position{writer.bits(), 0};
    {
        codec::BitWriter copy = writer;
        uint8_t last[1] = {0};
        if (copy.flush(last) != 0)
            position.partial = last[0];
    }
    const int64_t startBits = writer.bits();
    // The destination's bytes before the stream's first completed byte.
    const int64_t base = output.totalBits / 8 - startBits / 8;

    BatchReader reader(input);
    // The coded bytes that wait to be written, and what comes once they are:
    // for the last ones of a batch, its progress line, and the reports of the
    // next batch's read (which the one-thread loop makes after these writes).
    struct Waiting {
        const codec::MallocBuffer* out = nullptr;
        bool endsBatch = false;
        int64_t shownLeft = -1;  // the progress line's counters, when one is due
        int64_t shownRight = 0;
    } waiting;
    const auto writeWaiting = [&] {
        if (waiting.out == nullptr)
            return;
        writeBytes(output, waiting.out->data(), waiting.out->size());
        if (waiting.endsBatch) {
            if (progress && waiting.shownLeft >= 0)
                showProgress(waiting.shownLeft, waiting.shownRight);
            reader.deliver();
        }
        waiting = Waiting{};
    };
    // A failure ends the coding where the one-thread loop would end it: what
    // was coded before is written, and a read it would not have made yet
    // reports nothing.
    const auto fail = [&] {
        writeWaiting();
        reader.forget();
        if (error == ERR_NONE)
            error = ERR_OTHER;
        return false;
    };

    // Counts spans [from, to) of a batch cut as cut says into bits.
    const auto countSpans = [&](const uint8_t* in, const SpanCut& cut, std::size_t from,
                                std::size_t to, int64_t* bits) {
        for (std::size_t i = from; i < to; ++i)
            bits[i] = spanBits(lengths, in + cut.start(i), cut.start(i + 1) - cut.start(i));
    };
    // The spans of a batch of n bytes of which encoded bytes come first.
    const auto cutOf = [](std::size_t n, int64_t encoded) {
        return SpanCut{
            n, std::min(n, PROGRESS_STEP - static_cast<std::size_t>(encoded % PROGRESS_STEP))};
    };
    // The reading of the next batch, in chunks, telling the counters.
    BatchArrival arrival;
    const auto readInto = [&](uint8_t* in) {
        BatchRead r;
        while (r.n < capacity && !atFileEnd(input)) {
            r.n += readPlainBulk(input, in + r.n, std::min(platform::CHUNK_SIZE, capacity - r.n));
            arrival.arrived(r.n, false);
        }
        r.more = !atFileEnd(input);
        r.through = input.byteCount;
        arrival.arrived(r.n, true);
        return r;
    };

    if (atFileEnd(input)) {
        reader.hold();
        reader.deliver();
        return finishPayload(work, writer, bitCount, position);
    }
    BatchRead current = readInto(b->bytes[0].data());
    reader.hold();
    reader.deliver();     // nothing was written before it
    int64_t encoded = 0;  // bytes of the intermediate file coded so far
    {
        const SpanCut cut = cutOf(current.n, encoded);
        const std::size_t spans = cut.count();
        int64_t* const bits = b->spanBits[0].data();
        const uint8_t* const in = b->bytes[0].data();
        pool.run((spans + SPANS_PER_PIECE - 1) / SPANS_PER_PIECE, [&](std::size_t t) {
            countSpans(in, cut, t * SPANS_PER_PIECE, std::min(spans, (t + 1) * SPANS_PER_PIECE),
                       bits);
            return true;
        });
    }
    BatchRead next;
    int p = 0;  // the output the next call fills
    for (int j = 0;; j ^= 1) {
        const uint8_t* const in = b->bytes[j].data();
        const int64_t* const bits = b->spanBits[j].data();
        const std::size_t n = current.n;
        const SpanCut cut = cutOf(n, encoded);
        const std::size_t spans = cut.count();
        for (std::size_t i = 0; i < spans; ++i) {
            if (bits[i] >= UNCODED_BITS) {
                // The intermediate file holds a byte that was not counted.
                return fail();
            }
        }
        // The next batch, read and counted with the first call: its spans
        // as cut when it is full, each group waiting for its bytes.
        const int64_t encodedNext = encoded + static_cast<int64_t>(n);
        const SpanCut fullNext = cutOf(capacity, encodedNext);
        const std::size_t groupsNext = (fullNext.count() + SPANS_PER_PIECE - 1) / SPANS_PER_PIECE;
        uint8_t* const following = b->bytes[j ^ 1].data();
        int64_t* const bitsNext = b->spanBits[j ^ 1].data();
        const auto countArriving = [&](std::size_t g) {
            const std::size_t from = g * SPANS_PER_PIECE;
            const std::size_t to = std::min(fullNext.count(), from + SPANS_PER_PIECE);
            bool done = false;
            const std::size_t have = arrival.awaitBytes(fullNext.start(to), done);
            const SpanCut c = done ? cutOf(have, encodedNext) : fullNext;
            countSpans(following, c, from, std::min(to, c.count()), bitsNext);
        };
        bool first = current.more;  // the next batch comes with the first call

        // Coded in calls of bounded output, each span's end where the
        // progress line would be due.
        int64_t shownBits = -1;  // the stream's bits at the last due span end
        int64_t shownBytes = 0;
        for (std::size_t from = 0; from < spans;) {
            std::size_t to = from;
            int64_t sum = 0;
            while (to < spans && (to == from || sum + bits[to] <= CODE_CALL_BITS))
                sum += bits[to++];
            if (progress) {
                int64_t at = position.bits;
                for (std::size_t i = from; i < to; ++i) {
                    at += bits[i];
                    const int64_t done = encoded + static_cast<int64_t>(cut.start(i + 1));
                    if (done > 0 && progressDue(done)) {
                        shownBits = at;
                        shownBytes = done;
                    }
                }
            }
            if (!prepareSpans(code, *b, in, bits, cut, from, to, position, b->out[p]))
                return fail();  // out of memory
            // Tasks: the read, the coding of the chunks, the counting of the
            // next batch's spans (after the coding, so that no thread waits
            // for bytes while there is coding to do).
            const std::size_t reads = first ? 1 : 0;
            const std::size_t chunks = b->coder.chunks();
            const std::size_t counts = first ? groupsNext : 0;
            arrival.reset();
            auto task = [&](std::size_t t) {
                if (t < reads)
                    next = readInto(following);
                else if (t < reads + chunks)
                    b->coder.encodeChunk(t - reads);
                else
                    countArriving(t - reads - chunks);
                return true;
            };
            pool.begin(reads + chunks + counts, task);
            writeWaiting();
            pool.finish();
            if (first)
                reader.hold();  // delivered once this batch is written
            first = false;
            b->coder.complete(position, b->out[p]);
            waiting.out = &b->out[p];
            p ^= 1;
            from = to;
        }
        encoded = encodedNext;
        waiting.endsBatch = true;
        if (shownBits >= 0) {
            waiting.shownLeft = current.through - (encoded - shownBytes);
            waiting.shownRight = base + shownBits / 8;
        }
        if (!current.more)
            break;
        current = next;
    }
    writeWaiting();
    return finishPayload(work, writer, bitCount, position);
}

// Writes one member into the open destination: the header with its final
// fields (so that the file is written front to back and a pipe receives
// exactly the packed file), the description and the payload coded from the
// intermediate file open for reading, all but the fill. The writer keeps
// the bits of an unfinished byte; whole bytes go to the record as they
// complete, so the destination's totalBits / 8 is the packed bytes so far.
// With progress, the progress line after every 1024 bytes of the
// intermediate file. On several threads, the writer holds only the
// unfinished byte afterwards (its bits() then tell nothing). False after a
// failure.
bool writeMember(PackWork* work, codec::BitWriter& writer, int64_t original, int64_t bitCount,
                 bool progress)
{
    uint8_t& error = work->run.error;
    PackedFile& input = work->intermediate;
    PackedFile& output = work->output;
    const codec::HuffmanCode& code = work->code;
    uint8_t* const stage = work->stage;
    const std::size_t head = codec::writeMemberHead(code, original, bitCount, writer, stage);
    // The header and the description as two writes, as the blocks take them.
    writeBytes(output, stage, HEADER_SIZE);
    writeBytes(output, stage + HEADER_SIZE, head - HEADER_SIZE);
    if (work->pool != nullptr)
        return writeBatchedPayload(work, writer, bitCount, progress);

    // The intermediate file read a chunk at a time, coded in stretches the
    // stage holds, each ending where the progress line is due.
    uint8_t* const in = work->in;
    int64_t encoded = 0;  // bytes of the intermediate file coded so far
    while (!atFileEnd(input)) {
        const std::size_t n = readPlainBulk(input, in, READ_SIZE);
        for (std::size_t i = 0; i < n;) {
            std::size_t k = std::min(n - i, CODE_STRETCH);
            if (progress)
                k = std::min<std::size_t>(k, 1024 - static_cast<std::size_t>(encoded & 1023));
            writeBytes(output, stage, writer.encode(code, in + i, k, stage));
            i += k;
            encoded += static_cast<int64_t>(k);
            if (progress && progressDue(encoded))
                showProgress(input.byteCount - static_cast<int64_t>(n - i), output.totalBits / 8);
        }
    }
    if (error == ERR_NONE && codec::HEADER_BITS + writer.bits() != bitCount)
        error = ERR_OTHER;  // the intermediate file did not hold what was counted
    return error == ERR_NONE;
}

// The rest of the packing of a source one member holds, its run-length
// stream in the intermediate file and its code made.
void packOneMember(PackWork* work, std::string_view destinationName, bool verbose,
                   PackedSizes* sizes, int64_t sourceSize, int64_t bitCount,
                   const std::string& scratch)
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
    output.handle.carried = work->source;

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

// Packs the source member by member through the intermediate file
// (codec::packMembers' packer): the run-length pass over a stretch into the
// intermediate file, the code made from the counts the pass takes (without
// a second trip over the file), then the member from the intermediate file,
// which holds one member's stream at a time. A source one member holds is
// packed by packOneMember; of several members the destination is made when
// the first one is ready for it, and finish completes it. Every failure
// abandons the run before the call returns false.
class FileMemberPacker {
  public:
    FileMemberPacker(PackWork* work, std::string_view sourceName, std::string_view destinationName,
                     const std::string& scratch, bool verbose, PackedSizes* sizes,
                     int64_t sourceSize, int64_t sourceBytes)
        : work_(work), sourceName_(sourceName), destinationName_(destinationName),
          scratch_(scratch), verbose_(verbose), sizes_(sizes), sourceSize_(sourceSize),
          sourceBytes_(sourceBytes)
    {
    }

    bool measure(int64_t offset, int64_t length, int64_t& bits)
    {
        uint8_t& error = work_->run.error;
        PackedFile& input = work_->input;
        RunLengthStretch stretch;
        stretch.offset = offset;
        stretch.length = length;
        stretch.announce = verbose_ && offset == 0 && !measuredAny_;
        stretch.shown = verbose_ ? &shown_ : nullptr;
        stretch.pool = work_->pool.get();
        measuredAny_ = true;
        passed_ =
            runLengthStretch(sourceName_, scratch_, input, work_->intermediate, stretch, counts_);
        if (error == ERR_NONE && (input.physicalSize != sourceBytes_ || input.byteCount != length))
            error = ERR_OTHER;  // the source changed between the readings
        if (error != ERR_NONE) {
            // A failure over the whole source ends as one member's packing.
            if (offset == 0 && length == sourceSize_ && passed_)
                reportRunLengthSize(scratch_, work_->intermediate, verbose_);
            abandon(work_, scratch_);
            return false;
        }
        bits = bitCount_ = codec::codeMember(counts_, work_->code);
        return true;
    }

    bool write(int64_t offset, int64_t length)
    {
        uint8_t& error = work_->run.error;
        PackedFile& intermediate = work_->intermediate;
        PackedFile& output = work_->output;
        if (offset == 0 && length == sourceSize_) {
            // One member holds the source.
            single_ = true;
            if (passed_)
                reportRunLengthSize(scratch_, intermediate, verbose_);
            if (error != ERR_NONE) {
                abandon(work_, scratch_);
                return false;
            }
            packOneMember(work_, destinationName_, verbose_, sizes_, sourceSize_, bitCount_,
                          scratch_);
            return error == ERR_NONE;
        }
        if (bitCount_ < 0 || bitCount_ > MAX_TOTAL_BITS) {
            error = ERR_TOO_LARGE;  // not even a byte fits: nothing to store
            abandon(work_, scratch_);
            return false;
        }
        if (offset == 0) {
            assignPacked(output, destinationName_);
            openWrite(output);
            output.handle.carried = work_->source;
            output.originalSize = sourceSize_;
        }
        if (error == ERR_NONE) {
            assignPacked(intermediate, scratch_);
            openReadPlain(intermediate);
        }
        codec::BitWriter writer;
        if (error == ERR_NONE && writeMember(work_, writer, length, bitCount_, false))
            writeBytes(output, work_->stage, writer.flush(work_->stage));  // the fill
        intermediateBytes_ += intermediate.byteCount;
        if (error == ERR_NONE)
            closePacked(intermediate);
        if (error != ERR_NONE) {
            abandon(work_, scratch_);
            return false;
        }
        return true;
    }

    // After the last member of several: the last block, then the sizes of the
    // whole run, as one member's packing shows them, and the destination put
    // in place. Nothing after one member, which packOneMember completed.
    void finish()
    {
        if (single_)
            return;
        PackedFile& output = work_->output;
        if (!flushWriter(output)) {
            abandon(work_, scratch_);
            return;
        }
        if (verbose_) {
            writeSizeLine(SIZE_AFTERWARDS, intermediateBytes_);
            platform::writeLine("Starting Huffman compression...");
            writeSizeLine(SIZE_BEFORE, intermediateBytes_);
            writeSizeLine(SIZE_AFTERWARDS, output.totalBits / 8);
        }
        // Put the new file in place only when every byte of it was written.
        platform::closeFile(output.handle);
        checkWriterClose(output);
        if (work_->run.error == ERR_NONE && sizes_ != nullptr) {
            sizes_->original = sourceSize_;
            sizes_->packed = output.totalBits / 8;
        }
        abandon(work_, scratch_);
    }

  private:
    PackWork* work_;
    std::string_view sourceName_;
    std::string_view destinationName_;
    const std::string& scratch_;  // the intermediate file's name
    bool verbose_;
    PackedSizes* sizes_;
    int64_t sourceSize_;
    int64_t sourceBytes_;            // the source's physical size, which must not change
    uint64_t counts_[256] = {};      // the run-length counts of the stretch measured last
    int64_t bitCount_ = -1;          // its member's bit count; -1: no code could be built
    bool passed_ = false;            // the last pass went over its stretch
    bool measuredAny_ = false;       // a pass has run
    bool single_ = false;            // one member holds the source
    int64_t shown_ = 0;              // the progress counter shown last
    int64_t intermediateBytes_ = 0;  // the run-length streams of the members written, summed
};

void compress(PackWork* work, std::string_view sourceName, std::string_view destinationName,
              bool verbose, PackedSizes* sizes, const codec::MemberLimits& limits)
{
    uint8_t& error = work->run.error;
    PackedFile& input = work->input;
    PackedFile& output = work->output;

    // The source: it must open, be unpacked and non-empty.
    assignPacked(input, sourceName);
    openRead(input);
    work->source = input.handle.metadata;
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
    const std::string scratch = platform::reserveScratchName(platform::scratchDirectoryText(),
                                                             "_RLE", ".$$$", work->run.io);
    if (scratch.empty()) {
        if (takeStatus(work->run, IoStep::Create))
            error = ERR_OTHER;  // no status to tell why: a failure all the same
        return;
    }

    FileMemberPacker packer(work, sourceName, destinationName, scratch, verbose, sizes, sourceSize,
                            sourceBytes);
    if (codec::packMembers(sourceSize, limits, packer))
        packer.finish();
}

}  // namespace

uint8_t compressFile(std::string_view sourceName, std::string_view destinationName, bool verbose,
                     PackedSizes* sizes)
{
    return compressFile(sourceName, destinationName, verbose, sizes, codec::MemberLimits{});
}

uint8_t compressFile(std::string_view sourceName, std::string_view destinationName, bool verbose,
                     PackedSizes* sizes, int threads)
{
    return compressFile(sourceName, destinationName, verbose, sizes, codec::MemberLimits{},
                        threads);
}

uint8_t compressFile(std::string_view sourceName, std::string_view destinationName, bool verbose,
                     PackedSizes* sizes, const codec::MemberLimits& limits, int threads)
{
    const std::unique_ptr<PackWork> work(new (std::nothrow) PackWork);
    if (!work)
        return ERR_OTHER;
    if (threads > 1) {
        work->pool.reset(new (std::nothrow) codec::TaskPool(threads));
        if (!work->pool)
            return ERR_OTHER;
    }
    compress(work.get(), sourceName, destinationName, verbose, sizes, limits);
    return work->run.error;
}

}  // namespace qzf
