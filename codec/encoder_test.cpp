// codec/encoder_test.cpp
// Tests of the encoding side on spans: the run-length encoder (the grammar's
// table, pieces cut anywhere, the counts), the code construction's
// tie-breaks, the dummy value and optimal codes, the bit writer's joins at
// any bit offset,
// and whole packed members against their hex fixtures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "codec/bit_writer.h"
#include "codec/codec_test_support.h"
#include "codec/huffman_code.h"
#include "codec/run_length.h"

namespace qzf::codec {
namespace {

using qzf::testing::hexBytes;
using qzf::testing::repeat;
using qzf::testing::toHex;
using qzf::testing::operator+;  // NOLINT(misc-unused-using-decls): used as a + b
using testing::Bytes;

// Encodes `in` through one encoder in calls of `piece` bytes, then finishes it, and returns the
// bytes written. `piece` must not be 0, or the loop over a non-empty input would never advance.
// The counts are read only after finish, so they cover what finish itself wrote.
Bytes runLength(const Bytes& in, std::size_t piece, uint64_t counts[256] = nullptr)
{
    RunLengthEncoder e;
    // Room is reserved for the whole input at once plus what finish may add, because each call
    // appends at out + n with no check of the space left.
    Bytes out(runLengthBound(in.size()) + RUN_LENGTH_FINISH_BOUND);
    std::size_t n = 0;
    for (std::size_t i = 0; i < in.size(); i += piece)
        n += e.encode(in.data() + i, std::min(piece, in.size() - i), out.data() + n);
    n += e.finish(out.data() + n);
    out.resize(n);
    if (counts != nullptr)
        e.counts(counts);
    // The encoder's own total must agree with the sum of what the calls returned, the last bytes
    // from finish included.
    EXPECT_EQ(e.written(), n);
    return out;
}

// The table pins the grammar. A run of 4 to 256 equal bytes becomes escape, length - 1, value: 100
// times 41 gives 1B 63 41. Runs of up to three stay literal, as a group takes three bytes itself.
// The escape byte is never literal: one gives 1B 00, two give 1B 01, and from three on the value
// follows, as in 1B 02 1B.
TEST(RunLengthEncoder, GrammarTableInPiecesOfEverySize)
{
    struct Case {
        Bytes in;
        std::string expected;
    };
    // Runs over 256 are split greedily and the rest is judged afresh: 259 leaves three literals,
    // 260 leaves a group of four (1B 03 78). For 300 escape bytes the rest is 300 - 256 = 44,
    // written as 2B, which is 43.
    const std::vector<Case> cases = {
        {hexBytes("41"), "41"},
        {hexBytes("1B"), "1B 00"},
        {repeat(0x1B, 2), "1B 01"},
        {repeat(0x1B, 3), "1B 02 1B"},
        {hexBytes("41 41 41 42"), "41 41 41 42"},
        {repeat(0x41, 4), "1B 03 41"},
        {repeat(0x41, 100), "1B 63 41"},
        {repeat(0x78, 256), "1B FF 78"},
        {repeat(0x78, 257), "1B FF 78 78"},
        {repeat(0x78, 259), "1B FF 78 78 78 78"},
        {repeat(0x78, 260), "1B FF 78 1B 03 78"},
        {repeat(0x78, 513) + hexBytes("79"), "1B FF 78 1B FF 78 78 79"},
        {repeat(0x1B, 300), "1B FF 1B 1B 2B 1B"},
        {hexBytes("41 1B 42"), "41 1B 00 42"},
        {repeat(0x00, 5) + hexBytes("01 00 00"), "1B 04 00 01 00 00"},
        {hexBytes("61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70 71 72 73 74"),
         "61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70 71 72 73 74"},
        {hexBytes("61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70 71 72 73 74 74 74 74 75"),
         "61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70 71 72 73 1B 03 74 75"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toHex(c.in));
        // Piece sizes run from single bytes to the whole input, so a run gets cut at each of its
        // inner positions and the encoder must carry it from one call to the next.
        for (std::size_t piece = 1; piece <= c.in.size(); ++piece) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(toHex(runLength(c.in, piece)), toHex(hexBytes(c.expected)));
        }
    }
}

TEST(RunLengthEncoder, PiecesAndCountsAgreeOnLongCorpora)
{
    for (const Bytes& in : {testing::runsCorpus(200000, 3), testing::textCorpus(100000, 4),
                            qzf::testing::randomBytes(70000, 5) + repeat(0x1B, 70000)}) {
        uint64_t counts[256];
        const Bytes whole = runLength(in, in.size(), counts);
        // Recounting the finished stream gives the reference for the encoder's counts: they are
        // counts of the run-length stream, escape and count bytes included, not of the source
        // bytes.
        uint64_t expected[256] = {};
        for (const uint8_t b : whole)
            ++expected[b];
        for (int v = 0; v < 256; ++v)
            ASSERT_EQ(counts[v], expected[v]) << v;
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{3}, std::size_t{511}, std::size_t{4096}}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(runLength(in, piece), whole);
        }
        // Pieces cut where the byte changes, each encoded by a fresh
        // encoder, join into the whole stream.
        Bytes joined;
        std::size_t start = 0;
        // A cut inside a run would change the stream: six equal bytes split three and three would
        // give six literals in place of one group. Hence each cut is moved to a run's start before
        // the part is encoded.
        for (std::size_t cut = 777; start < in.size(); cut += 9000) {
            std::size_t end = cut < in.size() ? runStart(in.data(), cut) : in.size();
            // A run longer than the 9000 step, such as the 70000 escape bytes, can give the same
            // boundary for several cuts. Those are skipped until the cut passes the run or reaches
            // the end of the input, where `end` becomes in.size() and the loop finishes.
            if (end <= start)
                continue;
            const Bytes part(in.begin() + static_cast<std::ptrdiff_t>(start),
                             in.begin() + static_cast<std::ptrdiff_t>(end));
            const Bytes encoded = runLength(part, part.size());
            joined.insert(joined.end(), encoded.begin(), encoded.end());
            start = end;
        }
        EXPECT_EQ(joined, whole);
    }
}

// A code as its bits from the root on ("110"), or "-" for none.
std::string codeText(const HuffmanCode& code, int s)
{
    if (code.length[s] == 0)
        return "-";
    std::string out;
    // The code sits in the low `length` bits with the root's branch highest, so reading goes from
    // bit length - 1 down: length 3 and bits 6 give "110".
    for (int l = code.length[s] - 1; l >= 0; --l)
        out += ((code.bits[s] >> l) & 1u) != 0 ? '1' : '0';
    return out;
}

// Checks exact codes and not just their lengths, because the tree's shape is written into the
// member and another choice on a tie would change the packed bytes.
TEST(HuffmanCode, TieBreaksAndTheDummyValue)
{
    struct Case {
        std::vector<std::pair<int, uint64_t>> counts;
        std::vector<std::pair<int, std::string>> codes;
        int maxSym;
    };
    // In the five-value row, 64 and 63 merge first (weight 2, kept in slot 64), with 64 on branch
    // 0. Then 72 and that node tie with 62 at 2, and the later slots win: weight 4, in slot 72.
    // Next 62 joins it to make 6, and last 61 with weight 5 takes branch 0 against 6. So 61 is
    // "0", 62 "10", 72 "110", 64 "1110" and 63 "1111".
    const std::vector<Case> cases = {
        {{{0x00, 1}, {0x41, 1}}, {{0x41, "0"}, {0x00, "1"}}, 0x41},
        {{{0x41, 1}}, {{0x41, "0"}, {0x00, "1"}}, 0x41},  // the dummy is 00
        {{{0x00, 7}}, {{0x01, "0"}, {0x00, "1"}}, 0x01},  // the dummy is 01
        {{{0x61, 5}, {0x62, 2}, {0x63, 1}, {0x64, 1}, {0x72, 2}},
         {{0x61, "0"}, {0x62, "10"}, {0x72, "110"}, {0x64, "1110"}, {0x63, "1111"}},
         0x72},
        {{{0x61, 2}, {0x62, 2}, {0x63, 2}}, {{0x61, "0"}, {0x63, "10"}, {0x62, "11"}}, 0x63},
        {{{3, 1}, {7, 2}, {9, 2}}, {{7, "0"}, {3, "10"}, {9, "11"}}, 9},
        {{{0x1B, 1}, {0x63, 1}, {0x41, 1}}, {{0x1B, "0"}, {0x63, "10"}, {0x41, "11"}}, 0x63},
        {{{0xFF, 1}, {0x00, 3}}, {{0xFF, "0"}, {0x00, "1"}}, 0xFF},
        {{{0x00, 3}, {0xFF, 3}}, {{0xFF, "0"}, {0x00, "1"}}, 0xFF},
        // Which two slots each merge takes: ties go to the later slot, the
        // lighter partner's slot keeps the merged node.
        {{{3, 5}, {7, 5}, {9, 5}}, {{3, "0"}, {9, "10"}, {7, "11"}}, 9},
        {{{0, 1}, {200, 4}, {255, 9}}, {{0, "00"}, {200, "01"}, {255, "1"}}, 255},
        {{{0, 9}, {1, 4}, {255, 1}}, {{255, "00"}, {1, "01"}, {0, "1"}}, 255},
        {{{10, 0x7FFFFFFF}, {20, 0x7FFFFFFF}}, {{20, "0"}, {10, "1"}}, 20},
        {{{4, 6}, {5, 6}}, {{5, "0"}, {4, "1"}}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codes.front().second);
        uint64_t counts[256] = {};
        for (const auto& [v, n] : c.counts)
            counts[v] = n;
        HuffmanCode code;
        ASSERT_TRUE(buildCode(counts, code));
        int withCodes = 0;
        for (const auto& [v, text] : c.codes) {
            EXPECT_EQ(codeText(code, v), text) << v;
            ++withCodes;
        }
        // Equal totals show that no value outside the row's list received a code; the dummy is
        // listed, so it is counted as well.
        int nonEmpty = 0;
        for (int v = 0; v < 256; ++v)
            nonEmpty += code.length[v] != 0 ? 1 : 0;
        EXPECT_EQ(nonEmpty, withCodes);
        EXPECT_EQ(code.maxSym, c.maxSym);
    }
    uint64_t none[256] = {};
    HuffmanCode code;
    // With no value counted there is nothing to build a tree from, and buildCode reports that by
    // returning false.
    EXPECT_FALSE(buildCode(none, code));
}

// Cost of an optimal prefix code over the weights: the sum of all merged
// weights, computed with a priority queue.
uint64_t optimalCost(const std::vector<uint64_t>& weights)
{
    std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> queue(weights.begin(),
                                                                               weights.end());
    uint64_t cost = 0;
    while (queue.size() > 1) {
        const uint64_t a = queue.top();
        queue.pop();
        const uint64_t b = queue.top();
        queue.pop();
        // A merge puts one more bit on each symbol below it, so adding up the merged weights gives
        // the sum of weight times code length. For 1, 1, 2 the merges are 2 and 4, in total 6,
        // which is 1 * 2 + 1 * 2 + 2 * 1.
        cost += a + b;
        queue.push(a + b);
    }
    return cost;
}

// Ties may be broken in several ways that give different lengths for the same total, so the cost
// is compared with the optimum while single lengths are left alone, apart from the longest where
// the row names it.
TEST(HuffmanCode, CodesArePrefixFreeCompleteAndOptimal)
{
    struct Row {
        const char* name;
        std::vector<uint64_t> counts;  // by byte value
        int longest;                   // the longest code, 0: not checked
    };
    std::vector<Row> rows;
    rows.push_back({"all 256 values once", std::vector<uint64_t>(256, 1), 8});
    // Fibonacci weights make the tree a chain: each merged node is again among the two lightest.
    // Thirty values therefore give a longest code of 29 bits. The index 7 * i + 3 spreads them
    // over the byte values, up to 206.
    Row fib{"Fibonacci weights", std::vector<uint64_t>(256, 0), 29};
    uint64_t a = 1;
    uint64_t b = 1;
    for (int i = 0; i < 30; ++i) {
        fib.counts[static_cast<std::size_t>(7 * i + 3)] = a;
        const uint64_t next = a + b;
        a = b;
        b = next;
    }
    rows.push_back(fib);
    uint32_t x = 12345;
    for (int t = 0; t < 4; ++t) {
        Row random{"random weights", std::vector<uint64_t>(256, 0), 0};
        for (uint64_t& c : random.counts) {
            // Unsigned arithmetic wraps modulo 2^32, so the weights are the same on each run. The
            // shift drops the low bits, which repeat after short periods in such a generator.
            x = x * 1103515245u + 12345u;
            const uint32_t r = x >> 8;
            // About a third of the values get no weight. The first three rows draw from 1 to 50,
            // which makes many ties; the last draws from 1 to 5000000.
            c = (r % 3 == 0) ? 0 : r % (t == 3 ? 5000000u : 50u) + 1;
        }
        rows.push_back(random);
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        uint64_t counts[256];
        std::vector<uint64_t> weights;
        for (int v = 0; v < 256; ++v) {
            counts[v] = row.counts[static_cast<std::size_t>(v)];
            if (counts[v] != 0)
                weights.push_back(counts[v]);
        }
        HuffmanCode code;
        ASSERT_TRUE(buildCode(counts, code));
        std::vector<std::string> codes;
        uint64_t cost = 0;
        double kraft = 0;
        int longest = 0;
        for (int v = 0; v < 256; ++v) {
            if (counts[v] == 0) {
                EXPECT_EQ(code.length[v], 0) << v;
                continue;
            }
            const std::string text = codeText(code, v);
            ASSERT_NE(text, "-");
            codes.push_back(text);
            cost += counts[v] * text.size();
            // Each code takes 2^-length of the code space. For prefix-free codes a sum of exactly
            // 1 means that no branch is left unused; a node with a single child would leave it
            // below 1.
            kraft += 1.0 / static_cast<double>(uint64_t{1} << text.size());
            longest = std::max(longest, static_cast<int>(text.size()));
        }
        for (std::size_t i = 0; i < codes.size(); ++i) {
            for (std::size_t j = 0; j < codes.size(); ++j) {
                if (i != j) {
                    // rfind with position 0 can match only at the start, which makes this a
                    // starts-with test. Two equal codes would fail it too.
                    ASSERT_NE(codes[j].rfind(codes[i], 0), 0u)
                        << codes[i] << " is a prefix of " << codes[j];
                }
            }
        }
        EXPECT_DOUBLE_EQ(kraft, 1.0) << "the tree is not full";
        EXPECT_EQ(cost, optimalCost(weights));
        EXPECT_EQ(code.maxLength, longest);
        if (row.longest != 0) {
            EXPECT_EQ(longest, row.longest);
        }
    }
}

// A description spends two bits on each path digit, on each symbol's end mark and on the end
// token. For 41 with its dummy 00, the symbols 00 to 41 give 66 marks (132 bits), two path digits
// 4 bits and the end token 2, in total 138.
TEST(HuffmanCode, MemberBitsOfTheFixtures)
{
    // One byte 41: 88 + 138 + 1; a hundred 41 (stream 1B 63 41): 305.
    uint64_t one[256] = {};
    one[0x41] = 1;
    HuffmanCode code;
    ASSERT_TRUE(buildCode(one, code));
    EXPECT_EQ(descriptionBits(code), 138);
    EXPECT_EQ(memberBits(one, code), 227);
    uint64_t hundred[256] = {};
    // The counts are those of the run-length stream 1B 63 41, not of the hundred source bytes.
    // Codes of 1, 2 and 2 bits give 5 payload bits; the description has 100 marks, 5 digits and
    // the end token, 212 bits; with the header, 88 + 212 + 5 = 305.
    hundred[0x1B] = hundred[0x63] = hundred[0x41] = 1;
    ASSERT_TRUE(buildCode(hundred, code));
    EXPECT_EQ(memberBits(hundred, code), 305);
    uint64_t all[256];
    for (uint64_t& c : all)
        c = 1;
    ASSERT_TRUE(buildCode(all, code));
    EXPECT_EQ(code.maxSym, 255);
    // Each of the 256 values has an 8-bit code and one end mark. A description that reaches symbol
    // 255 is complete by itself, so nothing is added after it.
    EXPECT_EQ(descriptionBits(code), 2 * (256 * 8 + 256));  // no end token
}

TEST(BitWriter, FieldsAcrossBytes)
{
    uint8_t out[32] = {};
    BitWriter w;
    std::size_t n = 0;
    // Three times 101 gives 101101101: the first eight bits are B6, and the ninth goes out with
    // flush as 80, filled with zeros. bits() counts the 9 bits put, not the fill.
    for (int i = 0; i < 3; ++i)
        n += w.put(5, 3, out + n);
    n += w.flush(out + n);
    EXPECT_EQ(toHex(Bytes(out, out + n)), "B6 80");
    EXPECT_EQ(w.bits(), 9);
}

// Pieces of a stream encoded by independent writers, each started at the
// bit where the piece before it ends (known from the counts before any bit
// is written), joined by OR, equal the stream one writer writes.
TEST(BitWriter, PiecesStartedAtAnyBitOffsetJoinIntoTheWholeStream)
{
    for (const Bytes& data : {testing::textCorpus(50000, 8), testing::skewedCorpus(30000, 9),
                              qzf::testing::randomBytes(20000, 10)}) {
        uint64_t counts[256] = {};
        for (const uint8_t b : data)
            ++counts[b];
        HuffmanCode code;
        ASSERT_TRUE(buildCode(counts, code));
        const std::size_t room = encodeBound(data.size(), code.maxLength) + 8;
        Bytes whole(room);
        BitWriter one(5);  // the stream itself starts inside a byte
        std::size_t n = one.encode(code, data.data(), data.size(), whole.data());
        n += one.flush(whole.data() + n);
        whole.resize(n);

        // The buffer must start as zeros, since the pieces are joined by OR. The five bits before
        // the stream stay zero here as they do in `whole`.
        Bytes joined(room, 0);
        int64_t bit = 5;
        for (std::size_t start = 0, i = 0; start < data.size(); ++i) {
            // Lengths vary between 1 and 4000 (1, 3920, 3839 and so on), so that pieces start at
            // differing bit offsets; the minimum trims the last one to what is left.
            const std::size_t len =
                std::min<std::size_t>(data.size() - start, 1 + (i * 7919) % 4000);
            int64_t pieceBits = 0;
            for (std::size_t k = start; k < start + len; ++k)
                pieceBits += code.length[data[k]];
            Bytes piece(encodeBound(len, code.maxLength) + 8);
            BitWriter w(static_cast<unsigned>(bit % 8));
            std::size_t m = w.encode(code, data.data() + start, len, piece.data());
            m += w.flush(piece.data() + m);
            EXPECT_EQ(w.bits(), pieceBits);
            // The piece's bytes include the bits skipped at its front, rounded up: an offset of 5
            // and 9 bits give (5 + 9 + 7) / 8 = 2 bytes.
            ASSERT_EQ(static_cast<int64_t>(m), (bit % 8 + pieceBits + 7) / 8);
            // Where a piece ends inside a byte, the next one begins in that same byte. Each leaves
            // the other's bits zero there, so OR keeps both; plain assignment would erase the
            // earlier piece's last bits.
            for (std::size_t k = 0; k < m; ++k)
                joined[static_cast<std::size_t>(bit / 8) + k] |= piece[k];
            bit += pieceBits;
            start += len;
        }
        joined.resize(static_cast<std::size_t>((bit + 7) / 8));
        EXPECT_EQ(joined, whole);
    }
}

TEST(Pack, HexFixtures)
{
    std::string fifteen;
    for (int i = 0; i < 15; ++i)
        fifteen += " AA";
    struct Case {
        Bytes in;
        std::string expected;
    };
    // In the first row 63 is 99 bits: 88 of header, 10 of description and 1 of payload. The tokens
    // 1 2 0 2 3 are 01 10 00 10 11, then the single 00 has code 1, and five fill bits complete 62
    // E0 in the 13th byte.
    const std::vector<Case> cases = {
        {hexBytes("00"), "51 5A 46 01 00 00 00 63 00 00 00 62 E0"},
        {hexBytes("41"), "51 5A 46 01 00 00 00 E3 00 00 00 6A" + fifteen + " A2 C0"},
        {repeat(0x41, 100), "51 5A 46 64 00 00 00 31 01 00 00 AA AA AA AA AA AA A8 AA AA AA AA AA "
                            "AA AA AA AA A5 AA AA AA AA AA AA AA AA A4 B5 80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toHex(c.in));
        EXPECT_EQ(toHex(testing::packBytes(c.in)), toHex(hexBytes(c.expected)));
    }
    const Bytes two = testing::packBytes(hexBytes("41 42"));
    ASSERT_EQ(two.size(), 29u);
    // E6 is 230 bits: 88 of header, 140 of description (67 marks, 2 digits, the end token) and 2
    // of payload. That needs 29 bytes with two fill bits.
    EXPECT_EQ(toHex(Bytes(two.begin() + 7, two.begin() + 11)), "E6 00 00 00");
    EXPECT_EQ(toHex(Bytes(two.end() - 2, two.end())), "98 B8");
}

TEST(Pack, RefusesWhatTheProgramRefuses)
{
    Failure failure = Failure::None;
    EXPECT_TRUE(testing::packBytes({}, &failure).empty());
    EXPECT_EQ(failure, Failure::EmptySource);
    EXPECT_TRUE(testing::packBytes(hexBytes("51 5A 46 00 00 00 00 00 00 00 00"), &failure).empty());
    // `failure` still holds AlreadyPacked from the call before, so None below also shows that a
    // success overwrites it.
    EXPECT_EQ(failure, Failure::AlreadyPacked);
    // Ten bytes are plain data, signature or not.
    EXPECT_FALSE(testing::packBytes(hexBytes("51 5A 46 00 00 00 00 00 00 00"), &failure).empty());
    EXPECT_EQ(failure, Failure::None);
}

// The members of a packed buffer, each as its own bytes.
std::vector<Bytes> membersOf(const Bytes& packed)
{
    // Walks the buffer by each header's bit count, stored low byte first at offset 7. A member
    // takes whole bytes, so the count is rounded up and the next member starts on a byte boundary.
    std::vector<Bytes> members;
    for (std::size_t at = 0; at < packed.size();) {
        EXPECT_TRUE(looksPacked(packed.data() + at, static_cast<int64_t>(packed.size() - at)));
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i)
            bits |= uint32_t{packed[at + 7 + static_cast<std::size_t>(i)]} << (8 * i);
        const std::size_t size = (bits + 7) / 8;
        // A size of 0 would keep the walk in place for ever, and one past the end would read
        // outside the buffer. ADD_FAILURE is used because a fatal assertion cannot return from a
        // function that has a result.
        if (size == 0 || at + size > packed.size()) {
            ADD_FAILURE() << "member at " << at << " runs past the end";
            break;
        }
        members.emplace_back(packed.begin() + static_cast<std::ptrdiff_t>(at),
                             packed.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
    }
    return members;
}

int32_t storedSize(const Bytes& member)
{
    // The size sits low byte first at offset 3, after the three signature bytes: 64 00 00 00 is
    // 100. It is put together unsigned, so shifting the top byte cannot overflow.
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= uint32_t{member[3 + static_cast<std::size_t>(i)]} << (8 * i);
    return static_cast<int32_t>(v);
}

// A source that one member cannot hold is cut into members: the longest
// stretch allowed, halved until its bit count fits; every member is the one
// packing its stretch alone gives; the whole unpacks to the source.
TEST(Pack, CutsWhatOneMemberCannotHold)
{
    Bytes text;
    for (int i = 0; i < 5000; ++i)
        text.push_back(static_cast<uint8_t>("the quick brown fox "[i % 20]));
    Bytes noise(3000);
    uint32_t x = 12345;
    for (uint8_t& b : noise) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 24);
    }
    const Bytes run(2500, 0x41);            // one run across every cut
    const Bytes escapes(2000, RUN_ESCAPE);  // the escape byte itself
    // The bits of a member of 1000 noise bytes, to set a limit it just misses.
    const auto bitsOf = [](const Bytes& b) {
        const Bytes m = testing::packBytes(b);
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= uint32_t{m[7 + static_cast<std::size_t>(i)]} << (8 * i);
        return int64_t{v};
    };
    const int64_t noise1000 = bitsOf(Bytes(noise.begin(), noise.begin() + 1000));
    const int64_t noise500 = bitsOf(Bytes(noise.begin(), noise.begin() + 500));
    // The "halved twice" row relies on this order: a limit of noise500 - 1 must turn down both the
    // 1000-byte and the 500-byte stretch before 250 is tried.
    ASSERT_LT(noise500, noise1000);

    struct Case {
        const char* name;
        const Bytes* source;
        MemberLimits limits;
        // For the noise rows only the first size is given; the loop below replaces the list with
        // the full one.
        std::vector<int32_t> sizes;  // the stored size of each member
    };
    const Case cases[] = {
        {"fits", &text, {5000, MAX_TOTAL_BITS}, {5000}},
        {"stretch limit", &text, {2000, MAX_TOTAL_BITS}, {2000, 2000, 1000}},
        {"one byte over", &text, {4999, MAX_TOTAL_BITS}, {4999, 1}},
        {"run across cuts", &run, {1000, MAX_TOTAL_BITS}, {1000, 1000, 500}},
        {"escapes", &escapes, {777, MAX_TOTAL_BITS}, {777, 777, 446}},
        // Noise: the first member's length is known, the rest follow the
        // rule (each stretch's bit count, from packing it alone).
        {"bits halve", &noise, {1000, noise1000 - 1}, {500}},
        {"bits exact", &noise, {1000, noise1000}, {1000}},
        {"halved twice", &noise, {1000, noise500 - 1}, {250}},
    };
    // Taken by value, since the noise rows overwrite `sizes` while the table itself is const.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        if (c.source == &noise) {
            std::vector<int32_t> sizes;
            for (std::size_t at = 0; at < noise.size();) {
                // Each member starts again from the longest stretch allowed, whatever the one
                // before was halved to; only the source's remaining length can shorten it.
                std::size_t len =
                    std::min(noise.size() - at, static_cast<std::size_t>(c.limits.maxStretch));
                while (bitsOf(Bytes(noise.begin() + static_cast<std::ptrdiff_t>(at),
                                    noise.begin() + static_cast<std::ptrdiff_t>(at + len))) >
                       c.limits.maxBits)
                    len /= 2;
                sizes.push_back(static_cast<int32_t>(len));
                at += len;
            }
            ASSERT_EQ(sizes.front(), c.sizes.front());
            c.sizes = sizes;
        }
        MallocBuffer out;
        // Starts as a failure, so the check for None proves that pack set it.
        Failure failure = Failure::EmptySource;
        ASSERT_TRUE(pack(c.source->data(), c.source->size(), out, failure, c.limits));
        ASSERT_EQ(failure, Failure::None);
        const Bytes packed(out.data(), out.data() + out.size());
        const std::vector<Bytes> members = membersOf(packed);
        ASSERT_EQ(members.size(), c.sizes.size());
        std::size_t at = 0;
        for (std::size_t i = 0; i < members.size(); ++i) {
            EXPECT_EQ(storedSize(members[i]), c.sizes[i]) << "member " << i;
            const Bytes stretch(c.source->begin() + static_cast<std::ptrdiff_t>(at),
                                c.source->begin() + static_cast<std::ptrdiff_t>(at) + c.sizes[i]);
            // Byte equality with the stretch packed alone means that no run or count carries over
            // a cut: the 2500 times 41 is encoded as three separate runs.
            EXPECT_EQ(members[i], testing::packBytes(stretch)) << "member " << i;
            at += static_cast<std::size_t>(c.sizes[i]);
        }
        EXPECT_EQ(at, c.source->size());
        const testing::Decoded back = testing::decodeOneShot(packed);
        EXPECT_FALSE(back.damaged);
        EXPECT_EQ(back.bytes, *c.source);
    }
}

// 2^28 bytes, one more than a member holds: two members, 2^28 - 1 bytes and
// one byte.
TEST(Pack, TwoToThe28BytesGiveTwoMembers)
{
    const std::size_t big = std::size_t{1} << 28;
    // calloc gives the zeros directly, and memory from it must go back through std::free, hence
    // the deleter.
    const std::unique_ptr<uint8_t, decltype(&std::free)> zeros(
        static_cast<uint8_t*>(std::calloc(big, 1)), &std::free);
    ASSERT_NE(zeros, nullptr);
    MallocBuffer out;
    Failure failure = Failure::EmptySource;
    ASSERT_TRUE(pack(zeros.get(), big, out, failure));
    EXPECT_EQ(failure, Failure::None);
    const std::vector<Bytes> members = membersOf(Bytes(out.data(), out.data() + out.size()));
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(storedSize(members[0]), MAX_SOURCE_SIZE);
    EXPECT_EQ(members[1], testing::packBytes(Bytes(1, 0)));
    MallocBuffer back;
    ASSERT_TRUE(unpack(out.data(), out.size(), back, failure));
    ASSERT_EQ(failure, Failure::None);
    ASSERT_EQ(back.size(), big);
    EXPECT_TRUE(std::all_of(back.data(), back.data() + big, [](uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace qzf::codec
