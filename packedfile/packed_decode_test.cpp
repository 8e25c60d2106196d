// packedfile/packed_decode_test.cpp
// Tests that a PackedFile reader recognises packed members, decodes them
// through the described tree with runs expanded, steps from member to member
// at the right byte, and ends damaged members in an orderly way (code 6,
// no runaway loop, no tree nodes left behind).

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "packedfile/packed_file.h"
#include "platform/files.h"
#include "tests/support/test_support.h"

namespace qzf {
namespace {

using testing::Bytes;
using testing::operator+;  // NOLINT(misc-unused-using-decls): used as a + b
using testing::hexBytes;
using testing::packBits;
using testing::ScratchDir;
using testing::tokens;

class PackedDecodeTest : public ::testing::Test {
  protected:
    RunContext run;  // the failure state every record of a test reports to
};

// ---- An independent member writer: bit strings, most significant bit first --

std::string repeat(std::string_view s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

std::string byteBits(uint8_t b)
{
    std::string out;
    for (int i = 7; i >= 0; --i)
        out += ((b >> i) & 1) != 0 ? '1' : '0';
    return out;
}

std::string le32Bits(uint32_t v)
{
    std::string out;
    for (int i = 0; i < 4; ++i)
        out += byteBits(static_cast<uint8_t>(v >> (8 * i)));
    return out;
}

// Codes as bit strings from the root down, by symbol.
using Codes = std::map<int, std::string>;

// The description in the writer's order: every symbol up to the highest
// coded one, absent ones as a lone leaf token (placed on the root); the end
// token unless symbol 255 is coded.
std::string describe(const Codes& codes)
{
    const int maxSym = codes.rbegin()->first;
    std::string out;
    for (int s = 0; s <= maxSym; ++s) {
        if (const auto it = codes.find(s); it != codes.end()) {
            for (const char c : it->second)
                out += c == '0' ? "00" : "01";
        }
        out += "10";
    }
    if (maxSym < 255)
        out += "11";
    return out;
}

std::string encode(const Codes& codes, const Bytes& stream)
{
    std::string out;
    for (const uint8_t b : stream)
        out += codes.at(b);
    return out;
}

int64_t countBits(std::string_view bits)
{
    int64_t n = 0;
    for (const char c : bits)
        n += (c == '0' || c == '1') ? 1 : 0;
    return n;
}

// A whole member: signature, the two 32-bit fields, then the bits after the
// header, zero-filled. The bit count defaults to the true one.
Bytes member(uint32_t storedSize, const std::string& body, int64_t storedBits = -1)
{
    const auto bitCount =
        static_cast<uint32_t>(storedBits >= 0 ? storedBits : 88 + countBits(body));
    return packBits(byteBits('Q') + byteBits('Z') + byteBits('F') + le32Bits(storedSize) +
                    le32Bits(bitCount) + body);
}

Bytes member(uint32_t storedSize, const Codes& codes, const Bytes& stream)
{
    return member(storedSize, describe(codes) + encode(codes, stream));
}

Bytes times(int n, uint8_t b)
{
    return Bytes(static_cast<std::size_t>(n), b);
}

// ---- Fixtures, derived by hand -----------------------------------------------

const std::string AA15 = repeat("AA ", 15);

// One byte 41: 41 = 0, 00 = 1 (the dummy); bit count 227.
const Bytes ONE_41 = hexBytes("51 5A 46  01 00 00 00  E3 00 00 00  6A" + AA15 + "A2 C0");
const Codes ONE_41_CODES = {{0x00, "1"}, {0x41, "0"}};
// One byte 00: 01 = 0 (the dummy), 00 = 1; bit count 99.
const Bytes ONE_00 = hexBytes("51 5A 46  01 00 00 00  63 00 00 00  62 E0");
const Codes ONE_00_CODES = {{0x00, "1"}, {0x01, "0"}};
// 41 42: 42 = 0, 41 = 1; bit count 230.
const Bytes TWO = hexBytes("51 5A 46  02 00 00 00  E6 00 00 00" + AA15 + "AA 98 B8");
const Codes TWO_CODES = {{0x41, "1"}, {0x42, "0"}};
// A hundred 41, the stream 1B 63 41: 1B = 0, 63 = 10, 41 = 11; bit count 305.
const Bytes HUNDRED = hexBytes("51 5A 46  64 00 00 00  31 01 00 00" + repeat("AA ", 6) + "A8" +
                               repeat("AA ", 9) + "A5" + repeat("AA ", 8) + "A4 B5 80");
const Codes HUNDRED_CODES = {{0x1B, "0"}, {0x41, "11"}, {0x63, "10"}};
// 00 01 00 01 01 00: 00 = 0, 01 = 1; 10 description bits and 6 payload bits
// end exactly on a byte boundary (bit count 104, 13 bytes, no fill).
const Bytes ALIGNED = hexBytes("51 5A 46  06 00 00 00  68 00 00 00  26 D6");
const Codes ALIGNED_CODES = {{0x00, "0"}, {0x01, "1"}};
const Bytes ALIGNED_DATA = {0x00, 0x01, 0x00, 0x01, 0x01, 0x00};

// All 256 values with 8-bit codes (the full tree: 510 nodes below the root);
// 600 bytes of payload, so that the member covers three blocks.
Codes identityCodes()
{
    Codes codes;
    for (int s = 0; s < 256; ++s)
        codes[s] = byteBits(static_cast<uint8_t>(s));
    return codes;
}
const Bytes WIDE_DATA = [] {
    Bytes data = testing::randomBytes(600, 11);
    for (uint8_t& b : data) {
        if (b == RUN_ESCAPE)
            b = 0x1A;
    }
    return data;
}();
const Bytes WIDE = member(600, identityCodes(), WIDE_DATA);

// ---- Reading a file as the decompression pass does --------------------------

struct MemberSeen {
    bool packed;
    int64_t originalSize;
    int64_t byteCount;  // at the member's end
    bool operator==(const MemberSeen&) const = default;
};

void PrintTo(const MemberSeen& m, std::ostream* os)
{
    *os << (m.packed ? "packed" : "plain") << " size " << m.originalSize << " count "
        << m.byteCount;
}

struct Decoded {
    Bytes bytes;
    std::vector<MemberSeen> members;
    uint8_t error = ERR_NONE;
    bool hitLimit = false;        // the output bound stopped the loop
    int64_t nodesAfterOpen = 0;   // tree nodes of the first member
    int64_t nodesAfterClose = 0;  // still held after closePacked
    int64_t nodesLeft = 0;        // still held after closePacked and abandonPacked
    bool closed = false;
};

constexpr std::size_t OUTPUT_LIMIT = 1 << 16;

Decoded decodeFile(const Bytes& file)
{
    ScratchDir dir;
    const std::string path = dir.file("in.qzf");
    testing::writeFile(path, file);
    RunContext run;
    auto f = std::make_unique<PackedFile>(run);
    Decoded d;
    assignPacked(*f, path);
    openRead(*f);
    EXPECT_EQ(f->handle.state, platform::FileState::Reading);
    d.nodesAfterOpen = decodeTreeNodes(*f);
    d.members.push_back({f->isPacked, originalSize(*f), 0});
    while (!atFileEnd(*f)) {
        while (!atMemberEnd(*f)) {
            if (d.bytes.size() == OUTPUT_LIMIT) {
                d.hitLimit = true;
                break;
            }
            uint8_t b = 0;
            readByte(*f, b);
            d.bytes.push_back(b);
        }
        d.members.back().byteCount = f->byteCount;
        if (d.hitLimit)
            break;
        if (!atFileEnd(*f)) {
            nextMember(*f);
            d.members.push_back({f->isPacked, originalSize(*f), 0});
        }
    }
    d.members.back().byteCount = f->byteCount;
    d.error = run.error;
    closePacked(*f);
    d.nodesAfterClose = decodeTreeNodes(*f);
    abandonPacked(*f);
    d.nodesLeft = decodeTreeNodes(*f);
    d.closed = f->handle.state == platform::FileState::Closed;
    return d;
}

// ---- Complete packed files ---------------------------------------------------

struct FixtureCase {
    const char* name;
    Bytes file;
    uint32_t storedSize;
    Codes codes;
    Bytes stream;  // the run-length stream the payload carries
    Bytes decoded;
    int64_t byteCount;
    int64_t nodes;  // tree nodes below the root
};

const FixtureCase FIXTURE_CASES[] = {
    {"one byte 41", ONE_41, 1, ONE_41_CODES, {0x41}, {0x41}, 1, 2},
    {"one byte 00", ONE_00, 1, ONE_00_CODES, {0x00}, {0x00}, 1, 2},
    {"41 42", TWO, 2, TWO_CODES, {0x41, 0x42}, {0x41, 0x42}, 2, 2},
    {"a hundred 41", HUNDRED, 100, HUNDRED_CODES, {0x1B, 0x63, 0x41}, times(100, 0x41), 1, 4},
    {"a member ending on a byte boundary", ALIGNED, 6, ALIGNED_CODES, ALIGNED_DATA, ALIGNED_DATA, 6,
     2},
};

TEST_F(PackedDecodeTest, CompletePackedFilesDecodeToTheirSources)
{
    for (const FixtureCase& c : FIXTURE_CASES) {
        SCOPED_TRACE(c.name);
        // The hand-derived bytes and the little writer above agree.
        ASSERT_EQ(testing::toHex(member(c.storedSize, c.codes, c.stream)), testing::toHex(c.file));
        const Decoded d = decodeFile(c.file);
        EXPECT_EQ(d.error, ERR_NONE);
        EXPECT_EQ(d.bytes, c.decoded);
        EXPECT_EQ(d.members, (std::vector<MemberSeen>{{true, c.storedSize, c.byteCount}}));
        EXPECT_EQ(d.nodesAfterOpen, c.nodes);
        EXPECT_EQ(d.nodesAfterClose, 0);
        EXPECT_TRUE(d.closed);
    }
}

TEST_F(PackedDecodeTest, RunLengthStreamExpandsEveryEscapeForm)
{
    // Eight values with 3-bit codes; FF is among them, so the description has
    // 256 leaf tokens and no end token.
    const Codes codes = {{0x00, "000"}, {0x01, "001"}, {0x02, "010"}, {0x1B, "011"},
                         {0x41, "100"}, {0x42, "101"}, {0x43, "110"}, {0xFF, "111"}};
    const Bytes stream = hexBytes("41 1B 02 42 1B 00 1B 01 1B FF 43");
    const Bytes expected = Bytes{0x41} + times(3, 0x42) + times(3, 0x1B) + times(256, 0x43);
    ASSERT_EQ(expected.size(), 263u);

    ScratchDir dir;
    const std::string path = dir.file("in.qzf");
    testing::writeFile(path, member(263, codes, stream));
    auto f = std::make_unique<PackedFile>(run);
    assignPacked(*f, path);
    openRead(*f);
    ASSERT_EQ(run.error, ERR_NONE);
    ASSERT_TRUE(f->isPacked);
    EXPECT_EQ(originalSize(*f), 263) << "the stored size";
    EXPECT_EQ(f->bitPos, 88 + 256 * 2 + 8 * 3 * 2) << "the payload follows the 256th leaf token";
    EXPECT_EQ(decodeTreeNodes(*f), 14);

    Bytes got;
    while (!atMemberEnd(*f) && got.size() < 2 * expected.size()) {
        uint8_t b = 0;
        readByte(*f, b);
        got.push_back(b);
        if (got.size() == 4) {
            EXPECT_EQ(f->byteCount, 2) << "41, then the group 1B 02 42 counts once";
        }
        if (got.size() == 8) {
            // The first 43 of 1B FF 43: every bit is used, 255 copies pending.
            EXPECT_EQ(f->bitPos, f->totalBits);
            EXPECT_EQ(f->runRemaining, 255);
            EXPECT_FALSE(atMemberEnd(*f));
            EXPECT_FALSE(atFileEnd(*f));
        }
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(f->byteCount, 5);
    EXPECT_TRUE(atFileEnd(*f));
    EXPECT_EQ(run.error, ERR_NONE);
    closePacked(*f);
    EXPECT_EQ(run.error, ERR_NONE);
    EXPECT_EQ(decodeTreeNodes(*f), 0);
}

// ---- Members one after another, and other clean decodes ------------------------

struct SequenceCase {
    const char* name;
    Bytes file;
    Bytes expected;
    std::vector<MemberSeen> members;
    int64_t nodes = -1;  // tree nodes of the first member, when checked
};

const Bytes SIGNATURE_TEN = hexBytes("51 5A 46 01 02 03 04 05 06 07");
const Bytes PLAIN_TAIL = hexBytes("01 02 03 04 05");
const Bytes WIDE_CODES_OK = member(2, tokens(repeat("0", 255) + "2 12 3") + repeat("0", 255) + "1");

const SequenceCase SEQUENCE_CASES[] = {
    // All but the three-block row fit in the file's first, short block.
    {"two packed members: size and count start afresh",
     TWO + HUNDRED,
     Bytes{0x41, 0x42} + times(100, 0x41),
     {{true, 2, 2}, {true, 100, 1}}},
    {"a member over three blocks, then another",
     WIDE + ONE_00,
     WIDE_DATA + Bytes{0x00},
     {{true, 600, 600}, {true, 1, 1}},
     510},
    {"a member ending inside a byte, then one plain byte",
     ONE_41 + Bytes{0x7E},
     {0x41, 0x7E},
     {{true, 1, 1}, {false, 1, 1}}},
    {"a member ending inside a byte, then several plain bytes",
     ONE_00 + PLAIN_TAIL,
     Bytes{0x00} + PLAIN_TAIL,
     {{true, 1, 1}, {false, 5, 5}}},
    {"a member ending inside a byte, then a packed member",
     ONE_41 + ALIGNED,
     Bytes{0x41} + ALIGNED_DATA,
     {{true, 1, 1}, {true, 6, 6}}},
    {"a member, then 10 bytes beginning with the signature",
     ONE_41 + SIGNATURE_TEN,
     Bytes{0x41} + SIGNATURE_TEN,
     {{true, 1, 1}, {false, 10, 10}}},
    {"a byte-aligned member alone", ALIGNED, ALIGNED_DATA, {{true, 6, 6}}},
    {"a byte-aligned member, then exactly one byte: it is delivered",
     ALIGNED + Bytes{0x7E},
     ALIGNED_DATA + Bytes{0x7E},
     {{true, 6, 6}, {false, 1, 1}}},
    {"a byte-aligned member, then a packed member",
     ALIGNED + ONE_41,
     ALIGNED_DATA + Bytes{0x41},
     {{true, 6, 6}, {true, 1, 1}}},
    {"10 bytes beginning with the signature are plain",
     SIGNATURE_TEN,
     SIGNATURE_TEN,
     {{false, 10, 10}}},
    {"a file not beginning with the signature",
     hexBytes("51 5A 47 00 00 00 00 E3 00 00 00 6A"),
     hexBytes("51 5A 47 00 00 00 00 E3 00 00 00 6A"),
     {{false, 12, 12}}},
    {"an empty file", {}, {}, {{false, 0, 0}}},
    {"escape groups of the escape byte itself",
     member(7, Codes{{0x00, "00"}, {0x01, "01"}, {0x03, "10"}, {0x1B, "11"}},
            hexBytes("1B 03 1B  1B 00  00  01")),
     times(5, 0x1B) + Bytes{0x00, 0x01},
     {{true, 7, 4}}},
    // Not damage: absent values put their symbols on the root; the stored size
    // is only reported; a path of 255 steps is the deepest a writer makes.
    {"absent values on the root", ONE_41, {0x41}, {{true, 1, 1}}, 2},
    {"a stored size other than the decoded length",
     member(7, ONE_41_CODES, {0x41}),
     {0x41},
     {{true, 7, 1}}},
    {"a path of 255 steps", WIDE_CODES_OK, {0x00, 0x01}, {{true, 2, 2}}, 256},
};

TEST_F(PackedDecodeTest, MembersFollowOneAnotherAtTheRightByte)
{
    for (const SequenceCase& c : SEQUENCE_CASES) {
        SCOPED_TRACE(c.name);
        const Decoded d = decodeFile(c.file);
        EXPECT_EQ(d.error, ERR_NONE);
        EXPECT_FALSE(d.hitLimit);
        EXPECT_EQ(testing::toHex(d.bytes), testing::toHex(c.expected));
        EXPECT_EQ(d.members, c.members);
        if (c.nodes >= 0) {
            EXPECT_EQ(d.nodesAfterOpen, c.nodes);
        }
        EXPECT_EQ(d.nodesAfterClose, 0);
        EXPECT_TRUE(d.closed);
    }
}

// ---- Damaged members -----------------------------------------------------------

Bytes withBitCount(Bytes file, uint32_t bitCount)
{
    for (int i = 0; i < 4; ++i)
        file[static_cast<std::size_t>(7 + i)] = static_cast<uint8_t>(bitCount >> (8 * i));
    return file;
}

Bytes firstBytes(const Bytes& file, std::size_t n)
{
    return Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
}

// The fill bits after a cut-off group would decode as 00, a count or value.
const Codes ESCAPE_CODES = {{0x00, "0"}, {0x05, "10"}, {0x1B, "11"}};

struct DamageCase {
    const char* name;
    Bytes file;
};

const DamageCase DAMAGE_CASES[] = {
    {"the data runs out before the bit count", firstBytes(HUNDRED, HUNDRED.size() - 1)},
    {"a bit count far beyond the data", withBitCount(ONE_41, 0x7FFFFFFF)},
    {"a bit count below the header's 88", withBitCount(ONE_41, 87)},
    {"a negative bit count", withBitCount(ONE_41, 0x80000000)},
    {"11 bytes beginning with the signature: taken as packed",
     hexBytes("51 5A 46 00 00 00 00 00 00 00 00")},
    {"a header and no description", hexBytes("51 5A 46 01 00 00 00 58 00 00 00")},
    {"a description that does not end within the data", firstBytes(ONE_41, 20)},
    // Payloads that would decode if the limits were not kept.
    {"a description deeper than 255 steps",
     member(1, tokens(repeat("0", 256) + "2 12 3") + repeat("0", 256))},
    {"a description of more than 510 nodes",
     member(1, tokens(repeat("0", 255) + "2" + repeat("1", 255) + "2 102 3") + "10")},
    {"a payload bit to a missing child", member(1, tokens("0 2 3") + "1")},
    {"a root without children", member(1, tokens("3") + "0")},
    {"a leaf that no leaf token gave a symbol", member(1, tokens("0 3") + "0")},
    {"a run escape cut off before its count", member(1, ESCAPE_CODES, {0x1B})},
    {"a run escape cut off before its value", member(7, ESCAPE_CODES, {0x00, 0x1B, 0x05})},
};

TEST_F(PackedDecodeTest, DamagedMembersEndWithCode6AndLeaveNoNodes)
{
    for (const DamageCase& c : DAMAGE_CASES) {
        SCOPED_TRACE(c.name);
        const Decoded d = decodeFile(c.file);
        EXPECT_EQ(d.error, ERR_DAMAGED);
        ASSERT_FALSE(d.members.empty());
        EXPECT_TRUE(d.members.front().packed);
        EXPECT_EQ(d.members.size(), 1u) << "the file counts as ended";
        EXPECT_FALSE(d.hitLimit);
        EXPECT_LE(d.bytes.size(), 16u) << "nothing much is delivered past the damage";
        EXPECT_EQ(d.nodesLeft, 0);
        EXPECT_TRUE(d.closed);
    }
}

TEST_F(PackedDecodeTest, DamageFollowedByMoreDataStillEndsTheFile)
{
    // A damaged first member must not make the reader step on into the
    // member after it.
    const Decoded d = decodeFile(member(1, tokens("3") + "0") + ONE_41);
    EXPECT_EQ(d.error, ERR_DAMAGED);
    EXPECT_EQ(d.members.size(), 1u);
    EXPECT_EQ(d.nodesLeft, 0);
}

}  // namespace
}  // namespace qzf
