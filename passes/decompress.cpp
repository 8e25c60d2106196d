// passes/decompress.cpp
// The decompression pass: every member of the source, decoded or copied as
// it is, written one byte at a time into the destination. On several
// threads the source is read in windows and the members of a window are
// decoded at once (codec/parallel_unpack.h); what reaches the destination,
// and in what order, is what one thread writes.

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "codec/decoder.h"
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

// Moves the bytes still needed to the front and reads on until the window
// is full or the source has ended. A stream tells its size at its end; a
// file that changed while read is noted by syncPhysicalSize as in one
// thread's reading.
void readOn(PackedFile& source, Window& w)
{
    if (w.atEnd)
        return;
    const std::size_t from = w.pos > KEEP_BEHIND ? w.pos - KEEP_BEHIND : 0;
    if (from > 0) {
        std::memmove(w.bytes.data(), w.bytes.data() + from, w.fill - from);
        w.fill -= from;
        w.pos -= from;
        w.base += static_cast<int64_t>(from);
    }
    const std::size_t want = WINDOW_BYTES - w.fill;
    if (want == 0)
        return;
    const std::size_t got = platform::readBlock(source.handle, w.bytes.data() + w.fill, want);
    w.fill += got;
    if (got < want)
        w.atEnd = true;
    syncPhysicalSize(source);
}

// What the decoder does at damage: the run ends with ERR_DAMAGED (a source
// that changed while read keeps its own code) after one byte no data gave.
void endDamaged(Work* work)
{
    const uint8_t filler = 0;  // the destination is dropped: its value is never seen
    writeBytes(work->destination, &filler, 1);
    if (work->run.error != ERR_OTHER)
        work->run.error = ERR_DAMAGED;
}

int32_t storedOriginalSize(const uint8_t* p)
{
    return static_cast<int32_t>(static_cast<uint32_t>(p[3]) | (static_cast<uint32_t>(p[4]) << 8) |
                                (static_cast<uint32_t>(p[5]) << 16) |
                                (static_cast<uint32_t>(p[6]) << 24));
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
        const int32_t stored = storedOriginalSize(p + at);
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

// Decodes the member at the window's position with one decoder, reading on
// as it takes the bytes; the window's position then is where the next
// member begins. Returns false when the pass ends here (damage).
bool decodeAlone(Work* work, Window& w, codec::Decoder& decoder, bool progress)
{
    PackedFile& destination = work->destination;
    decoder.reset();
    decoder.setProgressStops(progress);
    const int64_t start = w.base + static_cast<int64_t>(w.pos);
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
            endDamaged(work);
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
    Window w;
    if (!batch || !alone || !w.bytes.reserveMore(WINDOW_BYTES)) {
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
        if (plan.most == 0 || single) {
            if (!decodeAlone(work, w, *alone, progress))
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
            endDamaged(work);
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
            } else if (!decodeAlone(work, w, *alone, progress)) {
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
