// codec/huffman_code.cpp
// Code construction: repeated merging of the two lightest live slots, found
// by a plain scan whose order fixes the tie-breaks, on a node array.

#include "codec/huffman_code.h"

#include "codec/format.h"

namespace qzf::codec {

namespace {

constexpr int NO_NODE = -1;
constexpr int MAX_NODES = 511;  // 256 leaves, 255 inner nodes

struct Tree {
    int16_t zero[MAX_NODES];  // 0-child of each node, NO_NODE for a leaf
    int16_t one[MAX_NODES];   // 1-child
    uint8_t symbol[MAX_NODES];
};

// The two lightest live slots; ties go to the later slot, in either place.
// REQUIRES: at least two live slots.
void findTwoSmallest(const int16_t slots[256], const int64_t weights[256], int& smallest,
                     int& second)
{
    int64_t smallestWeight = INT64_MAX;
    int64_t secondWeight = INT64_MAX;
    for (int i = 0; i < 256; ++i) {
        if (slots[i] == NO_NODE)
            continue;
        const int64_t w = weights[i];
        if (w <= smallestWeight) {
            second = smallest;
            secondWeight = smallestWeight;
            smallest = i;
            smallestWeight = w;
        } else if (w <= secondWeight) {
            second = i;
            secondWeight = w;
        }
    }
}

}  // namespace

bool buildCode(const uint64_t counts[256], HuffmanCode& code)
{
    code = HuffmanCode{};
    int64_t weights[256];
    int present = 0;
    for (int i = 0; i < 256; ++i) {
        if (counts[i] > uint64_t{INT64_MAX} / 512)
            return false;  // far beyond what one member can hold
        weights[i] = static_cast<int64_t>(counts[i]);
        present += counts[i] != 0 ? 1 : 0;
    }
    if (present == 0)
        return false;
    if (present == 1) {  // a dummy value keeps the tree at two leaves
        if (weights[0] == 0)
            weights[0] = 1;
        else
            weights[1] += 1;
    }

    Tree tree;
    int16_t slots[256];
    int nodes = 0;
    int leaves = 0;
    for (int i = 0; i < 256; ++i) {
        slots[i] = NO_NODE;
        if (weights[i] == 0)
            continue;
        tree.zero[nodes] = NO_NODE;
        tree.one[nodes] = NO_NODE;
        tree.symbol[nodes] = static_cast<uint8_t>(i);
        slots[i] = static_cast<int16_t>(nodes++);
        ++leaves;
    }
    for (int merge = 1; merge < leaves; ++merge) {
        int smallest = 0;
        int second = 0;
        findTwoSmallest(slots, weights, smallest, second);
        // The merged node takes the lighter partner's slot.
        tree.zero[nodes] = slots[smallest];
        tree.one[nodes] = slots[second];
        tree.symbol[nodes] = static_cast<uint8_t>(smallest);
        slots[smallest] = static_cast<int16_t>(nodes++);
        weights[smallest] += weights[second];
        slots[second] = NO_NODE;
    }
    const int root = nodes - 1;

    // Depth first, the 0-side first; a node's code is its path from the root.
    struct Step {
        int16_t node;
        uint8_t length;
        uint64_t bits;
    };
    // One sibling waits per level, and no code is longer than MAX_CODE_LENGTH.
    Step stack[MAX_CODE_LENGTH + 2];
    int top = 0;
    stack[top++] = {static_cast<int16_t>(root), 0, 0};
    while (top > 0) {
        const Step s = stack[--top];
        if (tree.zero[s.node] == NO_NODE) {
            code.length[tree.symbol[s.node]] = s.length;
            code.bits[tree.symbol[s.node]] = s.bits;
            code.entry[tree.symbol[s.node]] = (s.bits << 8) | s.length;
            if (s.length > code.maxLength)
                code.maxLength = s.length;
            continue;
        }
        if (s.length >= MAX_CODE_LENGTH) {
            code = HuffmanCode{};
            return false;
        }
        const auto length = static_cast<uint8_t>(s.length + 1);
        stack[top++] = {tree.one[s.node], length, (s.bits << 1) | 1u};
        stack[top++] = {tree.zero[s.node], length, s.bits << 1};
    }
    int maxSym = 255;
    while (maxSym > 0 && code.length[maxSym] == 0)
        --maxSym;
    code.maxSym = static_cast<uint8_t>(maxSym);
    return true;
}

int64_t descriptionBits(const HuffmanCode& code)
{
    int64_t bits = 0;
    for (int s = 0; s <= code.maxSym; ++s)
        bits += 2 * (int64_t{code.length[s]} + 1);
    if (code.maxSym != 255)
        bits += 2;
    return bits;
}

int64_t payloadBits(const uint64_t counts[256], const HuffmanCode& code)
{
    int64_t bits = 0;
    for (int s = 0; s < 256; ++s)
        bits += static_cast<int64_t>(counts[s]) * code.length[s];
    return bits;
}

int64_t memberBits(const uint64_t counts[256], const HuffmanCode& code)
{
    return HEADER_BITS + descriptionBits(code) + payloadBits(counts, code);
}

}  // namespace qzf::codec
