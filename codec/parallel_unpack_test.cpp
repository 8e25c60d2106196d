// codec/parallel_unpack_test.cpp
// Tests that unpacking on several threads gives what one thread gives:
// member heads judged as the decoder judges them, members that end where
// their bit count does not say (so that a guess of the next one's place is
// wrong), plain remainders, damage at the first, a middle or the last
// member, truncations, windows of the input handed over piece by piece, and
// each member's progress count.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/codec_test_support.h"
#include "codec/parallel_unpack.h"
#include "codec/run_length.h"

namespace qzf::codec {
namespace {

using qzf::testing::hexBytes;
using qzf::testing::operator+;  // NOLINT(misc-unused-using-decls): used as a + b
using qzf::testing::randomBytes;
using qzf::testing::repeat;
using testing::Bytes;
using testing::member;
using testing::tokens;

const int THREAD_COUNTS[] = {1, 2, 3, 8};

TEST(ParallelUnpack, MemberHeadsAsTheDecoderJudgesThem)
{
    using Kind = MemberHead::Kind;
    struct Case {
        const char* name;
        Bytes bytes;
        bool atEnd;
        Kind kind;
        int64_t size;
    };
    const Bytes qzf10 = hexBytes("51 5A 46 01 00 00 00 E3 00 00");
    const Case cases[] = {
        {"nothing, at the end", {}, true, Kind::End, 0},
        {"nothing yet", {}, false, Kind::Unknown, 0},
        {"QZ, more to come", hexBytes("51 5A"), false, Kind::Unknown, 0},
        {"QZ at the end", hexBytes("51 5A"), true, Kind::Plain, 0},
        {"QZX", hexBytes("51 5A 58"), false, Kind::Plain, 0},
        {"ten bytes with QZF at the end", qzf10, true, Kind::Plain, 0},
        {"ten bytes with QZF, more to come", qzf10, false, Kind::Unknown, 0},
        {"bit count 87", member(1, 87, ""), false, Kind::Broken, 0},
        {"negative bit count", member(1, -1, ""), true, Kind::Broken, 0},
        {"bit count 88", member(1, 88, ""), true, Kind::Packed, 11},
        {"bit count 89", member(1, 89, "0"), true, Kind::Packed, 12},
        {"bit count 2^31 - 1", member(1, 0x7FFFFFFF, ""), false, Kind::Packed, 0x10000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MemberHead h = readMemberHead(c.bytes.data(), c.bytes.size(), c.atEnd);
        EXPECT_EQ(h.kind, c.kind);
        if (c.kind == Kind::Packed) {
            EXPECT_EQ(h.bytes, c.size);
        }
    }
}

// Member k's header bit count changed by delta, or set to bits if not 0.
Bytes withBits(Bytes in, const std::vector<std::size_t>& starts, std::size_t k, int32_t delta,
               int32_t bits = 0)
{
    uint8_t* p = in.data() + starts[k] + 7;
    const int32_t old = static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (p[1] << 8) |
                                             (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
    const auto v = static_cast<uint32_t>(bits != 0 ? bits : old + delta);
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    return in;
}

struct Input {
    std::string name;
    Bytes bytes;
};

// Several sources packed one after another; starts gets each member's first byte.
Bytes members(const std::vector<Bytes>& sources, std::vector<std::size_t>& starts)
{
    Bytes out;
    for (const Bytes& s : sources) {
        starts.push_back(out.size());
        out = out + testing::packBytes(s);
    }
    return out;
}

std::vector<Input> inputs()
{
    std::vector<Input> in;
    const std::vector<Bytes> sources = {
        testing::textCorpus(40000, 1), testing::runsCorpus(50000, 2),   randomBytes(30000, 3),
        repeat(0x1B, 20000),           testing::skewedCorpus(30000, 4), repeat(0x00, 1),
    };
    std::vector<std::size_t> starts;
    const Bytes all = members(sources, starts);
    in.push_back({"six members", all});
    in.push_back({"six members and a plain remainder", all + hexBytes("51 5A 46 00")});
    in.push_back({"six members and one byte", all + hexBytes("99")});
    for (const std::size_t k : {std::size_t{0}, std::size_t{2}, std::size_t{5}}) {
        const std::string at = " at member " + std::to_string(k);
        in.push_back({"bit count 87" + at, withBits(all, starts, k, 0, 87)});
        in.push_back({"bit count 13 more" + at, withBits(all, starts, k, 13)});
        in.push_back({"bit count 5 less" + at, withBits(all, starts, k, -5)});
        in.push_back({"bit count past the end" + at, withBits(all, starts, k, 0, 0x7FFFFFF0)});
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : all.size();
        Bytes flipped = all;
        flipped[starts[k] + 12] ^= 0xFF;
        in.push_back({"description byte flipped" + at, flipped});
        flipped = all;
        flipped[(starts[k] + end) / 2] ^= 0xFF;
        in.push_back({"payload byte flipped" + at, flipped});
    }
    for (const std::size_t cut : {std::size_t{5}, all.size() / 3, all.size() - 1}) {
        in.push_back({"cut at " + std::to_string(cut),
                      Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut))});
    }

    // Many small members: a source cut by small limits.
    MallocBuffer many;
    Failure failure = Failure::None;
    const Bytes text = testing::textCorpus(100000, 5);
    pack(text.data(), text.size(), many, failure, MemberLimits{1500, MAX_TOTAL_BITS});
    in.push_back({"67 members", Bytes(many.data(), many.data() + many.size())});

    // Codes 00 = 00, 01 = 01, 02 = 1, five 02, then a code that begins on
    // the last bit of the bit count and ends in the next byte: the next
    // member begins a byte later than the bit count says.
    const Bytes across = member(6, 112, tokens("002 012 12 3") + "111110") + hexBytes("80");
    const Bytes one41 = testing::packBytes(hexBytes("41"));
    in.push_back({"last code past the bit count", across + one41 + across + one41});
    // A description longer than the bit count.
    const Bytes longTree = member(5, 90, tokens("12 02 3") + "0");
    in.push_back({"bit count inside the description", longTree + one41 + longTree});
    // A description past its bit count whose bytes look like a header of
    // a member of 12 bytes: listed from the bit count, that member is a
    // guess; the true next member begins after the description.
    const Bytes fake = hexBytes("51 5A 46 05 00 00 00 58 00 00 00"
                                "51 5A 46 00 00 00 00 60 00 00 00 C0");
    in.push_back({"a header inside a description", fake + one41 + fake});
    in.push_back({"plain", randomBytes(5000, 6)});
    in.push_back({"empty", {}});
    return in;
}

Bytes unpackWith(TaskPool& pool, const Bytes& in, bool& damaged, const UnpackTuning& tuning)
{
    MallocBuffer out;
    Failure failure = Failure::None;
    EXPECT_TRUE(unpackParallel(pool, in.data(), in.size(), out, failure, tuning));
    damaged = failure == Failure::Damaged;
    return Bytes(out.data(), out.data() + out.size());
}

TEST(ParallelUnpack, WholeBuffersForEveryThreadCount)
{
    UnpackTuning chunked;  // every member of 2 KiB or more in chunks
    chunked.largeMember = 2048;
    chunked.chunkBytes = 1024;
    for (const Input& c : inputs()) {
        SCOPED_TRACE(c.name);
        const testing::Decoded expected = testing::decodeOneShot(c.bytes);
        for (const int threads : THREAD_COUNTS) {
            SCOPED_TRACE(threads);
            TaskPool pool(threads);
            for (const UnpackTuning& tuning : {UnpackTuning{}, chunked}) {
                bool damaged = false;
                const Bytes got = unpackWith(pool, c.bytes, damaged, tuning);
                EXPECT_EQ(damaged, expected.damaged);
                ASSERT_EQ(got, expected.bytes);
            }
            MallocBuffer out;
            Failure failure = Failure::None;
            ASSERT_TRUE(unpack(c.bytes.data(), c.bytes.size(), out, failure, threads));
            EXPECT_EQ(failure == Failure::Damaged, expected.damaged);
            ASSERT_EQ(Bytes(out.data(), out.data() + out.size()), expected.bytes);
        }
    }
}

// The items of a run-length stream: a literal or a whole escape group each.
int64_t items(const Bytes& rle)
{
    int64_t n = 0;
    for (std::size_t i = 0; i < rle.size(); ++n)
        i += rle[i] != RUN_ESCAPE ? 1 : rle[i + 1] <= 1 ? 2 : 3;
    return n;
}

// Windows of the input handed over as a file layer would read them: the
// members decoded in each, the rest kept for the next window, a window
// grown when it holds no whole member; the same bytes and damage as one
// decoder, and each member's count of items.
TEST(ParallelUnpack, MemberBatchesOverWindows)
{
    const std::vector<Bytes> sources = {testing::textCorpus(30000, 7), repeat(0x1B, 3000),
                                        testing::runsCorpus(20000, 8), randomBytes(9000, 9)};
    std::vector<std::size_t> starts;
    const Bytes all = members(sources, starts);
    std::vector<int64_t> expectedGroups;
    for (const Bytes& s : sources) {
        RunLengthEncoder e;
        Bytes rle(runLengthBound(s.size()) + RUN_LENGTH_FINISH_BOUND);
        std::size_t k = e.encode(s.data(), s.size(), rle.data());
        k += e.finish(rle.data() + k);
        rle.resize(k);
        expectedGroups.push_back(items(rle));
    }
    const std::vector<Input> cases = {
        {"four members and a plain rest", all + hexBytes("00 51 5A 46")},
        {"damaged third member", withBits(all, starts, 2, 0, 87)},
        {"cut in the last member", Bytes(all.begin(), all.end() - 10)},
    };
    for (const Input& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::Decoded expected = testing::decodeStreaming(c.bytes, c.bytes.size(), 4096);
        for (const int threads : {1, 3}) {
            for (const std::size_t window :
                 {std::size_t{5}, std::size_t{3000}, std::size_t{70000}}) {
                SCOPED_TRACE(std::to_string(threads) + " threads, window " +
                             std::to_string(window));
                TaskPool pool(threads);
                MemberBatch batch;
                testing::Decoded got;
                std::vector<int64_t> groups;
                std::size_t pos = 0;
                std::size_t size = window;
                for (int guard = 0; guard < 10000; ++guard) {
                    const std::size_t k = std::min(size, c.bytes.size() - pos);
                    const bool atEnd = pos + k == c.bytes.size();
                    ASSERT_TRUE(batch.decode(pool, c.bytes.data() + pos, k, atEnd, 2));
                    for (std::size_t i = 0; i < batch.memberCount(); ++i) {
                        const ByteSpan s = batch.output(i);
                        got.bytes.insert(got.bytes.end(), s.data, s.data + s.size);
                        groups.push_back(batch.groups(i));
                    }
                    if (batch.status() == MemberBatch::Status::Damaged) {
                        got.damaged = true;
                        break;
                    }
                    if (batch.status() == MemberBatch::Status::Plain) {
                        got.bytes.insert(got.bytes.end(),
                                         c.bytes.begin() +
                                             static_cast<std::ptrdiff_t>(pos + batch.consumed()),
                                         c.bytes.end());
                        break;
                    }
                    if (batch.status() == MemberBatch::Status::Done)
                        break;
                    // More: go on after what was decoded, or widen the window.
                    size = batch.consumed() == 0 ? 2 * size : window;
                    pos += batch.consumed();
                }
                EXPECT_EQ(got.damaged, expected.damaged);
                ASSERT_EQ(got.bytes, expected.bytes);
                if (!expected.damaged) {
                    groups.resize(std::min(groups.size(), expectedGroups.size()));
                    EXPECT_EQ(groups, expectedGroups);
                }
            }
        }
    }
}

// Where damage is met decides the byte a file layer writes last
// (byteAtDamage): one decoder and the batches, on any thread count and
// whether a member is decoded whole or in chunks, tell the same place.
TEST(ParallelUnpack, DamageIsMetWhereOneDecoderMeetsIt)
{
    const Bytes one41 = testing::packBytes(hexBytes("41"));
    const Bytes escapes = testing::packBytes(repeat(0x1B, 4));
    const Bytes text = testing::packBytes(testing::textCorpus(20000, 10));
    // Escape groups everywhere: letters and lone escapes.
    Bytes groups = randomBytes(30000, 11);
    for (uint8_t& b : groups)
        b = b < 64 ? RUN_ESCAPE : static_cast<uint8_t>(0x41 + b % 7);
    const Bytes packedGroups = testing::packBytes(groups);
    const auto placeOfOne = [](const Bytes& in) {
        Decoder one;
        std::vector<uint8_t> room(1 << 16);
        std::size_t pos = 0;
        Decoder::Status status = Decoder::Status::More;
        for (int guard = 0; guard < 1000 && status == Decoder::Status::More; ++guard) {
            std::size_t used = 0;
            std::size_t produced = 0;
            status = one.update(in.data() + pos, in.size() - pos, used, room.data(), room.size(),
                                produced, true);
            pos += used;
        }
        return one.damagePlace();
    };
    const auto prefix = [](const Bytes& b, std::size_t n) {
        return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    };
    // Most cuts of it fall inside a group: the first from the middle on.
    std::size_t cut = packedGroups.size() / 2;
    while (cut < packedGroups.size() / 2 + 64 &&
           placeOfOne(prefix(packedGroups, cut)) != DamagePlace::EscapeGroup)
        ++cut;
    struct Case {
        const char* name;
        Bytes bytes;
        DamagePlace place;
    };
    const Case cases[] = {
        {"an escape group cut short", prefix(escapes, escapes.size() - 1),
         DamagePlace::EscapeGroup},
        {"a later description cut short", one41 + hexBytes("51 5A 46 01 00 00 00 3D 01 00 00"),
         DamagePlace::Head},
        {"a later header that cannot hold itself", one41 + member(1, 87, "") + text,
         DamagePlace::Head},
        {"a later tree with no leaf", one41 + member(3, 100, tokens("3") + "000000000"),
         DamagePlace::Item},
        {"a text member cut in its middle", one41 + prefix(text, 5000), DamagePlace::Item},
        {"a member of groups cut inside a group", one41 + prefix(packedGroups, cut),
         DamagePlace::EscapeGroup},
        {"no damage", one41 + text, DamagePlace::None},
    };
    UnpackTuning tiny;
    tiny.largeMember = 300;
    tiny.chunkBytes = 256;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(placeOfOne(c.bytes), c.place) << "one decoder";
        for (const int threads : THREAD_COUNTS) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            TaskPool pool(threads);
            MemberBatch batch(tiny);
            DamagePlace got = DamagePlace::None;
            for (std::size_t at = 0;;) {
                ASSERT_TRUE(batch.decode(pool, c.bytes.data() + at, c.bytes.size() - at, true, 2));
                if (batch.status() == MemberBatch::Status::Damaged)
                    got = batch.damagePlace();
                if (batch.status() != MemberBatch::Status::More)
                    break;
                ASSERT_GT(batch.consumed(), 0u);
                at += batch.consumed();
            }
            EXPECT_EQ(got, c.place);
        }
    }
}

// A member that decodes to more than the output limit is not accepted,
// whether it is decoded whole or in chunks: the batch ends before it, and
// the members before it are given as without the limit.
TEST(ParallelUnpack, MemberOutputLimitEndsTheBatchBeforeALargerMember)
{
    const std::vector<Bytes> sources = {testing::textCorpus(3000, 1), testing::textCorpus(40000, 2),
                                        testing::textCorpus(3000, 3)};
    std::vector<std::size_t> starts;
    const Bytes all = members(sources, starts);
    UnpackTuning chunked;
    chunked.largeMember = 2048;
    chunked.chunkBytes = 1024;
    for (const UnpackTuning& tuning : {UnpackTuning{}, chunked}) {
        for (const int threads : {1, 3}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, large member " +
                         std::to_string(tuning.largeMember));
            TaskPool pool(threads);
            MemberBatch batch(tuning);
            batch.setMemberOutputLimit(10000);
            ASSERT_TRUE(batch.decode(pool, all.data(), all.size(), true));
            EXPECT_EQ(batch.status(), MemberBatch::Status::More);
            ASSERT_EQ(batch.memberCount(), 1u);
            EXPECT_EQ(batch.consumed(), starts[1]);
            const ByteSpan first = batch.output(0);
            EXPECT_EQ(Bytes(first.data, first.data + first.size), sources[0]);
            // Without the limit the rest is decoded as usual.
            batch.setMemberOutputLimit(SIZE_MAX);
            ASSERT_TRUE(batch.decode(pool, all.data() + starts[1], all.size() - starts[1], true));
            EXPECT_EQ(batch.status(), MemberBatch::Status::Done);
            ASSERT_EQ(batch.memberCount(), 2u);
            const ByteSpan second = batch.output(0);
            EXPECT_EQ(Bytes(second.data, second.data + second.size), sources[1]);
        }
    }
}

}  // namespace
}  // namespace qzf::codec
