// codec/code_tree.cpp
// Reading a tree description, building the look-up tables of a tree, and
// checking that a tree is full.

#include "codec/code_tree.h"

#include <algorithm>

#include "codec/format.h"

namespace qzf::codec {

// Grows a CodeTree one token at a time, then derives look-up tables and code lengths from it.
// start() has to run before the first token(): it empties node 0, the root, and puts the reader
// there. Other nodes are set up only as token() creates them, so a reused tree needs no clearing.
// buildTable() accepts a tree with gaps and leaves zero entries for them, while measureFullTree()
// refuses it.
void TreeReader::start(CodeTree& tree)
{
    tree.child[0][0] = NO_NODE;
    tree.child[0][1] = NO_NODE;
    tree.symbolSet[0] = false;
    tree.nodes = 1;
    node_ = 0;
    depth_ = 0;
    nextSymbol_ = 0;
}

TreeReader::Step TreeReader::token(CodeTree& tree, unsigned token)
{
    if (token <= 1) {  // a step down, creating the child when it is new
        int16_t& next = tree.child[node_][token];
        if (next == NO_NODE) {
            if (tree.nodes >= MAX_TREE_NODES)
                return Step::Damaged;
            next = static_cast<int16_t>(tree.nodes++);
            tree.child[next][0] = NO_NODE;
            tree.child[next][1] = NO_NODE;
            tree.symbolSet[next] = false;
        }
        if (++depth_ > MAX_TREE_DEPTH)
            return Step::Damaged;
        node_ = next;
        return Step::More;
    }
    // A node that already has a symbol takes the new one, and a symbol on a node with children is
    // ignored by the table and length code. Symbol 255 ends the description without a further
    // token.
    if (token == 2) {  // the current node stands for the next symbol
        tree.symbol[node_] = static_cast<uint8_t>(nextSymbol_);
        tree.symbolSet[node_] = true;
        node_ = 0;
        depth_ = 0;
        if (nextSymbol_ != 255) {
            ++nextSymbol_;
            return Step::More;
        }
    }
    return Step::Done;
}

namespace {

void fillSymbols(const CodeTree& tree, int node, int depth, unsigned prefix, uint32_t* symbols)
{
    if (tree.isLeaf(node)) {
        if (!tree.symbolSet[node])
            return;  // left at 0: decoding meets it as damage
        auto entry = static_cast<uint32_t>((depth << 24) | (tree.symbol[node] << 8));
        if (tree.symbol[node] != RUN_ESCAPE)
            entry |= LITERALS;
        // Every index that begins with this code gets the entry: prefix 5, two bits shorter than
        // TABLE_BITS, fills 20 to 23.
        std::fill(symbols + (prefix << (TABLE_BITS - depth)),
                  symbols + ((prefix + 1) << (TABLE_BITS - depth)), entry);
        return;
    }
    // Leaves were handled above, so a code of exactly TABLE_BITS bits still gets an ordinary
    // entry.
    if (depth == TABLE_BITS) {  // a longer code goes on from here
        symbols[prefix] = LONG_CODE | (static_cast<uint32_t>(node) << 8);
        return;
    }
    if (tree.child[node][0] != NO_NODE)
        fillSymbols(tree, tree.child[node][0], depth + 1, prefix << 1, symbols);
    if (tree.child[node][1] != NO_NODE)
        fillSymbols(tree, tree.child[node][1], depth + 1, (prefix << 1) | 1u, symbols);
}

}  // namespace

void buildTable(const CodeTree& tree, GroupKind kind, CodeTable& table)
{
    std::fill(table.symbols, table.symbols + TABLE_SIZE, uint32_t{0});
    if (tree.child[0][0] != NO_NODE)
        fillSymbols(tree, tree.child[0][0], 1, 0, table.symbols);
    if (tree.child[0][1] != NO_NODE)
        fillSymbols(tree, tree.child[0][1], 1, 1, table.symbols);
    const uint32_t wanted = kind == GroupKind::Literals ? LITERALS : 0;
    for (unsigned i = 0; i < TABLE_SIZE; ++i) {
        uint32_t entry = 0;
        unsigned used = 0;
        unsigned n = 0;
        while (n < 3) {
            const uint32_t e = table.symbols[(i << used) & (TABLE_SIZE - 1)];
            const unsigned length = entryLength(e);
            // The shift brings in zero bits that are not input, so a code reaching past TABLE_BITS
            // is rejected. For Literals, an escape also ends the group.
            if (length == 0 || (e & wanted) != wanted || used + length > TABLE_BITS)
                break;
            entry |= entrySymbol(e) << (8 * (n + 1));
            used += length;
            ++n;
        }
        // The low byte holds the bits used, with the symbol count less one above them: codes of 2,
        // 3 and 4 bits give (2 << 6) | 9 = 137.
        table.groups[i] = n == 0 ? 0 : entry | ((n - 1) << 6) | used;
    }
}

namespace {

int gcd(int a, int b)
{
    while (b != 0) {
        const int t = a % b;
        a = b;
        b = t;
    }
    return a;
}

}  // namespace

bool measureFullTree(const CodeTree& tree, CodeLengths& lengths)
{
    if (tree.child[0][0] == NO_NODE || tree.child[0][1] == NO_NODE)
        return false;
    // The grid starts at 0 because gcd(0, b) is b; lengths 8 and 12 then give 8, then 4.
    lengths = CodeLengths{MAX_TREE_DEPTH + 1, 0, 0};
    struct Step {
        int16_t node;
        int16_t depth;
    };
    // Each level leaves at most one sibling waiting, so the stack grows by one entry per level.
    Step stack[MAX_TREE_DEPTH + 2];
    int top = 0;
    stack[top++] = {0, 0};
    while (top > 0) {
        const Step s = stack[--top];
        const int16_t zero = tree.child[s.node][0];
        const int16_t one = tree.child[s.node][1];
        if (zero == NO_NODE && one == NO_NODE) {
            if (!tree.symbolSet[s.node])
                return false;
            lengths.shortest = std::min<int>(lengths.shortest, s.depth);
            lengths.longest = std::max<int>(lengths.longest, s.depth);
            lengths.grid = gcd(lengths.grid, s.depth);
            continue;
        }
        if (zero == NO_NODE || one == NO_NODE)
            return false;
        const auto depth = static_cast<int16_t>(s.depth + 1);
        stack[top++] = {one, depth};
        stack[top++] = {zero, depth};
    }
    return true;
}

}  // namespace qzf::codec
