// passes/huffman.cpp
// Huffman code construction: the tree by repeated merging of the two
// lightest live slots (a plain scan with fixed tie-breaks), then the codes.

#include <new>

#include "passes/passes.h"
#include "platform/system.h"

namespace qzf {

namespace {

// Nodes live in storage from platform::allocateNode, so they must go back through releaseNode and
// not through delete.
TreeNode* newNode(uint8_t symbol, TreeNode* zeroChild, TreeNode* oneChild)
{
    return new (platform::allocateNode(sizeof(TreeNode))) TreeNode{symbol, zeroChild, oneChild};
}

void releaseNode(TreeNode* node)
{
    node->~TreeNode();
    platform::releaseNode(node);
}

}  // namespace

// At least two slots must be live, or second ends up naming no real partner. Weights 1, 2, 2 in
// slots 3, 7, 9 give smallest 3 and second 9.
void findTwoSmallest(TreeNode* const slots[256], const int32_t counts[256], uint8_t& smallest,
                     uint8_t& second)
{
    int32_t smallestWeight = 0x7FFFFFFF;
    int32_t secondWeight = 0x7FFFFFFF;
    for (int i = 0; i < 256; ++i) {
        if (slots[i] == nullptr)
            continue;
        const int32_t w = counts[i];
        // Ties go to the later slot, in either place.
        if (w <= smallestWeight) {
            // The old smallest moves down before it is overwritten. On the first live slot this
            // copies the caller's starting value, but secondWeight stays at the maximum, so the
            // next live slot replaces it.
            second = smallest;
            secondWeight = smallestWeight;
            smallest = static_cast<uint8_t>(i);
            smallestWeight = w;
        } else if (w <= secondWeight) {
            second = static_cast<uint8_t>(i);
            secondWeight = w;
        }
    }
}

void buildTree(int32_t counts[256], PackedFile& output)
{
    TreeNode* slots[256] = {};
    int leaves = 0;
    for (int i = 0; i < 256; ++i) {
        if (counts[i] != 0) {
            slots[i] = newNode(static_cast<uint8_t>(i), nullptr, nullptr);
            ++leaves;
        }
    }
    for (int merge = 1; merge < leaves; ++merge) {
        uint8_t smallest = 0;
        uint8_t second = 0;
        findTwoSmallest(slots, counts, smallest, second);
        // The merged node takes the smallest partner's slot.
        slots[smallest] = newNode(smallest, slots[smallest], slots[second]);
        // counts[second] keeps its weight; later scans skip it because its slot is cleared below.
        counts[smallest] += counts[second];
        slots[second] = nullptr;
    }
    for (TreeNode* root : slots) {
        if (root == nullptr)
            continue;
        // The root's children hang from treeRoot until assignCodes releases them. With all counts
        // zero, treeRoot is left untouched.
        output.treeRoot.symbol = root->symbol;
        output.treeRoot.zeroChild = root->zeroChild;
        output.treeRoot.oneChild = root->oneChild;
        releaseNode(root);
        return;
    }
}

// Run this once per tree: each child is released as soon as its subtree has its codes. prefix is
// passed by value, so a branch cannot disturb the bits of its sibling.
void assignCodes(TreeNode node, CodeEntry prefix, PackedFile& output)
{
    if (node.zeroChild == nullptr && node.oneChild == nullptr) {
        output.codeTable[node.symbol] = prefix;
        return;
    }
    const uint8_t length = prefix.length;
    // At length 9 the next step is bit 1 of byte 1, mask 0x02.
    const auto bit = static_cast<uint8_t>(1u << (length % 8));
    prefix.length = static_cast<uint8_t>(length + 1);
    if (node.zeroChild != nullptr) {
        prefix.bits[length / 8] = static_cast<uint8_t>(prefix.bits[length / 8] & ~bit);
        assignCodes(*node.zeroChild, prefix, output);
        releaseNode(node.zeroChild);
    }
    if (node.oneChild != nullptr) {
        prefix.bits[length / 8] = static_cast<uint8_t>(prefix.bits[length / 8] | bit);
        assignCodes(*node.oneChild, prefix, output);
        releaseNode(node.oneChild);
    }
}

}  // namespace qzf
