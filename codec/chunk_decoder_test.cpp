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
#include "codec/run_length.h"

namespace qzf::codec {
namespace {

using qzf::testing::hexBytes;
using qzf::testing::operator+;  // NOLINT(misc-unused-using-decls): used as a + b
using qzf::testing::randomBytes;
using qzf::testing::repeat;
using testing::Bytes;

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
        uint32_t bits = static_cast<uint32_t>(in[7]) | (static_cast<uint32_t>(in[8]) << 8) |
                        (static_cast<uint32_t>(in[9]) << 16) |
                        (static_cast<uint32_t>(in[10]) << 24);
        bits -= static_cast<uint32_t>(cut);
        for (int i = 0; i < 4; ++i)
            in[7 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(bits >> (8 * i));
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

}  // namespace
}  // namespace qzf::codec
