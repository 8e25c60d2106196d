// passes/huffman_test.cpp
// Tests that the code construction merges with its fixed tie-breaks, leaves
// the count table as the merges made it, stores codes in the CodeEntry
// layout, gives optimal prefix codes and releases every node it made.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "packedfile/packed_file.h"
#include "passes/passes.h"
#include "platform/system.h"

namespace qzf {
namespace {

// A code as its bits from the root on: "110" is oneChild, oneChild, zeroChild.
std::string codeText(const CodeEntry& code)
{
    // Step k sits in bit k % 8 of byte k / 8, so length 3 with first byte 0x03 reads "110".
    std::string text;
    for (int k = 0; k < code.length; ++k)
        text += ((code.bits[k / 8] >> (k % 8)) & 1) != 0 ? '1' : '0';
    return text;
}

// Bits at or past the length must be clear.
bool tailClear(const CodeEntry& code)
{
    for (int k = code.length; k < 256; ++k)
        if (((code.bits[k / 8] >> (k % 8)) & 1) != 0)
            return false;
    return true;
}

// An entry no leaf was stored into keeps this marker.
constexpr uint8_t MARKER_LENGTH = 0xEE;

// The output and the node baseline are shared by all cases of one test, so a test that loops over
// cases calls SetUp again before each.
class HuffmanTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        lastError = 0;
        // Node counts are compared with this baseline, so nodes that were alive before the case do
        // not matter.
        nodesBefore = platform::liveNodeCount();
        // The filler 0xA5 has bits set, so stale bytes left past a code's length would show up in
        // tailClear.
        for (CodeEntry& entry : output->codeTable) {
            entry.length = MARKER_LENGTH;
            for (uint8_t& b : entry.bits)
                b = 0xA5;
        }
    }

    // buildTree then assignCodes, checking the nodes in between and after.
    void buildCodes(int32_t counts[256])
    {
        // At least one count must be non-zero: with no leaves, the node check below would expect
        // -2.
        int leaves = 0;
        for (int i = 0; i < 256; ++i)
            leaves += counts[i] != 0 ? 1 : 0;
        // n leaves and n - 1 merges make 2n - 1 nodes, and buildTree has already released the
        // root. Five leaves therefore leave 8 nodes, and a single leaf leaves none.
        buildTree(counts, *output);
        // The root lives in treeRoot; every other node is still allocated.
        EXPECT_EQ(platform::liveNodeCount() - nodesBefore, 2 * leaves - 2);
        assignCodes(output->treeRoot, CodeEntry{}, *output);
        EXPECT_EQ(platform::liveNodeCount(), nodesBefore) << "nodes left unreleased";
        EXPECT_EQ(lastError, 0);
    }

    std::unique_ptr<PackedFile> output = std::make_unique<PackedFile>();
    int64_t nodesBefore = 0;
};

struct CodeCase {
    const char* name;
    std::map<int, int32_t> counts;       // non-zero counts by byte value
    std::map<int, std::string> codes;    // expected code of every counted value
    // A slot that was the smallest partner holds the merged sum; one taken as second keeps the
    // weight it had at that moment.
    std::map<int, int32_t> countsAfter;  // the count table after the merges
};

// In the five-value case, 0x64 and 0x63 merge first, into slot 0x64 with weight 2. That ties with
// 0x62 and 0x72, so the two highest slots, 0x72 and 0x64, merge to weight 4. Then 0x62 joins them
// for 6, and 0x61, now the lightest with 5, takes the zero side of the root and ends at 11.
const CodeCase CODE_CASES[] = {
    {"two of weight 1: the later value is smallest",
     {{0x00, 1}, {0x41, 1}},
     {{0x41, "0"}, {0x00, "1"}},
     {{0x00, 1}, {0x41, 2}}},
    {"five values",
     {{0x61, 5}, {0x62, 2}, {0x63, 1}, {0x64, 1}, {0x72, 2}},
     {{0x61, "0"}, {0x62, "10"}, {0x72, "110"}, {0x64, "1110"}, {0x63, "1111"}},
     {{0x61, 11}, {0x62, 6}, {0x63, 1}, {0x64, 2}, {0x72, 4}}},
    {"three equal weights",
     {{0x61, 2}, {0x62, 2}, {0x63, 2}},
     {{0x61, "0"}, {0x63, "10"}, {0x62, "11"}},
     {{0x61, 6}, {0x62, 2}, {0x63, 4}}},
    {"equal second weights: the later slot",
     {{3, 1}, {7, 2}, {9, 2}},
     {{7, "0"}, {3, "10"}, {9, "11"}},
     {{3, 3}, {7, 5}, {9, 2}}},
    {"value 255 and value 0",
     {{0x00, 3}, {0xFF, 3}},
     {{0xFF, "0"}, {0x00, "1"}},
     {{0x00, 3}, {0xFF, 6}}},
    {"a single count: one leaf, empty code", {{0x41, 7}}, {{0x41, ""}}, {{0x41, 7}}},
};

TEST_F(HuffmanTest, CodesFollowTheTieBreaks)
{
    for (const CodeCase& c : CODE_CASES) {
        SCOPED_TRACE(c.name);
        // The framework runs SetUp once per test, not per case. Without this call, codes from the
        // case before would hide the markers that the check for values without a leaf relies on.
        SetUp();
        int32_t counts[256] = {};
        for (const auto& [value, count] : c.counts)
            counts[value] = count;
        buildCodes(counts);
        for (int v = 0; v < 256; ++v) {
            SCOPED_TRACE(v);
            const CodeEntry& entry = output->codeTable[v];
            const auto want = c.codes.find(v);
            if (want == c.codes.end()) {
                EXPECT_EQ(entry.length, MARKER_LENGTH) << "a value without a leaf got a code";
                EXPECT_EQ(counts[v], 0);
                continue;
            }
            EXPECT_EQ(codeText(entry), want->second);
            EXPECT_TRUE(tailClear(entry));
            // at() throws for a missing key, so every value listed in codes needs an entry in
            // countsAfter too.
            EXPECT_EQ(counts[v], c.countsAfter.at(v));
        }
    }
}

// The first step is the least significant bit of the first byte.
TEST_F(HuffmanTest, CodeEntryBitLayout)
{
    int32_t counts[256] = {};
    counts[0x61] = 5;
    counts[0x62] = 2;
    counts[0x63] = 1;
    counts[0x64] = 1;
    counts[0x72] = 2;
    buildCodes(counts);
    struct Row {
        int value;
        uint8_t length;
        uint8_t firstByte;
    };
    // The code of 0x72 is "110": steps 0 and 1 set bits 0 and 1, giving 0x03, and the zero step
    // leaves bit 2 clear. Read from the most significant bit instead, the first bytes would
    // differ.
    const Row rows[] = {
        {0x72, 3, 0x03}, {0x64, 4, 0x07}, {0x62, 2, 0x01}, {0x61, 1, 0x00}, {0x63, 4, 0x0F}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        const CodeEntry& entry = output->codeTable[row.value];
        EXPECT_EQ(entry.length, row.length);
        EXPECT_EQ(entry.bits[0], row.firstByte);
        for (int i = 1; i < 32; ++i)
            EXPECT_EQ(entry.bits[i], 0) << "byte " << i;
    }
}

TEST_F(HuffmanTest, FindTwoSmallestTakesTheHighestSlotsOnTies)
{
    struct Row {
        const char* name;
        std::map<int, int32_t> live;  // live slots with their weights
        uint8_t smallest;
        uint8_t second;
    };
    // The row with weights 0x7FFFFFFF equals the scan's starting weights, so it passes only
    // because the comparisons accept equality. Slot 10 is taken first, then slot 20 pushes it down
    // to second.
    const Row rows[] = {
        {"three equal", {{3, 5}, {7, 5}, {9, 5}}, 9, 7},
        {"second weight tied", {{3, 1}, {7, 2}, {9, 2}}, 3, 9},
        {"lightest first in the scan", {{0, 1}, {200, 4}, {255, 9}}, 0, 200},
        {"lightest last in the scan", {{0, 9}, {1, 4}, {255, 1}}, 255, 1},
        {"two live slots, equal", {{10, 0x7FFFFFFF}, {20, 0x7FFFFFFF}}, 20, 10},
        {"two equal among lighter empty slots", {{4, 6}, {5, 6}}, 5, 4},
    };
    // One node can stand in every live slot, because findTwoSmallest only tests the pointers for
    // null.
    TreeNode node;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TreeNode* slots[256] = {};
        int32_t counts[256] = {};
        for (int i = 0; i < 256; ++i)
            counts[i] = 1;  // lighter than any live slot, but on empty slots
        for (const auto& [slot, weight] : row.live) {
            slots[slot] = &node;
            counts[slot] = weight;
        }
        uint8_t smallest = 0;
        uint8_t second = 0;
        findTwoSmallest(slots, counts, smallest, second);
        EXPECT_EQ(smallest, row.smallest);
        EXPECT_EQ(second, row.second);
    }
}

// Cost of an optimal prefix code over the weights: the sum of all merged
// weights, computed with a priority queue.
int64_t optimalCost(const std::vector<int64_t>& weights)
{
    // std::greater puts the lightest weight on top; the default order would give the heaviest.
    std::priority_queue<int64_t, std::vector<int64_t>, std::greater<>> queue(weights.begin(),
                                                                             weights.end());
    int64_t cost = 0;
    // Each merge adds one step to every leaf below it, so the sum equals weight times code length
    // over all leaves. Weights 1, 1, 2 cost 2 + 4 = 6, the same as 1*2 + 1*2 + 2*1.
    while (queue.size() > 1) {
        const int64_t a = queue.top();
        queue.pop();
        const int64_t b = queue.top();
        queue.pop();
        cost += a + b;
        queue.push(a + b);
    }
    return cost;
}

// Ties allow several optimal codes, so this compares total cost with an independent calculation
// rather than expecting particular codes.
TEST_F(HuffmanTest, CodesArePrefixFreeCompleteAndOptimal)
{
    struct Row {
        const char* name;
        std::vector<int32_t> counts;  // by byte value
        int longest;                  // the longest code, 0: not checked
    };
    std::vector<Row> rows;
    {
        // Equal weights pair off evenly, and 256 leaves give a balanced tree of depth 8.
        Row all{"all 256 values once", std::vector<int32_t>(256, 1), 8};
        rows.push_back(all);
        // Each merge joins the sum so far with the next weight, so the tree is a chain: 30 leaves
        // reach depth 29.
        Row fib{"Fibonacci weights", std::vector<int32_t>(256, 0), 29};
        int32_t a = 1;
        int32_t b = 1;
        for (int i = 0; i < 30; ++i) {
            // The slots run from 3 to 206, leaving empty ones between the leaves.
            fib.counts[static_cast<std::size_t>(7 * i + 3)] = a;
            const int32_t next = a + b;
            a = b;
            b = next;
        }
        rows.push_back(fib);
        // The fixed seed gives the same weights on every run.
        uint32_t x = 12345;
        for (int t = 0; t < 4; ++t) {
            Row random{"random weights", std::vector<int32_t>(256, 0), 0};
            for (int32_t& c : random.counts) {
                x = x * 1103515245u + 12345u;
                // The low bits of this kind of generator repeat after short periods, so they are
                // dropped.
                const uint32_t r = x >> 8;
                // Multiples of 3 become zero counts. The others range from 1 to 50, or to 5000000
                // in the last row, where even 256 such counts add up to 1280000000 and still fit
                // in int32_t.
                c = (r % 3 == 0) ? 0 : static_cast<int32_t>(r % (t == 3 ? 5000000u : 50u)) + 1;
            }
            rows.push_back(random);
        }
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        // buildTree overwrites its table with merged weights, so it gets a copy and the cost below
        // uses row.counts.
        int32_t counts[256];
        std::vector<int64_t> weights;
        for (int v = 0; v < 256; ++v) {
            counts[v] = row.counts[static_cast<std::size_t>(v)];
            if (counts[v] != 0)
                weights.push_back(counts[v]);
        }
        buildCodes(counts);
        std::vector<std::string> codes;
        int64_t cost = 0;
        double kraft = 0;
        int longest = 0;
        for (int v = 0; v < 256; ++v) {
            const int32_t count = row.counts[static_cast<std::size_t>(v)];
            if (count == 0)
                continue;
            const std::string code = codeText(output->codeTable[v]);
            // A row needs at least two counted values, as a lone one gets the empty code.
            ASSERT_FALSE(code.empty());
            codes.push_back(code);
            cost += int64_t{count} * static_cast<int64_t>(code.size());
            // Lengths 1, 2, 2 give 0.5 + 0.25 + 0.25 = 1. A node with only one child would leave
            // the sum below 1.
            kraft += 1.0 / static_cast<double>(int64_t{1} << code.size());
            longest = std::max(longest, static_cast<int>(code.size()));
        }
        for (std::size_t i = 0; i < codes.size(); ++i) {
            for (std::size_t j = 0; j < codes.size(); ++j) {
                if (i != j) {
                    // rfind from position 0 can match only at the start, so a result of 0 means a
                    // prefix; two equal codes are caught as well.
                    ASSERT_NE(codes[j].rfind(codes[i], 0), 0u)
                        << codes[i] << " is a prefix of " << codes[j];
                }
            }
        }
        EXPECT_DOUBLE_EQ(kraft, 1.0) << "the tree is not full";
        EXPECT_EQ(cost, optimalCost(weights));
        if (row.longest != 0) {
            EXPECT_EQ(longest, row.longest);
        }
    }
}

}  // namespace
}  // namespace qzf
