// codec/code_tree.h
// A member's decode tree: its description read token by token, its look-up
// tables, and the facts of its code lengths. Both decoders, the streaming
// one and the chunked one, read trees and decode symbols through these.
#pragma once

#include <cstdint>

namespace qzf::codec {

// A tree the writer describes has at most 256 leaves and every inner node
// two children: at most 511 nodes with the root, and no path longer than
// 255 steps. A description that asks for more is damaged.
inline constexpr int MAX_TREE_NODES = 511;
inline constexpr int MAX_TREE_DEPTH = 255;
inline constexpr int16_t NO_NODE = -1;

// The decode tree: node 0 is the root; a node with no child is a leaf.
struct CodeTree {
    int16_t child[MAX_TREE_NODES][2];
    uint8_t symbol[MAX_TREE_NODES];
    bool symbolSet[MAX_TREE_NODES];  // a leaf token gave the node its symbol
    int nodes = 1;                   // nodes in use, the root included

    bool isLeaf(int node) const
    {
        return child[node][0] == NO_NODE && child[node][1] == NO_NODE;
    }
};

// Builds a tree from its description, one 2-bit token at a time: 0 and 1
// step to a child (made when new), 2 gives the current node the next symbol
// and goes back to the root, 3 ends the description; the 256th symbol ends
// it too.
class TreeReader {
  public:
    enum class Step : uint8_t {
        More,     // the description goes on
        Done,     // it has ended: the payload begins after this token
        Damaged,  // it asks for more nodes or a deeper path than a tree has
    };

    // Empties tree to a bare root and reads its description from the start.
    void start(CodeTree& tree);

    Step token(CodeTree& tree, unsigned token);

  private:
    int node_ = 0;        // the current node
    int depth_ = 0;       // its depth
    int nextSymbol_ = 0;  // the number of the next leaf token
};

// ---- Look-up tables ----------------------------------------------------------------

// Codes of up to this many bits decode with one look-up.
inline constexpr int TABLE_BITS = 12;
inline constexpr unsigned TABLE_SIZE = 1u << TABLE_BITS;

// A symbol entry, indexed by the next TABLE_BITS bits:
//   bits 8..15   the symbol of the code the index begins with
//   bits 24..27  that code's length; 0 sends the decoder elsewhere (a longer
//                code, a missing child, a leaf without a symbol)
//   bit 31       the symbol is a literal (not the escape)
// A code longer than the index has length 0, bit 7 set, and in bits 8..17
// (in place of the symbol) the node where its walk goes on.
constexpr uint32_t entrySymbol(uint32_t e)
{
    return (e >> 8) & 0xFF;
}
constexpr unsigned entryLength(uint32_t e)
{
    return (e >> 24) & 0xF;
}
inline constexpr uint32_t LONG_CODE = 1u << 7;
inline constexpr uint32_t LITERALS = 1u << 31;
constexpr unsigned entryNode(uint32_t e)
{
    return (e >> 8) & 0x3FF;
}

// A group entry: the symbols the index begins with, as many (up to three)
// as have codes wholly within its bits:
//   bits 0..5    the bits they take; 0: the index begins with no symbol the
//                table settles
//   bits 6..7    their number less one
//   bits 8..31   the symbols, the first lowest
// The bits taken lie lowest: shifting by them takes no extraction, as x86
// masks a shift count to its low 6 bits anyway.
constexpr unsigned groupAdvance(uint32_t e)
{
    return e & 0x3F;
}
constexpr unsigned groupCount(uint32_t e)
{
    return ((e >> 6) & 3) + 1;
}

struct CodeTable {
    uint32_t symbols[TABLE_SIZE];
    uint32_t groups[TABLE_SIZE];
};

// Which symbols a group entry holds.
enum class GroupKind : uint8_t {
    Literals,    // literals only: an escape ends the group
    AnySymbols,  // any symbols
};

// Fills both tables of tree.
void buildTable(const CodeTree& tree, GroupKind kind, CodeTable& table);

// ---- Code lengths ----------------------------------------------------------------

struct CodeLengths {
    int shortest = 0;
    int longest = 0;
    int grid = 0;  // the greatest common divisor of the code lengths
};

// True when tree is full (every node a leaf with a symbol or the parent of
// two, the root not a leaf), with the facts of its code lengths.
bool measureFullTree(const CodeTree& tree, CodeLengths& lengths);

}  // namespace qzf::codec
