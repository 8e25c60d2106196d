// packedfile/packed_decode.cpp
// Loading a member (header detection and the decode tree), packed-mode
// reading with run expansion, the end tests and the step to the next member.

#include <cstring>
#include <new>

#include "packedfile/packed_file.h"
#include "platform/system.h"

namespace qzf {

namespace {

// A tree the writer describes has at most 256 leaves, so at most 510 nodes
// below the root and no path longer than 255 steps.
constexpr int MAX_TREE_NODES = 510;
constexpr int MAX_TREE_DEPTH = 255;

int32_t readLittleEndian32(const uint8_t* p)
{
    const uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                       (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return static_cast<int32_t>(v);
}

// The reader needs a bit and the file has no byte left to give it.
bool dataRunOut(const PackedFile& f)
{
    return f.bufferIndex >= f.bufferFill;
}

// Ends the current member in an orderly way: nothing more is delivered from
// it and the file counts as ended.
void markDamaged(PackedFile& f)
{
    if (lastError != ERR_OTHER)  // data cut off by a file that shrank is no damage
        lastError = ERR_DAMAGED;
    f.damaged = true;
    f.runRemaining = 0;
}

// A new node, or null when memory is exhausted.
TreeNode* newNode()
{
    void* memory = platform::allocateNode(sizeof(TreeNode));
    return memory != nullptr ? new (memory) TreeNode{} : nullptr;
}

void readTree(PackedFile& f)
{
    TreeNode& root = f.treeRoot;
    root.zeroChild = nullptr;
    root.oneChild = nullptr;
    root.symbolSet = false;
    TreeNode* current = &root;
    int symbol = 0;
    int depth = 0;
    int nodes = 0;
    for (;;) {
        if (dataRunOut(f)) {
            markDamaged(f);
            return;
        }
        uint8_t token = 0;
        readBits(f, token, 2);
        if (token <= 1) {  // a step down, creating the child when it is new
            TreeNode*& child = token == 0 ? current->zeroChild : current->oneChild;
            if (child == nullptr) {
                if (++nodes > MAX_TREE_NODES) {
                    markDamaged(f);
                    return;
                }
                child = newNode();
                if (child == nullptr) {
                    markDamaged(f);
                    return;
                }
            }
            if (++depth > MAX_TREE_DEPTH) {
                markDamaged(f);
                return;
            }
            current = child;
            continue;
        }
        if (token == 3)
            return;
        // A leaf token: the current node stands for the next symbol.
        current->symbol = static_cast<uint8_t>(symbol);
        current->symbolSet = true;
        current = &root;
        depth = 0;
        if (symbol == 255)
            return;
        ++symbol;
    }
}

}  // namespace

void loadHeader(PackedFile& f)
{
    if (platform::atEndOfFile(f.handle))
        f.bufferFill = 0;
    else
        f.bufferFill = static_cast<uint16_t>(platform::readBlock(f.handle, f.buffer, BLOCK_SIZE));
    f.isPacked = false;
    syncPhysicalSize(f);
    f.damaged = false;
    f.decodeTableReady = false;
    const bool packed = !f.plainOnly && f.bufferFill >= HEADER_SIZE &&
                        std::memcmp(f.buffer, FileMagic, sizeof FileMagic) == 0;
    if (packed) {
        f.isPacked = true;
        f.originalSize = readLittleEndian32(f.buffer + 3);
        f.totalBits = readLittleEndian32(f.buffer + 7);
        f.bufferIndex = HEADER_SIZE;
    } else {
        f.isPacked = false;
        const int64_t memberStart = platform::filePosition(f.handle) - f.bufferFill;
        f.originalSize = f.physicalSize - memberStart;
        f.totalBits = 8 * f.originalSize;
        f.bufferIndex = 0;
    }
    f.bitsLeft = 8;
    f.byteCount = 0;
    f.bitPos = 8 * int64_t{f.bufferIndex};
    f.runRemaining = 0;
    if (!packed)
        return;
    f.treeRoot.zeroChild = nullptr;
    f.treeRoot.oneChild = nullptr;
    if (f.totalBits < 8 * HEADER_SIZE) {  // cannot even hold its own header
        markDamaged(f);
        return;
    }
    readTree(f);
}

void readPackedSymbol(PackedFile& f, uint8_t& symbol)
{
    const TreeNode* node = &f.treeRoot;
    do {
        if (dataRunOut(f)) {
            markDamaged(f);
            return;
        }
        uint8_t bit = 0;
        readBits(f, bit, 1);
        node = bit == 0 ? node->zeroChild : node->oneChild;
        if (node == nullptr) {  // a path no leaf token ended
            markDamaged(f);
            return;
        }
    } while (node->zeroChild != nullptr || node->oneChild != nullptr);
    if (!node->symbolSet) {
        markDamaged(f);
        return;
    }
    symbol = node->symbol;
    ++f.byteCount;
}

void readPackedByte(PackedFile& f, uint8_t& value)
{
    if (f.runRemaining > 0) {
        value = f.runByte;
        --f.runRemaining;
        return;
    }
    readPackedSymbol(f, value);
    if (f.damaged || value != RUN_ESCAPE)
        return;
    // An escape group: the count, and for counts from 2 on the value.
    uint8_t count = 0;
    if (f.bitPos >= f.totalBits) {
        markDamaged(f);
        return;
    }
    readPackedSymbol(f, count);
    if (f.damaged)
        return;
    --f.byteCount;
    if (count == 0)
        return;  // one escape byte
    if (count == 1) {
        f.runByte = RUN_ESCAPE;
        f.runRemaining = 1;
        return;
    }
    if (f.bitPos >= f.totalBits) {
        markDamaged(f);
        return;
    }
    uint8_t runValue = 0;
    readPackedSymbol(f, runValue);
    if (f.damaged)
        return;
    --f.byteCount;
    f.runRemaining = count;
    f.runByte = runValue;
    value = runValue;
}

bool atFileEnd(PackedFile& f)
{
    if (!f.isPacked) {
        learnEnd(f, currentOffset(f) + 1);
        return currentOffset(f) + 1 > f.physicalSize;
    }
    if (!atMemberEnd(f))
        return false;
    if (f.damaged)
        return true;
    // The first byte that holds none of the member's bits.
    const int64_t next = currentOffset(f) + (f.bitsLeft != 8 ? 1 : 0);
    learnEnd(f, next + 1);
    return next >= f.physicalSize;
}

void nextMember(PackedFile& f)
{
    int64_t target = currentOffset(f);
    if (f.bitsLeft != 8)
        ++target;  // the member's last byte also holds its fill bits
    platform::seekFile(f.handle, target);
    if (f.isPacked)
        freeTree(f.treeRoot);
    loadHeader(f);
}

void freeTree(TreeNode& node)
{
    for (TreeNode* child : {node.zeroChild, node.oneChild}) {
        if (child == nullptr)
            continue;
        freeTree(*child);
        child->~TreeNode();
        platform::releaseNode(child);
    }
    node.zeroChild = nullptr;
    node.oneChild = nullptr;
}

}  // namespace qzf
