// codec/parallel_unpack.cpp
// Members found from their headers, decoded at once each by a Decoder of its
// own (or, when large, in chunks on all threads), then taken in order: a
// member is accepted only where the one before it really ended.

#include "codec/parallel_unpack.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/chunk_decoder.h"
#include "codec/decoder.h"

namespace qzf::codec {

namespace {

constexpr std::size_t OUTPUT_STEP = std::size_t{64} << 10;

}  // namespace

MemberHead readMemberHead(const uint8_t* p, std::size_t n, bool atEnd)
{
    MemberHead head;
    if (n == 0) {
        head.kind = atEnd ? MemberHead::Kind::End : MemberHead::Kind::Unknown;
        return head;
    }
    for (std::size_t i = 0; i < 3 && i < n; ++i) {
        if (p[i] != MAGIC[i]) {
            head.kind = MemberHead::Kind::Plain;
            return head;
        }
    }
    if (n < static_cast<std::size_t>(HEADER_SIZE)) {
        head.kind = atEnd ? MemberHead::Kind::Plain : MemberHead::Kind::Unknown;
        return head;
    }
    const int64_t bits = storedBitCount(p);
    if (bits < HEADER_BITS) {
        head.kind = MemberHead::Kind::Broken;
        return head;
    }
    head.kind = MemberHead::Kind::Packed;
    head.bytes = (bits + 7) / 8;
    return head;
}

// A member listed for decoding and, once decoded, what it gave.
struct MemberBatch::Job {
    std::size_t start = 0;  // its first byte in the window
    int64_t bytes = 0;      // its size as its header says
    bool broken = false;    // its header is damaged
    MallocBuffer out;
    int64_t groups = 0;
    DamagePlace damage = DamagePlace::None;
    bool complete = false;  // ended within the window
    std::size_t end = 0;    // where it ended
};

MemberBatch::MemberBatch(const UnpackTuning& tuning) : tuning_(tuning) {}

MemberBatch::~MemberBatch() = default;

ByteSpan MemberBatch::output(std::size_t i) const
{
    return {jobs_[i]->out.data(), jobs_[i]->out.size()};
}

void MemberBatch::takeOutput(std::size_t i, MallocBuffer& out)
{
    jobs_[i]->out.swap(out);
}

int64_t MemberBatch::groups(std::size_t i) const
{
    return jobs_[i]->groups;
}

namespace {

// Decodes the packed member at in[0] with a Decoder of its own, into out.
// False when memory is exhausted.
bool decodeWhole(const uint8_t* in, std::size_t n, bool atEnd, int64_t bytes, std::size_t limit,
                 MallocBuffer& out, int64_t& groups, DamagePlace& damage, bool& complete,
                 std::size_t& end)
{
    Decoder decoder(false, Decoder::MemberMode{true, false});
    // Room for what most members give; the bit count is only a hint, and a
    // damaged one must not ask for much.
    const std::size_t hint = std::min(static_cast<std::size_t>(bytes), n);
    if (!out.reserveMore(std::min<std::size_t>(hint * 8 + OUTPUT_STEP, std::size_t{256} << 20)))
        return false;
    std::size_t used = 0;
    for (;;) {
        if (!out.reserveMore(std::max(OUTPUT_STEP, out.size() / 2)))
            return false;
        const std::size_t room = std::max(OUTPUT_STEP, out.size() / 2);
        std::size_t taken = 0;
        std::size_t produced = 0;
        const Decoder::Status status = decoder.update(
            in + used, n - used, taken, out.data() + out.size(), room, produced, atEnd);
        used += taken;
        out.setSize(out.size() + produced);
        if (out.size() > limit)
            return true;  // more than the caller holds: left to it, not complete
        groups = decoder.groupCount();
        if (status == Decoder::Status::Damaged) {
            damage = decoder.damagePlace();
            complete = true;
            return true;
        }
        if (status == Decoder::Status::Done) {
            complete = true;
            end = static_cast<std::size_t>(decoder.memberEnd());
            return true;
        }
        if (produced == 0 && used == n)
            return true;  // the member needs input beyond the window
    }
}

}  // namespace

bool MemberBatch::decodeJobs(TaskPool& pool, const uint8_t* in, std::size_t n, bool atEnd,
                             std::size_t first, std::size_t count)
{
    auto decodeOne = [&](Job& j) {
        j.out.setSize(0);
        j.groups = 0;
        j.damage = DamagePlace::None;
        j.complete = false;
        if (j.broken) {
            j.damage = DamagePlace::Head;
            j.complete = true;
            return true;
        }
        std::size_t end = 0;
        if (!decodeWhole(in + j.start, n - j.start, atEnd, j.bytes, tuning_.memberOutputLimit,
                         j.out, j.groups, j.damage, j.complete, end))
            return false;
        j.end = j.start + end;
        return true;
    };
    auto large = [&](const Job& j) {
        return pool.threads() > 1 && !j.broken &&
               j.bytes >= static_cast<int64_t>(tuning_.largeMember);
    };
    bool memoryOk = pool.run(count, [&](std::size_t i) {
        Job& j = *jobs_[first + i];
        return large(j) || decodeOne(j);
    });
    for (std::size_t i = 0; memoryOk && i < count; ++i) {
        Job& j = *jobs_[first + i];
        if (!large(j))
            continue;
        j.out.setSize(0);
        ChunkResult r;
        if (!decodeChunked(pool, in + j.start, n - j.start, tuning_.chunkBytes, j.out, r,
                           tuning_.memberOutputLimit))
            return false;
        if (r.handled) {
            j.groups = r.groups;
            j.damage = DamagePlace::None;
            j.complete = true;
            j.end = j.start + static_cast<std::size_t>(r.end);
        } else {
            memoryOk = decodeOne(j);  // the sequential decoder settles it
        }
        if (!memoryOk)
            return false;
    }
    return memoryOk;
}

bool MemberBatch::listMembers(const uint8_t* in, std::size_t n, bool atEnd, std::size_t at,
                              std::size_t most, std::size_t& listed, MemberHead& head)
{
    listed = 0;
    while (listed < most) {
        head = readMemberHead(in + at, n - at, atEnd);
        if (head.kind != MemberHead::Kind::Packed && head.kind != MemberHead::Kind::Broken)
            break;
        const bool fits =
            head.kind == MemberHead::Kind::Broken || head.bytes <= static_cast<int64_t>(n - at);
        if (!fits && !atEnd)
            break;  // a later window holds it
        if (!jobs_.resize(std::max(jobs_.size(), count_ + listed + 1)))
            return false;
        std::unique_ptr<Job>& slot = jobs_[count_ + listed];
        if (slot == nullptr)
            slot.reset(new (std::nothrow) Job);
        if (slot == nullptr)
            return false;
        slot->start = at;
        slot->bytes = head.bytes;
        slot->broken = head.kind == MemberHead::Kind::Broken;
        ++listed;
        if (!fits || slot->broken)
            break;  // nothing after it is reached
        at += static_cast<std::size_t>(head.bytes);
    }
    return true;
}

bool MemberBatch::decode(TaskPool& pool, const uint8_t* in, std::size_t n, bool atEnd,
                         std::size_t maxMembers)
{
    count_ = 0;
    consumed_ = 0;
    damage_ = DamagePlace::None;
    std::size_t pos = 0;
    for (;;) {
        std::size_t listed = 0;
        MemberHead head;
        const std::size_t batchLimit = static_cast<std::size_t>(4 * pool.threads()) + 4;
        if (!listMembers(in, n, atEnd, pos, std::min(maxMembers - count_, batchLimit), listed,
                         head))
            return false;
        if (listed == 0) {
            // Nothing more to decode here: the members are all decoded, the
            // rest is plain, or it lies beyond the window.
            consumed_ = pos;
            status_ = Status::More;
            if (count_ < maxMembers && head.kind == MemberHead::Kind::Plain)
                status_ = Status::Plain;
            if (count_ < maxMembers && head.kind == MemberHead::Kind::End)
                status_ = Status::Done;
            return true;
        }
        if (!decodeJobs(pool, in, n, atEnd, count_, listed))
            return false;

        // Accept them in order while each begins where the one before ended.
        for (std::size_t i = 0; i < listed; ++i) {
            Job& j = *jobs_[count_];
            if (j.start != pos)
                break;  // listed from a guess that proved wrong: list again
            if (!j.complete) {
                consumed_ = pos;
                status_ = Status::More;
                return true;
            }
            ++count_;
            if (j.damage != DamagePlace::None) {
                consumed_ = pos;
                damage_ = j.damage;
                status_ = Status::Damaged;
                return true;
            }
            pos = j.end;
        }
        if (count_ == maxMembers) {
            consumed_ = pos;
            status_ = Status::More;
            return true;
        }
    }
}

bool unpackParallel(TaskPool& pool, const uint8_t* src, std::size_t n, MallocBuffer& out,
                    Failure& failure, const UnpackTuning& tuning)
{
    out.clear();
    failure = Failure::None;
    std::unique_ptr<MemberBatch> batch(new (std::nothrow) MemberBatch(tuning));
    if (batch == nullptr)
        return false;
    std::size_t pos = 0;
    for (;;) {
        if (!batch->decode(pool, src + pos, n - pos, true,
                           static_cast<std::size_t>(4 * pool.threads())))
            return false;
        const MemberBatch::Status status = batch->status();
        if (status == MemberBatch::Status::Damaged) {
            out.clear();
            failure = Failure::Damaged;
            return true;
        }
        // The first member's bytes, when nothing comes before them, are
        // taken over as they are, not copied.
        std::size_t first = 0;
        if (out.size() == 0 && batch->memberCount() != 0) {
            batch->takeOutput(0, out);
            first = 1;
        }
        std::size_t total = 0;
        for (std::size_t i = first; i < batch->memberCount(); ++i)
            total += batch->output(i).size;
        const std::size_t rest =
            status == MemberBatch::Status::Plain ? n - pos - batch->consumed() : 0;
        if (!out.reserveMore(total + rest))
            return false;
        for (std::size_t i = first; i < batch->memberCount(); ++i) {
            const ByteSpan s = batch->output(i);
            if (s.size != 0)
                std::memcpy(out.data() + out.size(), s.data, s.size);
            out.setSize(out.size() + s.size);
        }
        if (rest != 0)
            std::memcpy(out.data() + out.size(), src + pos + batch->consumed(), rest);
        out.setSize(out.size() + rest);
        if (status != MemberBatch::Status::More)
            return true;
        pos += batch->consumed();
    }
}

bool unpack(const uint8_t* src, std::size_t n, MallocBuffer& out, Failure& failure, int threads)
{
    if (threads <= 1)
        return unpack(src, n, out, failure);
    TaskPool pool(threads);
    return unpackParallel(pool, src, n, out, failure);
}

}  // namespace qzf::codec
