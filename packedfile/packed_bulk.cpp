// packedfile/packed_bulk.cpp
// Bulk reading and writing: the same effect as the single-byte operations,
// done a buffer at a time. Packed members decode through a look-up table
// built from the decode tree; anything the table cannot settle (a long code,
// a code that leaves the buffer, damage) goes through the tree walk.

#include <algorithm>
#include <cstring>

#include "packedfile/packed_file.h"

namespace qzf {

bool useFastPaths = true;

namespace {

constexpr uint16_t TABLE_SIZE = 1 << DECODE_TABLE_BITS;

uint64_t loadBigEndian64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap64(v);
}

// Fills the table entries of every code that ends at or below node within
// DECODE_TABLE_BITS steps; entries left 0 send the decoder to the tree walk.
void fillTable(uint16_t* table, const TreeNode& node, int depth, unsigned prefix)
{
    if (node.zeroChild == nullptr && node.oneChild == nullptr) {
        if (!node.symbolSet)
            return;  // the walk reports it as damage
        const auto entry = static_cast<uint16_t>((depth << 8) | node.symbol);
        std::fill(table + (prefix << (DECODE_TABLE_BITS - depth)),
                  table + ((prefix + 1) << (DECODE_TABLE_BITS - depth)), entry);
        return;
    }
    if (depth == DECODE_TABLE_BITS)
        return;  // a longer code
    if (node.zeroChild != nullptr)
        fillTable(table, *node.zeroChild, depth + 1, prefix << 1);
    if (node.oneChild != nullptr)
        fillTable(table, *node.oneChild, depth + 1, (prefix << 1) | 1u);
}

void buildDecodeTable(PackedFile& f)
{
    std::fill(f.decodeTable, f.decodeTable + TABLE_SIZE, uint16_t{0});
    if (f.treeRoot.zeroChild != nullptr)
        fillTable(f.decodeTable, *f.treeRoot.zeroChild, 1, 0);
    if (f.treeRoot.oneChild != nullptr)
        fillTable(f.decodeTable, *f.treeRoot.oneChild, 1, 1);
    f.decodeTableReady = true;
}

std::size_t readBytesOneByOne(PackedFile& f, uint8_t* out, std::size_t max, bool stopAtProgress)
{
    std::size_t n = 0;
    while (n < max && !atMemberEnd(f)) {
        readByte(f, out[n++]);
        if (stopAtProgress && (f.byteCount & 1023) == 0)
            break;
    }
    return n;
}

// Bytes a plain member still holds.
int64_t plainRemaining(const PackedFile& f)
{
    return f.originalSize - f.bitPos / 8;
}

std::size_t readPlainBytes(PackedFile& f, uint8_t* out, std::size_t max, bool stopAtProgress)
{
    std::size_t n = 0;
    while (n < max && !atMemberEnd(f)) {
        std::size_t k = std::min(plainBytesAvailable(f), max - n);
        k = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(k), plainRemaining(f)));
        if (stopAtProgress)
            k = std::min<std::size_t>(k, 1024 - static_cast<std::size_t>(f.byteCount & 1023));
        if (k == 0) {  // at a block edge or off a byte boundary
            readByte(f, out[n++]);
        } else {
            std::memcpy(out + n, f.buffer + f.bufferIndex, k);
            consumePlainBytes(f, k);
            n += k;
        }
        if (stopAtProgress && (f.byteCount & 1023) == 0)
            break;
    }
    return n;
}

// The fast decoder's view of the buffer: bit positions counted from bit 7 of
// buffer[0]. Items start only before memberEnd, and every code must end at or
// before limit (the bits of the block that hold data).
struct Cursor {
    int64_t pos;        // the next bit to consume
    int64_t limit;      // end of the data in the buffer
    int64_t memberEnd;  // the position where the member's bit count is reached
    int64_t start;      // pos when the cursor was taken from the record
};

Cursor takeCursor(const PackedFile& f)
{
    Cursor c{};
    c.pos = 8 * int64_t{f.bufferIndex} + (8 - f.bitsLeft);
    c.limit = 8 * int64_t{std::min<uint16_t>(f.bufferFill, BLOCK_SIZE)};
    c.memberEnd = c.pos + (f.totalBits - f.bitPos);
    c.start = c.pos;
    return c;
}

// Puts the record where the cursor stands, as the bit reader would have left it.
void putCursor(PackedFile& f, const Cursor& c)
{
    f.bitPos += c.pos - c.start;
    f.bufferIndex = static_cast<uint16_t>(c.pos >> 3);
    f.bitsLeft = static_cast<uint8_t>(8 - (c.pos & 7));
    if (f.bufferIndex == BLOCK_SIZE)
        refillBuffer(f);  // the last bit of the block was taken
}

// One symbol from the table; false when the table cannot give it here.
inline bool decodeSymbol(const PackedFile& f, Cursor& c, uint8_t& symbol)
{
    const uint64_t window = loadBigEndian64(f.buffer + (c.pos >> 3)) << (c.pos & 7);
    const uint16_t entry = f.decodeTable[window >> (64 - DECODE_TABLE_BITS)];
    const int length = entry >> 8;
    if (length == 0 || c.pos + length > c.limit)
        return false;
    c.pos += length;
    symbol = static_cast<uint8_t>(entry);
    return true;
}

std::size_t readPackedBytes(PackedFile& f, uint8_t* out, std::size_t max, bool stopAtProgress)
{
    if (!f.decodeTableReady)
        buildDecodeTable(f);
    std::size_t n = 0;
    while (n < max) {
        if (f.runRemaining > 0) {  // hand out the pending run
            std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(f.runRemaining), max - n);
            if (stopAtProgress && (f.byteCount & 1023) == 0)
                k = 1;  // each byte at such a count shows progress
            std::memset(out + n, f.runByte, k);
            f.runRemaining = static_cast<int16_t>(f.runRemaining - static_cast<int16_t>(k));
            n += k;
            if (stopAtProgress && (f.byteCount & 1023) == 0)
                return n;
            continue;
        }
        if (atMemberEnd(f))
            return n;

        const std::size_t before = n;
        Cursor c = takeCursor(f);
        bool settled = true;  // false: the next item needs the tree walk
        while (n < max && c.pos < c.memberEnd) {
            const int64_t itemStart = c.pos;
            uint8_t symbol = 0;
            if (!decodeSymbol(f, c, symbol)) {
                settled = false;
                break;
            }
            if (symbol != RUN_ESCAPE) {
                out[n++] = symbol;
                ++f.byteCount;
            } else {
                uint8_t count = 0;
                uint8_t value = RUN_ESCAPE;
                if (c.pos >= c.memberEnd || !decodeSymbol(f, c, count) ||
                    (count >= 2 && (c.pos >= c.memberEnd || !decodeSymbol(f, c, value)))) {
                    c.pos = itemStart;  // the walk redoes the whole group
                    settled = false;
                    break;
                }
                out[n++] = value;
                ++f.byteCount;
                if (count >= 1) {
                    f.runByte = value;
                    f.runRemaining = count;
                }
            }
            if ((stopAtProgress && (f.byteCount & 1023) == 0) || f.runRemaining > 0)
                break;
        }
        putCursor(f, c);
        if (stopAtProgress && n > before && (f.byteCount & 1023) == 0)
            return n;
        if (settled || n == max)
            continue;
        // A long code, a code across the block's end, or damage.
        readPackedByte(f, out[n++]);
        if (stopAtProgress && (f.byteCount & 1023) == 0)
            return n;
        if (f.damaged)
            return n;
    }
    return n;
}

}  // namespace

std::size_t readBytes(PackedFile& f, uint8_t* out, std::size_t max, bool stopAtProgress)
{
    if (!useFastPaths || f.mode != MODE_READ)
        return readBytesOneByOne(f, out, max, stopAtProgress);
    if (!f.isPacked)
        return readPlainBytes(f, out, max, stopAtProgress);
    return readPackedBytes(f, out, max, stopAtProgress);
}

void writeBytes(PackedFile& f, const uint8_t* p, std::size_t n)
{
    if (!useFastPaths || f.mode != MODE_WRITE || f.bitsLeft != 8) {
        for (std::size_t i = 0; i < n; ++i)
            writeByte(f, p[i]);
        return;
    }
    while (n > 0) {
        const std::size_t k = std::min<std::size_t>(n, BLOCK_SIZE - f.bufferIndex);
        std::memcpy(f.buffer + f.bufferIndex, p, k);
        f.bufferIndex = static_cast<uint16_t>(f.bufferIndex + k);
        f.totalBits += 8 * static_cast<int64_t>(k);
        f.byteCount += static_cast<int64_t>(k);
        p += k;
        n -= k;
        if (f.bufferIndex == BLOCK_SIZE)
            writeFullBlock(f);
    }
}

namespace {

void writeCodeBitByBit(PackedFile& f, const CodeEntry& code)
{
    for (int l = 0; l < code.length; ++l)
        writeBits(f, static_cast<uint8_t>((code.bits[l / 8] >> (l % 8)) & 1u), 1);
}

inline void storeBigEndian64(uint8_t* p, uint64_t v)
{
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, sizeof v);
}

// Up to PER_STORE codes go into the accumulator between two stores, as many
// as fit with the up to 7 bits left over from the last store.
constexpr int SINGLE_CODE_MAX = 56;
constexpr std::size_t STAGE_INPUT = 512;

constexpr int codesPerStore(int maxLength)
{
    return maxLength <= 14 ? 4 : maxLength <= 19 ? 3 : maxLength <= 28 ? 2 : 1;
}

// Encodes n <= STAGE_INPUT bytes into stage, which begins with the record's
// partial byte; returns the number of whole bytes, and leaves the leftover
// bits in the low positions of acc (count of them in pending).
template <int PER_STORE>
std::size_t encodeStage(const uint8_t* p, std::size_t n, const uint64_t* code, uint8_t* stage,
                        uint64_t& acc, int& pending)
{
    uint8_t* out = stage;
    uint64_t a = acc;
    unsigned bits = static_cast<unsigned>(pending);
    std::size_t i = 0;
    auto put = [&](uint8_t symbol) {
        const uint64_t c = code[symbol];
        const unsigned l = c & 0xFF;
        a = (a << l) | (c >> 8);
        bits += l;
    };
    auto store = [&] {
        storeBigEndian64(out, a << (64 - bits));
        out += bits >> 3;
        bits &= 7;
    };
    for (; i + PER_STORE <= n; i += PER_STORE) {
        for (int j = 0; j < PER_STORE; ++j)
            put(p[i + static_cast<std::size_t>(j)]);
        store();
    }
    for (; i < n; ++i) {
        put(p[i]);
        store();
    }
    acc = a;
    pending = static_cast<int>(bits);
    return static_cast<std::size_t>(out - stage);
}

}  // namespace

void prepareFastCodes(const CodeEntry codeTable[256], FastCodes& fast)
{
    fast.maxLength = 0;
    for (int s = 0; s < 256; ++s) {
        const CodeEntry& code = codeTable[s];
        uint64_t bits = 0;
        if (code.length <= SINGLE_CODE_MAX) {
            for (int l = 0; l < code.length; ++l)
                bits = (bits << 1) | ((code.bits[l / 8] >> (l % 8)) & 1u);
        }
        fast.code[s] = (bits << 8) | code.length;
        fast.maxLength = std::max<int>(fast.maxLength, code.length);
    }
}

void writeCodes(PackedFile& f, const uint8_t* p, std::size_t n, const FastCodes& fast)
{
    if (!useFastPaths || f.mode != MODE_WRITE || fast.maxLength > SINGLE_CODE_MAX) {
        for (std::size_t i = 0; i < n; ++i) {
            writeCodeBitByBit(f, f.codeTable[p[i]]);
            ++f.byteCount;
        }
        return;
    }
    uint8_t stage[STAGE_INPUT * SINGLE_CODE_MAX / 8 + 16];
    while (n > 0) {
        const std::size_t k = std::min(n, STAGE_INPUT);
        const int startBits = 8 - f.bitsLeft;
        uint64_t acc = f.buffer[f.bufferIndex];
        int pending = startBits;
        std::size_t whole = 0;
        switch (codesPerStore(fast.maxLength)) {
        case 4:
            whole = encodeStage<4>(p, k, fast.code, stage, acc, pending);
            break;
        case 3:
            whole = encodeStage<3>(p, k, fast.code, stage, acc, pending);
            break;
        case 2:
            whole = encodeStage<2>(p, k, fast.code, stage, acc, pending);
            break;
        default:
            whole = encodeStage<1>(p, k, fast.code, stage, acc, pending);
            break;
        }
        // The whole bytes complete the record's current byte and go on from
        // there, block by block, as single bits would have put them.
        std::size_t done = 0;
        while (done < whole) {
            const std::size_t room = std::min<std::size_t>(whole - done, BLOCK_SIZE - f.bufferIndex);
            std::memcpy(f.buffer + f.bufferIndex, stage + done, room);
            f.bufferIndex = static_cast<uint16_t>(f.bufferIndex + room);
            done += room;
            if (f.bufferIndex == BLOCK_SIZE)
                writeFullBlock(f);
        }
        f.buffer[f.bufferIndex] = static_cast<uint8_t>(acc);
        f.bitsLeft = static_cast<uint8_t>(8 - pending);
        f.totalBits += 8 * static_cast<int64_t>(whole) + pending - startBits;
        f.byteCount += static_cast<int64_t>(k);
        p += k;
        n -= k;
    }
}

}  // namespace qzf
