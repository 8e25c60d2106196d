// passes/decompress.cpp
// The decompression pass: every member of the source, decoded or copied as
// it is, written into the destination a batch at a time (up to 16 KiB of it
// on one thread). On several threads the source is read in windows and the
// members of a window are decoded at once (codec/parallel_unpack.h); what
// reaches the destination, and in what order, is what one thread writes.

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "codec/chunk_decoder.h"
#include "codec/decoder.h"
#include "codec/format.h"
#include "codec/parallel_unpack.h"
#include "codec/task_pool.h"
#include "passes/passes.h"
#include "passes/progress.h"

namespace qzf {

namespace {

// The source's bytes at hand on several threads, and the members decoded
// from them at once. Together with the decoded members they stay within
// about 25 MiB for members of like sizes, whatever the source's size and the
// thread count. (The batch keeps each member's buffer for the next window:
// member i of a batch holds at most OUTPUT_BUDGET / (i + 1), so members of
// mixed sizes can leave its buffers holding a few times OUTPUT_BUDGET.)
constexpr std::size_t WINDOW_BYTES = std::size_t{10} << 20;
// The most decoded bytes held at once, by the sizes the members' headers
// store. A member that stores more is decoded alone, a batch at a time.
constexpr int64_t OUTPUT_BUDGET = int64_t{14} << 20;
// A member too large for the batch is decoded in rounds of chunks on all
// threads; a round expands at most this many bytes, and its chunks are made
// small enough that their symbols take at most this many.
constexpr std::size_t ROUND_OUTPUT = std::size_t{8} << 20;
constexpr std::size_t ROUND_SYMBOLS = std::size_t{8} << 20;
// Bytes kept before the first one not decoded when the window moves on, so
// that a member's end found a little behind what its decoder took is there.
constexpr std::size_t KEEP_BEHIND = 64;

// The pass's failure state, its records and its batch, kept off the stack.
struct Work {
    RunContext run;
    PackedFile source{run};
    PackedFile destination{run};
    // Bytes move in batches; a batch ends right after a byte that calls for
    // the progress line, so the screen shows what byte-by-byte copying shows.
    uint8_t batch[16 * 1024];
};

// The one-thread loop over the source record.
void copyMembers(Work* work, bool progress)
{
    PackedFile& source = work->source;
    PackedFile& destination = work->destination;
    while (!atFileEnd(source)) {
        while (!atMemberEnd(source)) {
            const std::size_t n = readBytes(source, work->batch, sizeof work->batch, progress);
            writeBytes(destination, work->batch, n);
            if (progress && n > 0 && progressDue(source.byteCount))
                showProgress(source.byteCount, destination.byteCount);
        }
        if (!atFileEnd(source))
            nextMember(source);
    }
}

// ---- Several threads --------------------------------------------------------

// The source's raw bytes [base, base + fill) of which those from pos on are
// still to be decoded.
struct Window {
    codec::MallocBuffer bytes;
    std::size_t pos = 0;
    std::size_t fill = 0;
    int64_t base = 0;
    bool atEnd = false;  // the source holds nothing past the window
};

// Moves the bytes still needed (those from pos on, and KEEP_BEHIND before
// them) to the front of the window; reads nothing.
void compact(Window& w)
{
    const std::size_t from = w.pos > KEEP_BEHIND ? w.pos - KEEP_BEHIND : 0;
    if (from > 0) {
        std::memmove(w.bytes.data(), w.bytes.data() + from, w.fill - from);
        w.fill -= from;
        w.pos -= from;
        w.base += static_cast<int64_t>(from);
    }
}

// Reads on until the window is full or the source has ended. A stream
// tells its size at its end; a file that changed while read is noted by
// syncPhysicalSize as in one thread's reading.
void fillTail(PackedFile& source, Window& w)
{
    if (w.atEnd)
        return;
    const std::size_t want = WINDOW_BYTES - w.fill;
    if (want == 0)
        return;
    const std::size_t got = platform::readBlock(source.handle, w.bytes.data() + w.fill, want);
    w.fill += got;
    if (got < want)
        w.atEnd = true;
    syncPhysicalSize(source);
}

// Moves the bytes still needed to the front and reads on until the window
// is full or the source has ended.
void readOn(PackedFile& source, Window& w)
{
    if (w.atEnd)
        return;
    compact(w);
    fillTail(source, w);
}

// What the source's reader does at damage met at place: the byte it hands
// out then, which no data gave (a stream destination keeps it), and the run
// ended with ERR_DAMAGED (a source that changed while read keeps its own
// code).
void endDamaged(Work* work, codec::DamagePlace place)
{
    uint8_t filler = 0;
    if (codec::byteAtDamage(place, filler))
        writeBytes(work->destination, &filler, 1);
    if (work->run.error != ERR_OTHER)
        work->run.error = ERR_DAMAGED;
}

// How many of the members that follow in the window to decode at once.
struct BatchPlan {
    // As many as OUTPUT_BUDGET holds when each of them is given the room of
    // the largest stored size among them (a damaged or a plain one ends the
    // count, and is left to the batch). 0: the first one stores more and is
    // decoded alone.
    std::size_t most = 0;
    // Of them, the packed members the window holds whole.
    std::size_t whole = 0;
    // That largest stored size: a member that decodes to more, whatever its
    // header says, is left out of the batch and decoded alone.
    int64_t room = 0;
};

BatchPlan planBatch(const uint8_t* p, std::size_t n, bool atEnd)
{
    BatchPlan plan;
    std::size_t at = 0;
    for (;;) {
        const codec::MemberHead head = codec::readMemberHead(p + at, n - at, atEnd);
        if (head.kind != codec::MemberHead::Kind::Packed) {
            plan.most = plan.whole + 1;
            return plan;
        }
        const int32_t stored = codec::storedOriginalSize(p + at);
        const int64_t room = std::max<int64_t>(plan.room, stored < 0 ? OUTPUT_BUDGET + 1 : stored);
        if (room * static_cast<int64_t>(plan.whole + 1) > OUTPUT_BUDGET) {
            plan.most = plan.whole;
            return plan;
        }
        if (head.bytes > static_cast<int64_t>(n - at)) {
            // The batch finds it cut short, or leaves it to a later window.
            plan.most = plan.whole + 1;
            return plan;
        }
        plan.room = room;
        ++plan.whole;
        at += static_cast<std::size_t>(head.bytes);
    }
}

// Runs the decoder over the member from the window's position on, reading
// on as it takes the bytes; start is where the member begins in the source
// (the decoder's offsets count from there). The window's position then is
// where the next member begins. Returns false when the pass ends here.
bool runDecoder(Work* work, Window& w, codec::Decoder& decoder, bool progress, int64_t start)
{
    PackedFile& destination = work->destination;
    for (;;) {
        std::size_t used = 0;
        std::size_t produced = 0;
        const codec::Decoder::Status status =
            decoder.update(w.bytes.data() + w.pos, w.fill - w.pos, used, work->batch,
                           sizeof work->batch, produced, w.atEnd);
        w.pos += used;
        writeBytes(destination, work->batch, produced);
        if (progress && produced > 0 && progressDue(decoder.groupCount()))
            showProgress(decoder.groupCount(), destination.byteCount);
        if (status == codec::Decoder::Status::Damaged) {
            endDamaged(work, decoder.damagePlace());
            return false;
        }
        if (status == codec::Decoder::Status::Done) {
            const int64_t next = start + decoder.memberEnd();
            if (decoder.memberEnd() < 0 || next < w.base ||
                next > w.base + static_cast<int64_t>(w.fill)) {
                work->run.error = ERR_OTHER;  // the window no longer holds it
                return false;
            }
            w.pos = static_cast<std::size_t>(next - w.base);
            return true;
        }
        if (used == 0 && produced == 0) {
            if (w.atEnd) {
                work->run.error = ERR_OTHER;  // a decoder at the end always settles
                return false;
            }
            readOn(work->source, w);
        }
    }
}

// Decodes the member at the window's position with one decoder.
bool decodeAlone(Work* work, Window& w, codec::Decoder& decoder, bool progress)
{
    decoder.reset();
    decoder.setProgressStops(progress);
    return runDecoder(work, w, decoder, progress, w.base + static_cast<int64_t>(w.pos));
}

// What a large member's decoding keeps from one member to the next.
struct LargeMember {
    explicit LargeMember(codec::TaskPool& pool, std::size_t chunkBytes)
        : chunks(pool, limits(chunkBytes))
    {
    }
    static codec::StreamedMember::Limits limits(std::size_t chunkBytes)
    {
        codec::StreamedMember::Limits l;
        l.chunkBytes = chunkBytes;
        l.roundOutput = ROUND_OUTPUT;
        l.roundSymbols = ROUND_SYMBOLS;
        return l;
    }
    codec::StreamedMember chunks;
    codec::MallocBuffer head;  // the member's header and tree description
    // A round's bytes, and those of the round before, written while the
    // next is decoded.
    codec::MallocBuffer out[2];
    int current = 0;
    bool pending = false;  // out[1 - current] is still to be written
    PackedFile* source = nullptr;
    PackedFile* destination = nullptr;
    Window* window = nullptr;
    // The writing and the reading beside the rounds, each on a thread of its
    // own; the source's reader is lent to a failure state of its own
    // meanwhile, whose reports reach the run after each round's writing, as
    // one thread doing both would have made them.
    codec::BackgroundThread writer;
    codec::BackgroundThread reader;
    RunContext lent;

    void writePending()
    {
        if (!pending)
            return;
        const codec::MallocBuffer& b = out[1 - current];
        writeBytes(*destination, b.data(), b.size());
        pending = false;
    }
    // Beside a round, which reads only the window's bytes up to its fill at
    // the round's start: the round before's bytes written, and the window's
    // free end filled. Nothing else touches the records or the window while
    // they run.
    static void writeWork(void* context)
    {
        static_cast<LargeMember*>(context)->writePending();
    }
    static void readWork(void* context)
    {
        auto* self = static_cast<LargeMember*>(context);
        fillTail(*self->source, *self->window);
    }
};

// The source's reader lent to the large member's failure state while its
// rounds run, and given back (with what it reported) on every way out.
class LentReader {
  public:
    LentReader(PackedFile& source, RunContext& run, RunContext& lent)
        : source_(source), run_(run), lent_(lent)
    {
        lendReader(source_, lent_);
    }
    ~LentReader()
    {
        deliver();
        returnReader(source_, run_);
    }
    LentReader(const LentReader&) = delete;
    LentReader& operator=(const LentReader&) = delete;
    // What the reads so far reported, to the run now.
    void deliver()
    {
        deliverReports(run_, takeReports(lent_));
    }

  private:
    PackedFile& source_;
    RunContext& run_;
    RunContext& lent_;
};

// Reads on past what the window holds. False when no more can be read.
bool readMore(PackedFile& source, Window& w)
{
    if (w.atEnd)
        return false;
    const std::size_t before = w.fill - w.pos;
    readOn(source, w);
    return w.fill - w.pos > before || w.atEnd;
}

// Decodes the member at the window's position, one that the batch does not
// take, in rounds of chunks on all threads; where the chunks decline, a
// decoder resumed at that place decodes the rest. Returns false when the
// pass ends here.
bool decodeLarge(Work* work, Window& w, LargeMember& large, codec::Decoder& alone, bool progress)
{
    using Step = codec::StreamedMember::Step;
    PackedFile& destination = work->destination;
    codec::StreamedMember& chunks = large.chunks;
    const int64_t start = w.base + static_cast<int64_t>(w.pos);
    Step step = Step::Decline;
    for (;;) {
        if (!chunks.begin(w.bytes.data() + w.pos, w.fill - w.pos, w.atEnd, step)) {
            work->run.error = ERR_OTHER;
            return false;
        }
        if (step != Step::NeedInput)
            break;
        if (!readMore(work->source, w)) {
            step = Step::Decline;
            break;
        }
    }
    if (step == Step::Decline)
        return decodeAlone(work, w, alone, progress);
    large.head.setSize(0);
    if (!large.head.reserveMore(chunks.headBytes()) || !large.out[0].reserveMore(ROUND_OUTPUT) ||
        !large.out[1].reserveMore(ROUND_OUTPUT)) {
        work->run.error = ERR_OTHER;
        return false;
    }
    std::memcpy(large.head.data(), w.bytes.data() + w.pos, chunks.headBytes());
    large.head.setSize(chunks.headBytes());
    large.source = &work->source;
    large.destination = &destination;
    large.window = &w;
    large.pending = false;
    int64_t shown = destination.byteCount;  // for the progress line
    {
        // The rounds, the source's reader lent to the reading thread.
        LentReader lent(work->source, work->run, large.lent);
        for (;;) {
            // The window's position on the round's first byte (the window keeps
            // what is behind the position only a little).
            const int64_t at = start + chunks.firstByte() - w.base;
            if (at < 0 || at > static_cast<int64_t>(w.fill)) {
                work->run.error = ERR_OTHER;
                return false;
            }
            w.pos = static_cast<std::size_t>(at);
            if (!w.atEnd && w.pos > WINDOW_BYTES / 2)
                compact(w);
            codec::MallocBuffer& out = large.out[large.current];
            out.setSize(0);
            const std::size_t given = w.fill - w.pos;
            const bool atEnd = w.atEnd;
            if (large.pending)
                large.writer.start(&LargeMember::writeWork, &large);
            if (!atEnd && w.fill < WINDOW_BYTES)
                large.reader.start(&LargeMember::readWork, &large);
            const bool decoded = chunks.round(w.bytes.data() + w.pos, given, atEnd, out, step);
            large.writer.wait();
            large.reader.wait();
            lent.deliver();
            if (!decoded) {
                work->run.error = ERR_OTHER;
                return false;
            }
            if (step == Step::NeedInput) {
                const bool more = w.fill - w.pos > given || readMore(work->source, w);
                lent.deliver();
                if (more)
                    continue;  // read on beside the round or now
                step = Step::Decline;
            }
            if (step == Step::Decline)
                break;
            // The round's bytes are written beside the next one, or now after
            // the last.
            large.pending = true;
            large.current = 1 - large.current;
            shown += static_cast<int64_t>(out.size());
            if (progress)
                showProgress(chunks.groups(), shown);
            if (step == Step::Finished) {
                large.writePending();
                const int64_t next = start + chunks.end() - w.base;
                if (next < 0 || next > static_cast<int64_t>(w.fill)) {
                    work->run.error = ERR_OTHER;
                    return false;
                }
                w.pos = static_cast<std::size_t>(next);
                return true;
            }
        }
    }
    // The rest with one decoder, from the round's start on: from the byte
    // that holds its first bit.
    if (w.pos == w.fill) {
        // The input ends before the member's bits do, at a symbol boundary.
        endDamaged(work, chunks.stage() == 0 ? codec::DamagePlace::Item
                                             : codec::DamagePlace::EscapeGroup);
        return false;
    }
    alone.setProgressStops(progress);
    if (!alone.resume(large.head.data(), large.head.size(), chunks.position(), chunks.stage(),
                      chunks.count(), chunks.groups(), w.bytes.data()[w.pos])) {
        work->run.error = ERR_OTHER;
        return false;
    }
    ++w.pos;
    return runDecoder(work, w, alone, progress, start);
}

// Writes what follows the members, as it is, to the end of the source.
void copyRest(Work* work, Window& w)
{
    for (;;) {
        writeBytes(work->destination, w.bytes.data() + w.pos, w.fill - w.pos);
        w.pos = w.fill;
        if (w.atEnd)
            return;
        readOn(work->source, w);
    }
}

// The members from the start of the source on the pool's threads. The
// source record has loaded its first member (a packed one) and is moved back
// to its start.
void decodeMembers(Work* work, int threads, bool progress)
{
    PackedFile& source = work->source;
    PackedFile& destination = work->destination;
    codec::TaskPool pool(threads);
    const codec::UnpackTuning tuning;
    const std::unique_ptr<codec::MemberBatch> batch(new (std::nothrow) codec::MemberBatch(tuning));
    const std::unique_ptr<codec::Decoder> alone(
        new (std::nothrow) codec::Decoder(false, codec::Decoder::MemberMode{true, true}));
    const std::unique_ptr<LargeMember> large(new (std::nothrow)
                                                 LargeMember(pool, tuning.chunkBytes));
    Window w;
    if (!batch || !alone || !large || !w.bytes.reserveMore(WINDOW_BYTES)) {
        work->run.error = ERR_OTHER;
        return;
    }
    platform::seekFile(source.handle, source.memberStart);
    w.base = source.memberStart;
    for (;;) {
        readOn(source, w);
        const uint8_t* const p = w.bytes.data() + w.pos;
        const std::size_t n = w.fill - w.pos;
        const BatchPlan plan = planBatch(p, n, w.atEnd);
        // A member alone in the window, too small for chunks, gains nothing
        // from the batch: one decoder streams it without holding its bytes.
        const bool single =
            plan.whole == 1 && plan.most <= 2 &&
            codec::readMemberHead(p, n, w.atEnd).bytes < static_cast<int64_t>(tuning.largeMember);
        if (single) {
            if (!decodeAlone(work, w, *alone, progress))
                return;
            continue;
        }
        if (plan.most == 0) {
            if (!decodeLarge(work, w, *large, *alone, progress))
                return;
            continue;
        }
        batch->setMemberOutputLimit(static_cast<std::size_t>(plan.room));
        if (!batch->decode(pool, p, n, w.atEnd, plan.most)) {
            work->run.error = ERR_OTHER;
            return;
        }
        for (std::size_t i = 0; i < batch->memberCount(); ++i) {
            // The batch keeps its buffers for the next window.
            const codec::ByteSpan out = batch->output(i);
            if (out.size != 0)  // an empty one may have no buffer at all
                writeBytes(destination, out.data, out.size);
            if (progress)
                showProgress(batch->groups(i), destination.byteCount);
        }
        switch (batch->status()) {
        case codec::MemberBatch::Status::Damaged:
            endDamaged(work, batch->damagePlace());
            return;
        case codec::MemberBatch::Status::Done:
            return;
        case codec::MemberBatch::Status::Plain:
            w.pos += batch->consumed();
            copyRest(work, w);
            return;
        case codec::MemberBatch::Status::More:
            if (batch->memberCount() != 0) {
                w.pos += batch->consumed();
            } else if (!decodeLarge(work, w, *large, *alone, progress)) {
                return;  // a member that does not end within a full window
            }
            break;
        }
    }
}

void decompress(Work* work, std::string_view sourceName, std::string_view destinationName,
                bool verbose, int threads)
{
    const uint8_t& error = work->run.error;
    PackedFile& source = work->source;
    PackedFile& destination = work->destination;
    if (verbose)
        platform::writeLine("Starting decompression...");
    assignPacked(source, sourceName);
    openRead(source);
    if (error != ERR_NONE) {
        abandonPacked(source);  // a member that proved damaged on loading
        return;
    }
    assignPacked(destination, destinationName);
    openWrite(destination);
    if (error != ERR_NONE) {
        closePacked(source);
        abandonPacked(source);
        return;
    }
    destination.handle.carried = source.handle.metadata;  // nothing from a stream
    // Updates nobody can see are left out; what is written stays the same.
    const bool progress = verbose && platform::progressShown();
    // A plain source is copied as it is, on this thread.
    if (threads > 1 && source.isPacked)
        decodeMembers(work, threads, progress);
    else
        copyMembers(work, progress);
    closePacked(source);
    closePacked(destination);
    // After a failure the records are let go: the destination stays as it was.
    abandonPacked(source);
    abandonPacked(destination);
    if (verbose)
        platform::clearToLineEnd();
}

}  // namespace

uint8_t decompressFile(std::string_view sourceName, std::string_view destinationName, bool verbose,
                       int threads)
{
    const std::unique_ptr<Work> work(new (std::nothrow) Work);
    if (!work)
        return ERR_OTHER;
    decompress(work.get(), sourceName, destinationName, verbose, threads);
    return work->run.error;
}

}  // namespace qzf
