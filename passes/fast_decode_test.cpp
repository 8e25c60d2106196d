// passes/fast_decode_test.cpp
// Tests that the batched reader (readBytes: the decoder's fast loop and the
// plain copy) moves in lock-step with byte-by-byte readByte: the same bytes, the
// same fields after every batch, the same member ends and failure codes, on
// packed files of many shapes and on damaged ones.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packedfile/packed_file.h"
#include "passes/passes.h"
#include "tests/support/test_support.h"

namespace qzf {
namespace {

using testing::Bytes;
using testing::ScratchDir;

// The fields a reader's caller can see, or that decide what comes next.
struct ReaderState {
    int64_t bitPos, byteCount, offset;
    uint16_t bufferIndex, bufferFill;
    uint8_t bitsLeft, runByte;
    int16_t runRemaining;
    bool isPacked, damaged, memberEnd, fileEnd;
    bool operator==(const ReaderState&) const = default;
};

ReaderState stateOf(PackedFile& f)
{
    const bool memberEnd = atMemberEnd(f);
    return {f.bitPos,
            f.byteCount,
            currentOffset(f),
            f.bufferIndex,
            f.bufferFill,
            f.bitsLeft,
            f.runRemaining > 0 ? f.runByte : uint8_t{0},
            f.runRemaining,
            f.isPacked,
            f.damaged,
            memberEnd,
            atFileEnd(f)};
}

std::string describe(const ReaderState& s)
{
    return "bitPos " + std::to_string(s.bitPos) + " byteCount " + std::to_string(s.byteCount) +
           " offset " + std::to_string(s.offset) + " index " + std::to_string(s.bufferIndex) +
           " bitsLeft " + std::to_string(s.bitsLeft) + " run " + std::to_string(s.runRemaining) +
           " damaged " + std::to_string(s.damaged);
}

// Reads the whole file twice at once: batches through readBytes on one
// record, single bytes through readByte on the other, comparing after every
// batch, each record in a run of its own. The bytes read go to out, the
// failure code both runs end with to error.
void readInLockStep(const std::string& path, std::size_t batch, bool stopAtProgress, Bytes& out,
                    uint8_t& error)
{
    RunContext fastRun;
    RunContext singleRun;
    PackedFile fast(fastRun);
    PackedFile single(singleRun);
    assignPacked(fast, path);
    openRead(fast);
    assignPacked(single, path);
    openRead(single);
    EXPECT_EQ(fastRun.error, singleRun.error);
    out.clear();
    std::vector<uint8_t> chunk(batch);
    int guard = 0;
    while (!atFileEnd(single) && ++guard < 1'000'000) {
        EXPECT_FALSE(atFileEnd(fast));
        while (!atMemberEnd(single)) {
            const std::size_t n = readBytes(fast, chunk.data(), batch, stopAtProgress);
            ASSERT_GT(n, 0u) << describe(stateOf(single));
            for (std::size_t i = 0; i < n; ++i) {
                uint8_t b = 0;
                readByte(single, b);
                ASSERT_EQ(b, chunk[i]) << "byte " << out.size() + i;
                // A batch that stops at progress ends at the first byte that
                // leaves the count at a multiple of 1024.
                if (stopAtProgress && i + 1 < n) {
                    ASSERT_NE(single.byteCount & 1023, 0) << "byte " << out.size() + i;
                }
            }
            out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
            const ReaderState a = stateOf(fast);
            const ReaderState b = stateOf(single);
            ASSERT_TRUE(a == b) << "batched: " << describe(a) << "\nsingle:  " << describe(b);
            ASSERT_EQ(fastRun.error, singleRun.error);
        }
        if (!atFileEnd(single)) {
            nextMember(single);
            nextMember(fast);
        }
    }
    abandonPacked(fast);
    abandonPacked(single);
    closePacked(fast);
    closePacked(single);
    EXPECT_EQ(decodeTreeNodes(fast), 0) << "a decode tree was left";
    EXPECT_EQ(decodeTreeNodes(single), 0) << "a decode tree was left";
    EXPECT_EQ(fastRun.error, singleRun.error);
    error = singleRun.error;
}

Bytes packed(const ScratchDir& dir, const Bytes& source)
{
    testing::writeFile(dir.file("src"), source);
    EXPECT_EQ(compressFile(dir.file("src"), dir.file("src.qzf"), false), ERR_NONE);
    return testing::readFile(dir.file("src.qzf"));
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Sources of the shapes that matter to the decoder.
std::vector<std::pair<std::string, Bytes>> sources()
{
    std::vector<std::pair<std::string, Bytes>> out;
    out.emplace_back("random", testing::randomBytes(70'000, 1));
    Bytes text;
    const std::string words = "static inline int  foo(void) {\n\treturn  x->y;\n}\n\n";
    for (int i = 0; text.size() < 90'000; ++i)
        text.insert(text.end(), words.begin() + i % 7, words.end());
    out.emplace_back("text", text);
    Bytes runs;
    for (int i = 0; runs.size() < 60'000; ++i)
        runs.insert(runs.end(), static_cast<std::size_t>(1 + (i * 37) % 700),
                    static_cast<uint8_t>(i % 5 == 0 ? RUN_ESCAPE : i % 251));
    out.emplace_back("runs and escapes", runs);
    // Counts that grow like Fibonacci numbers give codes far longer than
    // one table look-up covers.
    Bytes skewed;
    uint64_t a = 1;
    uint64_t b = 1;
    for (int v = 0; v < 26; ++v) {
        skewed.insert(skewed.end(), a, static_cast<uint8_t>(v * 9 + 40));
        const uint64_t c = a + b;
        a = b;
        b = c;
    }
    // Shuffle them, so that the runs do not swallow the skew.
    uint32_t x = 12345;
    for (std::size_t i = skewed.size() - 1; i > 0; --i) {
        x = x * 1103515245u + 12345u;
        std::swap(skewed[i], skewed[(x >> 8) % (i + 1)]);
    }
    out.emplace_back("long codes", skewed);
    Bytes all;
    for (int r = 0; r < 40; ++r)
        for (int v = 0; v < 256; ++v)
            all.push_back(static_cast<uint8_t>(v ^ r));
    out.emplace_back("all values", all);
    out.emplace_back("one byte", Bytes{0x41});
    return out;
}

class FastDecodeTest : public ::testing::Test {
  protected:
    ScratchDir dir;
};

TEST_F(FastDecodeTest, BatchesMatchSingleBytesOnValidFiles)
{
    for (const auto& [name, source] : sources()) {
        const Bytes member = packed(dir, source);
        const Bytes other = packed(dir, Bytes(300, 0x7A));
        const std::vector<std::pair<std::string, Bytes>> files = {
            {"one member", member},
            {"two members", concat({member, other})},
            {"member and one byte", concat({member, Bytes{0x55}})},
            {"member and plain bytes", concat({member, testing::randomBytes(1500, 9)})},
        };
        for (const auto& [shape, bytes] : files) {
            testing::writeFile(dir.file("in"), bytes);
            for (const std::size_t batch : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
                for (const bool stop : {false, true}) {
                    std::string trace = name;
                    trace += ", " + shape + ", batch " + std::to_string(batch);
                    trace += stop ? ", progress stops" : "";
                    SCOPED_TRACE(trace);
                    Bytes out;
                    uint8_t error = ERR_OTHER;
                    readInLockStep(dir.file("in"), batch, stop, out, error);
                    EXPECT_EQ(error, ERR_NONE);
                    if (shape == "one member") {
                        EXPECT_EQ(out, source);
                    }
                }
            }
        }
    }
}

TEST_F(FastDecodeTest, BatchesMatchSingleBytesOnDamagedFiles)
{
    int damagedSeen = 0;
    for (const auto& [name, source] : sources()) {
        const Bytes member = packed(dir, source);
        std::vector<Bytes> damaged;
        for (const std::size_t cut : {member.size() / 3, member.size() / 2, member.size() - 1})
            if (cut > 11)
                damaged.emplace_back(member.begin(),
                                     member.begin() + static_cast<std::ptrdiff_t>(cut));
        for (int flip = 1; flip <= 6; ++flip) {
            Bytes b = member;
            const std::size_t at = 11 + (member.size() - 11) * static_cast<std::size_t>(flip) / 7;
            if (at < b.size()) {
                b[at] = static_cast<uint8_t>(b[at] ^ (0x81u >> (flip % 8)));
                damaged.push_back(b);
            }
        }
        Bytes longer = member;
        longer[10] = static_cast<uint8_t>(longer[10] + 1);  // a bit count far past the data
        damaged.push_back(longer);
        for (std::size_t i = 0; i < damaged.size(); ++i) {
            testing::writeFile(dir.file("in"), damaged[i]);
            for (const std::size_t batch : {std::size_t{3}, std::size_t{4096}}) {
                SCOPED_TRACE(name + ", damaged file " + std::to_string(i) + ", batch " +
                             std::to_string(batch));
                Bytes out;
                uint8_t error = ERR_NONE;
                readInLockStep(dir.file("in"), batch, batch == 3, out, error);
                damagedSeen += error == ERR_DAMAGED ? 1 : 0;
            }
        }
    }
    EXPECT_GT(damagedSeen, 0);  // the cases do reach the damage checks
}

}  // namespace
}  // namespace qzf
