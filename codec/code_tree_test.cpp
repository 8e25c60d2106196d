// codec/code_tree_test.cpp
// Tests of what both decoders share: the tree reader's limits (a full tree
// of 256 leaves is read, one node or one step more is damage), the look-up
// tables against a walk of the tree, and the run-length grammar followed
// in pieces cut anywhere.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codec/code_tree.h"
#include "codec/codec_test_support.h"
#include "codec/huffman_code.h"
#include "codec/run_grammar.h"

namespace qzf::codec {
namespace {

using qzf::testing::hexBytes;
using qzf::testing::operator+;  // NOLINT(misc-unused-using-decls): used as a + b
using qzf::testing::repeat;
using testing::Bytes;

// Feeds one digit per token and stops at the first step that is not More, so digits after the end
// or the damage are never read. More comes back only when the string runs out first.
TreeReader::Step readDigits(const std::string& digits, CodeTree& tree)
{
    TreeReader reader;
    reader.start(tree);
    for (const char d : digits) {
        const TreeReader::Step step = reader.token(tree, static_cast<unsigned>(d - '0'));
        if (step != TreeReader::Step::More)
            return step;
    }
    return TreeReader::Step::More;
}

TEST(TreeReader, NodeAndDepthLimits)
{
    using Step = TreeReader::Step;
    struct Case {
        const char* name;
        std::string digits;
        Step step;
        int nodes;  // when read whole
    };
    // A full tree of 256 leaves has 255 inner nodes, 511 in all. A path of 255 steps makes 255
    // nodes below the root, hence 256; in 0212 the two steps make two leaves under it, hence 3.
    const Case cases[] = {
        {"256 leaves: 511 nodes with the root", testing::fullTreeDigits(0), Step::Done, 511},
        {"one node more than 511", testing::fullTreeDigits(1), Step::Damaged, 0},
        {"a path of 255 steps", std::string(255, '0') + "2" + "3", Step::Done, 256},
        {"a path of 256 steps", std::string(256, '0') + "2", Step::Damaged, 0},
        {"an end token",
         "0212"
         "3",
         Step::Done, 3},
        {"no end yet", "0212", Step::More, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto tree = std::make_unique<CodeTree>();
        EXPECT_EQ(readDigits(c.digits, *tree), c.step);
        // The node count of a damaged description is not compared; the 0 in those rows is only a
        // filler.
        if (c.step != Step::Damaged) {
            EXPECT_EQ(tree->nodes, c.nodes);
        }
    }
}

// ---- Tables ----------------------------------------------------------------------

// The tree of code, read from its description.
void treeOf(const HuffmanCode& code, CodeTree& tree)
{
    std::string digits;
    // The reader numbers leaf tokens in order, so every value up to maxSym needs its 2. A value of
    // length 0 adds no steps but still uses up its number.
    for (int s = 0; s <= code.maxSym; ++s) {
        // Highest bit first, as the walk goes down from the root: length 3 with bits 110 gives the
        // digits 110.
        for (int l = code.length[s] - 1; l >= 0; --l)
            digits += ((code.bits[s] >> l) & 1) != 0 ? '1' : '0';
        digits += '2';
    }
    // With maxSym 255 the 256th leaf token has already ended the description, so no end token
    // follows.
    if (code.maxSym != 255)
        digits += '3';
    ASSERT_EQ(readDigits(digits, tree), TreeReader::Step::Done);
}

// The symbol whose code the bits of index i, from bit `from` on, begin
// with: its length, or 0 when the code goes on past the index.
int walk(const CodeTree& tree, unsigned i, int from, uint8_t& s)
{
    int node = 0;
    int bit = from;
    while (!tree.isLeaf(node)) {
        // Tested only after the leaf check, so a code that ends exactly with the index still
        // counts: from bit 7, a code of 5 bits returns 5. On a return of 0, s keeps its old value.
        if (bit == TABLE_BITS)
            return 0;
        // Bit 0 is the highest of the index: with 12 bits it is shifted down by 11, and bit 11 by
        // 0. The child is not checked, so the tree must be full.
        node = tree.child[node][(i >> (TABLE_BITS - 1 - bit)) & 1u];
        ++bit;
    }
    s = tree.symbol[node];
    return bit - from;
}

TEST(CodeTable, EntriesAgreeWithAWalkOfTheTree)
{
    // Counts that halve from value to value give codes up to 30 bits.
    uint64_t skewed[256] = {};
    // The values run from 0x10 in steps of 7 up to 219, so the 30 counts fall on different values
    // and none on the escape, which gets its own below.
    for (int v = 0; v < 30; ++v)
        skewed[(v * 7 + 0x10) & 0xFF] = uint64_t{1} << (30 - v);
    skewed[RUN_ESCAPE] = 1000;
    uint64_t flat[256] = {};
    // Equal counts for all 256 values give codes of 8 bits each, so an index settles one symbol
    // and leaves 4 bits over.
    for (uint64_t& c : flat)
        c = 1;
    for (const uint64_t* counts : {skewed, flat}) {
        HuffmanCode code;
        ASSERT_TRUE(buildCode(counts, code));
        auto tree = std::make_unique<CodeTree>();
        treeOf(code, *tree);
        for (const GroupKind kind : {GroupKind::Literals, GroupKind::AnySymbols}) {
            auto table = std::make_unique<CodeTable>();
            buildTable(*tree, kind, *table);
            for (unsigned i = 0; i < TABLE_SIZE; ++i) {
                SCOPED_TRACE(i);
                uint8_t s = 0;
                const uint32_t e = table->symbols[i];
                const int length = walk(*tree, i, 0, s);
                ASSERT_EQ(static_cast<int>(entryLength(e)), length);
                if (length != 0) {
                    EXPECT_EQ(entrySymbol(e), s);
                    EXPECT_EQ((e & LITERALS) != 0, s != RUN_ESCAPE);
                } else {
                    // In a full tree only a code longer than the index gives length 0, so the
                    // entry must point to where the walk goes on.
                    EXPECT_NE(e & LONG_CODE, 0u);
                }
                // The group: symbols while whole within the index.
                const uint32_t g = table->groups[i];
                int used = 0;
                unsigned n = 0;
                uint32_t bytes = 0;
                while (n < 3) {
                    const int l = walk(*tree, i, used, s);
                    // An escape stops a group of literals before its bits are counted, so the
                    // advance leaves it for the next look-up.
                    if (l == 0 || (kind == GroupKind::Literals && s == RUN_ESCAPE))
                        break;
                    // The first symbol goes lowest: 0x41 followed by 0x42 gives 0x4241.
                    bytes |= static_cast<uint32_t>(s) << (8 * n);
                    used += l;
                    ++n;
                }
                ASSERT_EQ(static_cast<int>(groupAdvance(g)), used);
                // An empty group shows only in its advance of 0, since groupCount cannot read less
                // than 1.
                if (n != 0) {
                    EXPECT_EQ(groupCount(g), n);
                    EXPECT_EQ(g >> 8, bytes);
                }
            }
        }
    }
}

// ---- The grammar -------------------------------------------------------------------

struct Written {
    Bytes bytes;
    int items = 0;
    void literals(const uint8_t* p, std::size_t k)
    {
        bytes.insert(bytes.end(), p, p + k);
        items += static_cast<int>(k);
    }
    void run(uint8_t byte, unsigned copies)
    {
        bytes.insert(bytes.end(), copies, byte);
        // A run is one item however many copies it has, while each literal above counts as one.
        ++items;
    }
};

TEST(RunGrammar, FollowedInPiecesCutAnywhere)
{
    struct Case {
        const char* name;
        Bytes stream;
        Bytes decoded;
        int items;
        RunStage end;
    };
    // In the first row 1B 02 42 is three copies of 42, as the count is one less than the copies;
    // 1B 00 is a single 1B, with no value after it; and 1B FF 43 gives 256 copies.
    const Case cases[] = {
        {"every form", hexBytes("41 1B 02 42 1B 00 1B 01 1B FF 43"),
         hexBytes("41 42 42 42 1B 1B 1B") + repeat(0x43, 256), 5, RunStage::Literal},
        {"runs of the escape", hexBytes("1B 02 1B 1B 05 1B 1B 01"),
         repeat(0x1B, 3) + repeat(0x1B, 6) + repeat(0x1B, 2), 3, RunStage::Literal},
        {"ends after an escape", hexBytes("01 1B"), hexBytes("01"), 1, RunStage::Count},
        {"ends after a count", hexBytes("1B 00 1B 07"), hexBytes("1B"), 1, RunStage::Value},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cut into two pieces at every place, and one symbol at a time.
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
            RunGrammar g;
            Written w;
            followGrammar(c.stream.data(), cut, g, w);
            // The same g goes on, so a group cut after its escape or its count is finished here. A
            // cut at 0 or at the full size makes one piece empty.
            followGrammar(c.stream.data() + cut, c.stream.size() - cut, g, w);
            EXPECT_EQ(w.bytes, c.decoded) << "cut at " << cut;
            EXPECT_EQ(w.items, c.items);
            EXPECT_EQ(g.stage, c.end);
        }
        RunGrammar g;
        Written w;
        for (const uint8_t s : c.stream) {
            uint8_t byte = 0;
            unsigned copies = 0;
            // False means that the symbol only moved the grammar on inside a group. A plain
            // literal comes out here too, as a run of one copy.
            if (g.take(s, byte, copies))
                w.run(byte, copies);
        }
        EXPECT_EQ(w.bytes, c.decoded);
        EXPECT_EQ(w.items, c.items);
        EXPECT_EQ(g.stage, c.end);
    }
}

}  // namespace
}  // namespace qzf::codec
