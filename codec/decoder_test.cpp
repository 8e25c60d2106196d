// codec/decoder_test.cpp
// Tests of the streaming decoder on spans: the hex fixtures and the member
// rules (plain data, several members, the 11-byte rule, the trailing byte),
// each damage class, every cut of the input and one-byte output, and the
// progress stops.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "codec/codec_test_support.h"

namespace qzf::codec {
namespace {

using qzf::testing::hexBytes;
using qzf::testing::operator+;  // NOLINT(misc-unused-using-decls): used as a + b
using qzf::testing::repeat;
using qzf::testing::toHex;
using testing::Bytes;
using testing::member;
using testing::tokens;

std::string aa(int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += " AA";
    return out;
}

const Bytes ONE_41 = hexBytes("51 5A 46 01 00 00 00 E3 00 00 00 6A" + aa(15) + " A2 C0");
const Bytes ONE_00 = hexBytes("51 5A 46 01 00 00 00 63 00 00 00 62 E0");
// The second member of docs/FORMAT.md's two-member example: 104 bits, no fill.
const Bytes ALIGNED = hexBytes("51 5A 46 02 00 00 00 68 00 00 00 6A 2E");
const Bytes HUNDRED_41 = hexBytes(
    "51 5A 46 64 00 00 00 31 01 00 00 AA AA AA AA AA AA A8 AA AA AA AA AA AA AA AA AA A5 AA AA "
    "AA AA AA AA AA AA A4 B5 80");

// Codes 00 = 00, 01 = 01, 02 = 1; five 02, then a code that begins at bit
// 111, the last one of the bit count, and ends in the next byte (80).
const Bytes LAST_CODE_ACROSS = member(6, 112, tokens("002 012 12 3") + "111110") + hexBytes("80");

struct Fixture {
    std::string name;
    Bytes in;
    Bytes expected;
    bool damaged;
};

std::vector<Fixture> fixtures()
{
    // The stream 41 1B 02 42 1B 00 1B 01 1B FF 43 under the code 1B = 1, 41 = 00, 42 = 010, 02 = 0110, 00 = 01110, 01 = 011110,
    // FF = 0111110, 43 = 0111111, described for the symbols 0..FF in order.
    std::string desc;
    const std::map<int, std::string> paths = {{0x00, "01110"},   {0x01, "011110"}, {0x02, "0110"},
                                              {0x1B, "1"},       {0x41, "00"},     {0x42, "010"},
                                              {0x43, "0111111"}, {0xFF, "0111110"}};
    for (int s = 0; s <= 0xFF; ++s) {
        const auto it = paths.find(s);
        desc += tokens((it != paths.end() ? it->second : std::string()) + "2");
    }
    const std::string payload = "00 1 0110 010 1 01110 1 011110 1 0111110 0111111";
    int payloadBits = 0;
    for (const char c : payload)
        payloadBits += c == '0' || c == '1' ? 1 : 0;
    const int descBits = static_cast<int>(desc.size());
    const int32_t total = 88 + descBits + payloadBits;
    const Bytes runs = member(263, total, desc + payload);
    const Bytes runsDecoded = hexBytes("41 42 42 42 1B 1B 1B") + repeat(0x43, 256);

    std::vector<Fixture> f = {
        {"empty", {}, {}, false},
        {"plain", hexBytes("01 02 03 04 05"), hexBytes("01 02 03 04 05"), false},
        {"ten bytes with the signature are plain", hexBytes("51 5A 46 01 00 00 00 E3 00 00"),
         hexBytes("51 5A 46 01 00 00 00 E3 00 00"), false},
        {"one 41", ONE_41, hexBytes("41"), false},
        {"one 00", ONE_00, hexBytes("00"), false},
        {"a hundred 41", HUNDRED_41, repeat(0x41, 100), false},
        {"two members", ONE_41 + ALIGNED, hexBytes("41 00 03"), false},
        {"member then plain", ONE_41 + hexBytes("51 5A 46 99"), hexBytes("41 51 5A 46 99"), false},
        {"byte after a partly used last byte", ONE_41 + hexBytes("99"), hexBytes("41 99"), false},
        {"byte after an aligned member", ALIGNED + hexBytes("99"), hexBytes("00 03 99"), false},
        {"aligned member then a member", ALIGNED + ONE_00, hexBytes("00 03 00"), false},
        {"escape forms and a long run", runs, runsDecoded, false},
        {"plain remainder keeps later signatures", hexBytes("00") + ONE_41, hexBytes("00") + ONE_41,
         false},
        {"a big member", testing::packBytes(testing::textCorpus(3000, 1)),
         testing::textCorpus(3000, 1), false},
        // The last code begins on the member's last bit and ends in the
        // byte after it, which the next member therefore does not hold.
        {"last code runs past the member", LAST_CODE_ACROSS + hexBytes("99"),
         hexBytes("02 02 02 02 02 01 99"), false},
        // A description longer than the bit count: nothing is decoded.
        {"bit count inside the description", member(5, 90, tokens("12 02 3") + "0"), {}, false},

        {"data ends before the bit count", Bytes(ONE_41.begin(), ONE_41.end() - 1), {}, true},
        // The six zero bits left in the last byte decode before the data ends.
        {"bit count far beyond the data", member(1, 0x7FFFFFFF, tokens("12 02 3") + "0"),
         repeat(0x01, 6), true},
        {"bit count below the header", member(1, 87, ""), {}, true},
        {"negative bit count", member(1, -5, tokens("12 02 3")), {}, true},
        {"description without end", member(1, 300, tokens("2222")), {}, true},
        {"description deeper than 255",
         member(1, 2000, tokens(std::string(256, '0') + "2")),
         {},
         true},
        {"root without children", member(1, 91, tokens("3") + "0"), {}, true},
        {"missing child", member(1, 95, tokens("02 3") + "1"), {}, true},
        {"leaf without symbol", member(1, 93, tokens("0 3") + "0"), {}, true},
        {"escape cut off",
         member(3, 88 + 64 + 1, tokens(std::string(27, '2') + "12 02 3") + "1"),
         {},
         true},
        {"damage after good bytes", member(3, 88 + 10 + 100, tokens("12 02 3") + "001"),
         hexBytes("01 01 00 01 01 01"), true},
    };
    // More than 510 nodes: 1^k 0 0 paths for many symbols.
    std::string wide;
    for (int k = 0; k < 200; ++k)
        wide += tokens(std::string(static_cast<std::size_t>(k), '1') + "002");
    f.push_back({"more than 510 nodes", member(1, 200000, wide), {}, true});
    return f;
}

TEST(Decoder, FixturesOneShot)
{
    for (const Fixture& f : fixtures()) {
        SCOPED_TRACE(f.name);
        const testing::Decoded d = testing::decodeOneShot(f.in);
        EXPECT_EQ(d.damaged, f.damaged);
        if (!f.damaged) {
            EXPECT_EQ(toHex(d.bytes), toHex(f.expected));
        }
        // The streaming decoder delivers the bytes before the damage.
        const testing::Decoded s = testing::decodeStreaming(f.in, f.in.size() + 1, 1 << 16);
        EXPECT_EQ(s.damaged, f.damaged);
        EXPECT_EQ(toHex(s.bytes), toHex(f.expected));
    }
}

TEST(Decoder, EveryCutOfTheInputAndOneByteOutput)
{
    for (const Fixture& f : fixtures()) {
        SCOPED_TRACE(f.name);
        const testing::Decoded whole = testing::decodeStreaming(f.in, f.in.size() + 1, 1 << 16);
        for (std::size_t cut = 1; cut < f.in.size(); ++cut) {
            SCOPED_TRACE(cut);
            ASSERT_EQ(testing::decodeStreaming(f.in, f.in.size(), 1 << 16, cut), whole);
        }
        EXPECT_EQ(testing::decodeStreaming(f.in, 1, 1), whole);
        EXPECT_EQ(testing::decodeStreaming(f.in, 7, 3), whole);
    }
}

// Corpora big enough for the fast loop, with long codes, runs across the
// output's edges, and several members.
TEST(Decoder, FastAndCarefulLoopsAgreeOnCorpora)
{
    const std::vector<Bytes> sources = {
        testing::textCorpus(300000, 2), testing::runsCorpus(300000, 3),
        testing::skewedCorpus(200000, 4), testing::skewedCorpus(300000, 8, true),
        qzf::testing::randomBytes(100000, 5)};
    Bytes all;
    for (const Bytes& src : sources) {
        const Bytes packed = testing::packBytes(src);
        all = all + packed;
        const testing::Decoded d = testing::decodeOneShot(packed);
        ASSERT_FALSE(d.damaged);
        ASSERT_EQ(d.bytes, src);
        for (const auto& [in, out] : {std::pair<std::size_t, std::size_t>{4096, 333},
                                      {65536, 1},
                                      {1, 65536},
                                      {100, 100000},
                                      {17, 29}}) {
            SCOPED_TRACE(std::to_string(in) + " " + std::to_string(out));
            EXPECT_EQ(testing::decodeStreaming(packed, in, out).bytes, src);
        }
        // Damage in the middle: the same bytes before it, cut anyhow.
        Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2));
        const testing::Decoded c = testing::decodeStreaming(cut, cut.size(), 1 << 20);
        EXPECT_TRUE(c.damaged);
        EXPECT_EQ(testing::decodeStreaming(cut, 1000, 77), c);
        EXPECT_TRUE(testing::decodeOneShot(cut).damaged);
    }
    Bytes expected;
    for (const Bytes& src : sources)
        expected = expected + src;
    EXPECT_EQ(testing::decodeStreaming(all, 5000, 4097).bytes, expected);
}

// With progress stops, the decoder stops right after each byte that leaves
// the member's counter at a multiple of 1024, and at no other point.
TEST(Decoder, ProgressStops)
{
    for (const Bytes& in :
         {qzf::testing::noRuns(5000), testing::packBytes(testing::runsCorpus(100000, 6)),
          testing::packBytes(testing::textCorpus(50000, 7))}) {
        Decoder d(true);
        std::vector<uint8_t> room(1 << 20);
        std::size_t pos = 0;
        int stops = 0;
        bool sawEveryMultiple = true;
        int64_t lastShown = 0;
        for (;;) {
            std::size_t used = 0;
            std::size_t produced = 0;
            const Decoder::Status status = d.update(in.data() + pos, in.size() - pos, used,
                                                    room.data(), room.size(), produced, true);
            pos += used;
            if (status != Decoder::Status::More)
                break;
            ASSERT_GT(produced, 0u);
            ASSERT_EQ(d.groupCount() % 1024, 0);
            if (d.groupCount() != lastShown && d.groupCount() != lastShown + 1024)
                sawEveryMultiple = false;
            lastShown = d.groupCount();
            ++stops;
        }
        EXPECT_TRUE(sawEveryMultiple);
        EXPECT_GE(stops, 1);
        if (in.size() == 5000) {
            EXPECT_EQ(stops, 4);
        }
    }
}

}  // namespace
}  // namespace qzf::codec
