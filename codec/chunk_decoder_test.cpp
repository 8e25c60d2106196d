// codec/chunk_decoder_test.cpp
// Tests that a member decoded in chunks on several threads gives the
// decoder's bytes, progress count and end: text, binary and random data
// (codes of one length, so that chunk starts fall on the byte grid), runs
// and escapes cut by chunks in every state of the grammar, chunks of many
// sizes; and that whatever a Decoder must settle is left to it (small
// payloads, trees that are not full, damage, a bit count cut anywhere).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/chunk_decoder.h"
#include "codec/codec_test_support.h"
#include "codec/decoder.h"
#include "codec/run_length.h"

namespace qzf::codec {
namespace {

using qzf::testing::hexBytes;
using qzf::testing::operator+;  // NOLINT(misc-unused-using-decls): used as a + b
using qzf::testing::randomBytes;
using qzf::testing::repeat;
using testing::Bytes;
using testing::Decoded;
using testing::decodeOneShot;

struct Source {
    std::string name;
    Bytes bytes;
};

std::vector<Source> sources()
{
    return {
        {"text", testing::textCorpus(400000, 41)},
        {"binary", testing::skewedCorpus(300000, 42, true)},
        {"random", randomBytes(200000, 43)},
        {"runs", testing::runsCorpus(600000, 44)},
        {"all escapes", repeat(0x1B, 3000000)},
        {"one value", repeat(0x41, 2000000) + hexBytes("42")},
    };
}

// The items of the run-length form of src: a literal or an escape group each.
int64_t items(const Bytes& src)
{
    RunLengthEncoder e;
    Bytes rle(runLengthBound(src.size()) + RUN_LENGTH_FINISH_BOUND);
    std::size_t n = e.encode(src.data(), src.size(), rle.data());
    n += e.finish(rle.data() + n);
    int64_t count = 0;
    for (std::size_t i = 0; i < n; ++count)
        i += rle[i] != RUN_ESCAPE ? 1 : rle[i + 1] <= 1 ? 2 : 3;
    return count;
}

// Sets the stored bit count of the member at in[0].
void setBitCount(Bytes& in, uint32_t bits)
{
    for (int i = 0; i < 4; ++i)
        in[7 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(bits >> (8 * i));
}

TEST(ChunkDecoder, MembersInChunksOfManySizes)
{
    for (const Source& s : sources()) {
        SCOPED_TRACE(s.name);
        const Bytes packed = testing::packBytes(s.bytes);
        const Bytes withNext = packed + hexBytes("51 5A 46");  // the end is found, not assumed
        const int64_t expectedGroups = items(s.bytes);
        for (const int threads : {2, 3, 8}) {
            TaskPool pool(threads);
            // Codes of nearly one length (random data) take a few thousand
            // bits to meet: their chunks must leave room for that.
            const std::vector<std::size_t> chunks =
                s.name == "random" ? std::vector<std::size_t>{8192, 40000}
                                   : std::vector<std::size_t>{1024, 3000, 40000};
            for (const std::size_t chunk : chunks) {
                SCOPED_TRACE(std::to_string(threads) + " threads, chunks of " +
                             std::to_string(chunk));
                if (packed.size() < 3 * chunk)
                    continue;
                MallocBuffer out;
                ChunkResult r;
                ASSERT_TRUE(decodeChunked(pool, withNext.data(), withNext.size(), chunk, out, r));
                ASSERT_TRUE(r.handled);
                EXPECT_EQ(r.end, static_cast<int64_t>(packed.size()));
                EXPECT_EQ(r.groups, expectedGroups);
                ASSERT_EQ(Bytes(out.data(), out.data() + out.size()), s.bytes);
            }
        }
    }
}

// A bit count made smaller by 1 to 40 bits ends the payload at every kind
// of place: after an item, inside a code, inside an escape group. Where the
// chunks decode it, they give what the decoder gives, which must not be
// damage; where the decoder finds damage they leave it to the decoder.
TEST(ChunkDecoder, BitCountsCutAnywhere)
{
    const Bytes src = testing::runsCorpus(300000, 45);
    const Bytes packed = testing::packBytes(src);
    TaskPool pool(3);
    int handled = 0;
    int left = 0;
    for (int cut = 1; cut <= 40; ++cut) {
        SCOPED_TRACE(cut);
        Bytes in = packed;
        setBitCount(in,
                    static_cast<uint32_t>(storedBitCount(in.data())) - static_cast<uint32_t>(cut));
        // The decoder on this member alone: the bytes after it are plain.
        const testing::Decoded expected = testing::decodeOneShot(in);
        MallocBuffer out;
        ChunkResult r;
        ASSERT_TRUE(decodeChunked(pool, in.data(), in.size(), 2048, out, r));
        if (!r.handled) {
            ++left;
            continue;
        }
        ++handled;
        EXPECT_FALSE(expected.damaged);
        const Bytes got(out.data(), out.data() + out.size());
        const Bytes rest(in.begin() + r.end, in.end());
        ASSERT_EQ(got + rest, expected.bytes);
    }
    EXPECT_GT(handled, 0);
    EXPECT_GT(left, 0);
}

TEST(ChunkDecoder, LeavesToTheDecoderWhatOnlyItSettles)
{
    const Bytes big = testing::packBytes(testing::textCorpus(200000, 46));
    Bytes truncated(big.begin(), big.end() - 100);
    Bytes broken = big;
    broken[7] = 10;  // a bit count below the header's
    broken[8] = 0;
    broken[9] = 0;
    broken[10] = 0;
    // A description whose tree has a leaf without a symbol: "0 3" makes the
    // root's 0-child and ends; the payload's bits are then decoded by no one.
    Bytes notFull = testing::member(1, 200000, testing::tokens("0 12 3"));
    notFull.resize(30000, 0x55);
    struct Case {
        const char* name;
        const Bytes* in;
        std::size_t chunk;
    };
    const Case cases[] = {
        {"payload shorter than two chunks", &big, big.size()},
        {"data ends before the bit count", &truncated, 2048},
        {"bit count below the header", &broken, 2048},
        {"tree not full", &notFull, 2048},
    };
    TaskPool pool(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MallocBuffer out;
        ChunkResult r;
        ASSERT_TRUE(decodeChunked(pool, c.in->data(), c.in->size(), c.chunk, out, r));
        EXPECT_FALSE(r.handled);
    }
}

// Both decoders read the tree with one reader: the full tree of 256 leaves
// (511 nodes) decodes in chunks as the decoder decodes it; one node more is
// damage to the decoder, in the header, and left to it by the chunks.
TEST(ChunkDecoder, SharesTheDecodersTreeLimit)
{
    TaskPool pool(3);
    Bytes expected;
    const Bytes full = testing::fullTreeMember(0, 64, expected);
    const Decoded streamed = decodeOneShot(full);
    EXPECT_FALSE(streamed.damaged);
    EXPECT_EQ(streamed.bytes, expected);
    MallocBuffer out;
    ChunkResult r;
    ASSERT_TRUE(decodeChunked(pool, full.data(), full.size(), 1024, out, r));
    ASSERT_TRUE(r.handled);
    EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), expected);

    const Bytes tooMany = testing::fullTreeMember(1, 64, expected);
    Decoder d;
    std::vector<uint8_t> room(1 << 20);
    std::size_t used = 0;
    std::size_t produced = 0;
    EXPECT_EQ(
        d.update(tooMany.data(), tooMany.size(), used, room.data(), room.size(), produced, true),
        Decoder::Status::Damaged);
    EXPECT_EQ(produced, 0u);
    EXPECT_EQ(d.damagePlace(), DamagePlace::Head);
    out.clear();
    ASSERT_TRUE(decodeChunked(pool, tooMany.data(), tooMany.size(), 1024, out, r));
    EXPECT_FALSE(r.handled);
}

// ---- Rounds from a moving window ----------------------------------------------------

// What decoding the member at in[0] gives when driven as the program drives
// it: rounds over a window of at most `window` bytes from each round's first
// byte (doubled when a round asks for more), the rest, where the chunks
// decline, by a decoder resumed at that place and given what follows. The
// bytes after the member are plain, as in decodeOneShot.
struct Driven {
    Decoded decoded;
    int rounds = 0;
    bool resumed = false;
};

Driven driveRounds(TaskPool& pool, const Bytes& in, const StreamedMember::Limits& limits,
                   std::size_t window)
{
    using Step = StreamedMember::Step;
    Driven d;
    StreamedMember member(pool, limits);
    Step step = Step::Decline;
    std::size_t have = std::min(in.size(), window);
    for (;;) {
        EXPECT_TRUE(member.begin(in.data(), have, have == in.size(), step));
        if (step != Step::NeedInput)
            break;
        EXPECT_LT(have, in.size());
        have = std::min(in.size(), 2 * have);
    }
    if (step == Step::Decline) {
        d.decoded = decodeOneShot(in);
        return d;
    }
    MallocBuffer out;
    std::size_t size = window;
    for (;;) {
        const auto first = static_cast<std::size_t>(member.firstByte());
        const std::size_t n = std::min(in.size() - first, size);
        EXPECT_TRUE(member.round(in.data() + first, n, first + n == in.size(), out, step));
        if (step == Step::NeedInput) {
            EXPECT_LT(first + n, in.size());
            size *= 2;
            continue;
        }
        if (step == Step::Decline)
            break;
        ++d.rounds;
        size = window;
        if (step == Step::Finished) {
            d.decoded.bytes.assign(out.data(), out.data() + out.size());
            const Bytes rest(in.begin() + member.end(), in.end());
            d.decoded = Decoded{d.decoded.bytes + rest, false};
            return d;
        }
    }
    // The decoder, from the byte that holds the round's first bit.
    d.resumed = true;
    d.decoded.bytes.assign(out.data(), out.data() + out.size());
    const auto at = static_cast<std::size_t>(member.position() >> 3);
    if (at >= in.size()) {
        d.decoded.damaged = true;
        return d;
    }
    Decoder decoder;
    EXPECT_TRUE(decoder.resume(in.data(), member.headBytes(), member.position(), member.stage(),
                               member.count(), member.groups(), in[at]));
    std::vector<uint8_t> room(1 << 16);
    std::size_t pos = at + 1;
    for (;;) {
        std::size_t used = 0;
        std::size_t produced = 0;
        const Decoder::Status status = decoder.update(in.data() + pos, in.size() - pos, used,
                                                      room.data(), room.size(), produced, true);
        pos += used;
        d.decoded.bytes.insert(d.decoded.bytes.end(), room.begin(),
                               room.begin() + static_cast<std::ptrdiff_t>(produced));
        if (status == Decoder::Status::Damaged) {
            d.decoded.damaged = true;
            return d;
        }
        if (status == Decoder::Status::Done)
            return d;
    }
}

TEST(StreamedMember, RoundsGiveTheDecodersBytesWhereverTheyEnd)
{
    StreamedMember::Limits small;
    small.chunkBytes = 4096;
    small.roundOutput = 512 * 1024;  // runs make rounds smaller: fewer chunks, then smaller ones
    small.roundSymbols = 64 * 1024;
    const Bytes text = testing::packBytes(testing::textCorpus(900000, 51));
    const Bytes runs = testing::packBytes(testing::runsCorpus(1500000, 52));
    const Bytes random = testing::packBytes(randomBytes(400000, 53));
    const Bytes escapes =
        testing::packBytes(repeat(0x1B, 1500000) + testing::textCorpus(400000, 54));
    Bytes cutBits = runs;
    setBitCount(cutBits, static_cast<uint32_t>(storedBitCount(runs.data())) - 17);
    struct Case {
        std::string name;
        Bytes in;
        bool damaged;
    };
    std::vector<Case> cases = {
        {"text, then other bytes", text + hexBytes("51 5A 46 00"), false},
        {"runs", runs, false},
        {"random", random, false},
        {"escapes, then text", escapes, false},
        {"bit count moved back into an escape group", cutBits, true},
        {"truncated near the end", Bytes(text.begin(), text.end() - 3), true},
        {"truncated in the middle",
         Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(text.size() / 2)), true},
        {"truncated in an early round", Bytes(runs.begin(), runs.begin() + 30000), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What a decoder delivers, up to damage where there is damage.
        const Decoded expected = testing::decodeStreaming(c.in, 1 << 16, 1 << 16);
        EXPECT_EQ(expected.damaged, c.damaged);
        for (const int threads : {2, 3, 8}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            TaskPool pool(threads);
            for (const std::size_t window : {std::size_t{20000}, std::size_t{300000}}) {
                SCOPED_TRACE("window " + std::to_string(window));
                const Driven d = driveRounds(pool, c.in, small, window);
                EXPECT_EQ(d.decoded.damaged, expected.damaged);
                ASSERT_TRUE(d.decoded.bytes == expected.bytes)
                    << "the bytes differ: " << d.decoded.bytes.size() << " against "
                    << expected.bytes.size() << ", resumed " << d.resumed << ", rounds "
                    << d.rounds;
                // Valid members are decoded in rounds to their end; at damage
                // the rounds leave the rest to a decoder.
                if (c.damaged) {
                    EXPECT_TRUE(d.resumed);
                } else {
                    EXPECT_GT(d.rounds, 1);
                }
            }
        }
    }
}

// Where the decoder goes on from, it counts what the rounds counted: its
// progress count and the end it finds are those of a decoder from the start.
TEST(StreamedMember, ResumedDecoderCountsOnFromTheRounds)
{
    const Bytes src = testing::runsCorpus(2000000, 55) + testing::textCorpus(300000, 56);
    const Bytes packed = testing::packBytes(src);
    const Bytes in = packed + hexBytes("41");
    StreamedMember::Limits limits;
    limits.chunkBytes = 4096;
    TaskPool pool(3);
    StreamedMember member(pool, limits);
    StreamedMember::Step step = StreamedMember::Step::Decline;
    ASSERT_TRUE(member.begin(in.data(), in.size(), true, step));
    ASSERT_EQ(step, StreamedMember::Step::Round);
    MallocBuffer out;
    for (int i = 0; i < 3; ++i) {
        const auto first = static_cast<std::size_t>(member.firstByte());
        ASSERT_TRUE(member.round(in.data() + first, in.size() - first, true, out, step));
        ASSERT_EQ(step, StreamedMember::Step::Round);
    }
    const auto at = static_cast<std::size_t>(member.position() >> 3);
    Decoder decoder(false, Decoder::MemberMode{true, false});
    ASSERT_TRUE(decoder.resume(in.data(), member.headBytes(), member.position(), member.stage(),
                               member.count(), member.groups(), in[at]));
    Bytes rest(src.size());
    std::size_t used = 0;
    std::size_t produced = 0;
    ASSERT_EQ(decoder.update(in.data() + at + 1, in.size() - at - 1, used, rest.data(), rest.size(),
                             produced, true),
              Decoder::Status::Done);
    EXPECT_EQ(decoder.memberEnd(), static_cast<int64_t>(packed.size()));
    EXPECT_EQ(decoder.groupCount(), items(src));
    const Bytes got = Bytes(out.data(), out.data() + out.size()) +
                      Bytes(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(produced));
    EXPECT_TRUE(got == src);
    // A place before the end of the description is refused.
    EXPECT_FALSE(decoder.resume(in.data(), member.headBytes(), HEADER_BITS + 4, 0, 0, 0, in[11]));
}

}  // namespace
}  // namespace qzf::codec
