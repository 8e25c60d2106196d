// packedfile/packed_bulk.cpp
// Bulk reading and writing: the same effect as the single-byte operations,
// done a buffer at a time. Packed members decode through a look-up table
// built from the decode tree; anything the table cannot settle (a long code,
// a code that leaves the buffer, damage) goes through the tree walk.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "packedfile/packed_file.h"

namespace qzf {

bool useFastPaths = true;

namespace {

constexpr unsigned TABLE_SIZE = 1u << DECODE_TABLE_BITS;

uint64_t loadBigEndian64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap64(v);
}

// A decode-table entry, indexed by the next DECODE_TABLE_BITS bits:
//   bits 8..15   the symbol of the code the index begins with
//   bits 24..27  that code's length; 0 sends the decoder to the tree walk (a
//                longer code, a missing child, a leaf without a symbol)
//   bit 31       the symbol is a literal (not the escape)
// A code longer than the index has length 0, bit 7 set, and in bits 16..30
// the number of the node in longCodeNodes where its walk goes on.
constexpr uint32_t entrySymbol(uint32_t e)
{
    return (e >> 8) & 0xFF;
}
constexpr unsigned entryLength(uint32_t e)
{
    return (e >> 24) & 0xF;
}
constexpr uint32_t LONG_CODE = 1u << 7;
constexpr uint32_t LITERALS = 1u << 31;

// A literal-table entry: the plain bytes the index begins with, as many
// literals (up to three) as have codes wholly within its bits:
//   bits 0..5    the bits they take; 0: the index begins with no literal
//                the table settles. Kept lowest, so that a shift by the entry
//                itself consumes them.
//   bits 6..7    their number less one
//   bits 8..31   the bytes, the first lowest
constexpr unsigned literalAdvance(uint32_t e)
{
    return e & 0x3F;
}
constexpr unsigned literalCount(uint32_t e)
{
    return ((e >> 6) & 3) + 1;
}

// Fills the first symbol and its length for every code that ends at or below
// node within DECODE_TABLE_BITS steps.
void fillTable(PackedFile& f, const TreeNode& node, int depth, unsigned prefix, unsigned& longs)
{
    uint32_t* table = f.decodeTable;
    if (node.zeroChild == nullptr && node.oneChild == nullptr) {
        if (!node.symbolSet)
            return;  // the walk reports it as damage
        auto entry = static_cast<uint32_t>((depth << 24) | (node.symbol << 8));
        if (node.symbol != RUN_ESCAPE)
            entry |= LITERALS;
        std::fill(table + (prefix << (DECODE_TABLE_BITS - depth)),
                  table + ((prefix + 1) << (DECODE_TABLE_BITS - depth)), entry);
        return;
    }
    if (depth == DECODE_TABLE_BITS) {  // a longer code goes on from here
        if (longs < std::size(f.longCodeNodes)) {
            f.longCodeNodes[longs] = &node;
            table[prefix] = LONG_CODE | (longs << 16);
            ++longs;
        }
        return;
    }
    if (node.zeroChild != nullptr)
        fillTable(f, *node.zeroChild, depth + 1, prefix << 1, longs);
    if (node.oneChild != nullptr)
        fillTable(f, *node.oneChild, depth + 1, (prefix << 1) | 1u, longs);
}

void buildDecodeTable(PackedFile& f)
{
    uint32_t* table = f.decodeTable;
    std::fill(table, table + TABLE_SIZE, uint32_t{0});
    unsigned longs = 0;
    if (f.treeRoot.zeroChild != nullptr)
        fillTable(f, *f.treeRoot.zeroChild, 1, 0, longs);
    if (f.treeRoot.oneChild != nullptr)
        fillTable(f, *f.treeRoot.oneChild, 1, 1, longs);
    // The plain bytes of each index: as many literals as lie wholly within
    // its bits, up to three.
    for (unsigned i = 0; i < TABLE_SIZE; ++i) {
        uint32_t entry = 0;
        unsigned used = 0;
        unsigned count = 0;
        while (count < 3) {
            const uint32_t e = table[(i << used) & (TABLE_SIZE - 1)];
            const unsigned length = entryLength(e);
            if ((e & LITERALS) == 0 || used + length > DECODE_TABLE_BITS)
                break;
            entry |= entrySymbol(e) << (8 * (count + 1));
            used += length;
            ++count;
        }
        f.literalTable[i] = count == 0 ? 0 : entry | ((count - 1) << 6) | used;
    }
    f.decodeTableReady = true;
}

std::size_t readBytesOneByOne(PackedFile& f, uint8_t* out, std::size_t max, bool stopAtProgress)
{
    std::size_t n = 0;
    while (n < max && !atMemberEnd(f)) {
        uint8_t value = 0;  // what a damaged member leaves is 0
        readByte(f, value);
        out[n++] = value;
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
            uint8_t value = 0;
            readByte(f, value);
            out[n++] = value;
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
inline bool decodeSymbolIn(const uint8_t* buf, const uint32_t* table, Cursor& c, uint8_t& symbol)
{
    const uint64_t window = loadBigEndian64(buf + (c.pos >> 3)) << (c.pos & 7);
    const uint32_t entry = table[window >> (64 - DECODE_TABLE_BITS)];
    const int length = static_cast<int>(entryLength(entry));
    if (length == 0 || c.pos + length > c.limit)
        return false;
    c.pos += length;
    symbol = static_cast<uint8_t>(entrySymbol(entry));
    return true;
}

inline bool decodeSymbol(const PackedFile& f, Cursor& c, uint8_t& symbol)
{
    return decodeSymbolIn(f.buffer, f.decodeTable, c, symbol);
}

// An item that begins in the block's last bytes and ends in the next block:
// decoded from the tail and a look at the next block's first bytes, then the
// next block is read in as bit-by-bit reading would have read it. False, with
// nothing changed, for anything else (a long code, damage, the end of the
// data), which is left to the tree walk.
bool decodeAcross(PackedFile& f, uint8_t& value)
{
    const Cursor c = takeCursor(f);
    const auto first = static_cast<std::size_t>(c.pos >> 3);
    if (c.limit != 8 * BLOCK_SIZE || BLOCK_SIZE - first > 8 || platform::atEndOfFile(f.handle))
        return false;
    const std::size_t tail = BLOCK_SIZE - first;
    uint8_t window[32] = {};
    std::memcpy(window, f.buffer + first, tail);
    const std::size_t ahead = platform::peekBlock(f.handle, window + tail, 16);
    Cursor w{};
    w.pos = c.pos & 7;
    w.start = w.pos;
    w.limit = 8 * static_cast<int64_t>(tail + ahead);
    w.memberEnd = w.pos + (f.totalBits - f.bitPos);

    uint8_t symbol = 0;
    if (w.pos >= w.memberEnd || !decodeSymbolIn(window, f.decodeTable, w, symbol))
        return false;
    uint8_t count = 0;
    uint8_t runValue = symbol;
    if (symbol == RUN_ESCAPE) {
        if (w.pos >= w.memberEnd || !decodeSymbolIn(window, f.decodeTable, w, count))
            return false;
        if (count >= 2 &&
            (w.pos >= w.memberEnd || !decodeSymbolIn(window, f.decodeTable, w, runValue)))
            return false;
    }
    const int64_t consumed = w.pos - w.start;
    const int64_t tailBits = 8 * BLOCK_SIZE - c.pos;
    if (consumed <= tailBits)
        return false;
    refillBuffer(f);
    const int64_t into = consumed - tailBits;
    f.bufferIndex = static_cast<uint16_t>(into >> 3);
    f.bitsLeft = static_cast<uint8_t>(8 - (into & 7));
    f.bitPos += consumed;
    ++f.byteCount;
    value = runValue;
    if (symbol == RUN_ESCAPE && count >= 1) {
        f.runByte = runValue;
        f.runRemaining = count;
    }
    return true;
}

// The most bits one item of the byte stream takes when the table decodes
// all of its symbols: an escape, a count and a value.
constexpr int64_t ITEM_BITS_MAX = 3 * DECODE_TABLE_BITS;

// What the margin decoder leaves behind.
struct MarginState {
    std::size_t n;         // bytes delivered so far
    int64_t byteCount;     // the reader's counter
    int16_t runRemaining;  // a run the decoder could not hand out itself
    uint8_t runByte;
};

// Decodes items while every bit they can take lies within the data of the
// buffer and before the member's end, so that no test but the table's is
// needed. Bits come through a 64-bit accumulator, most significant first.
// Stops at max, at byteCount == stopAt, at a run it cannot hand out whole,
// and before an item the table cannot settle.
void decodeWithMargin(const PackedFile& f, Cursor& c, uint8_t* out, std::size_t max, int64_t stopAt,
                      MarginState& st)
{
    const int64_t safeEnd = std::min(c.limit, c.memberEnd) - ITEM_BITS_MAX;
    if (c.pos > safeEnd)
        return;
    const uint8_t* const buf = f.buffer;
    const uint32_t* const table = f.decodeTable;
    int64_t pos = c.pos;
    std::size_t n = st.n;
    int64_t byteCount = st.byteCount;
    // acc holds avail bits, the bit at pos first; next is the first byte
    // not yet in it. A refill takes whole bytes and may also bring in the
    // first bits of the byte after them: those are the stream's own bits in
    // their right places, so loading them again later changes nothing.
    const uint8_t* next = buf + (pos >> 3);
    uint64_t acc = loadBigEndian64(next) << (pos & 7);
    unsigned avail = 56 - static_cast<unsigned>(pos & 7);  // below 64, for the shifts
    next += 7;

    // Plain bytes first, two look-ups at a time: each takes at most one
    // index of bits and gives at most three bytes, so the bounds are tested
    // once for both and nothing else is.
    const uint32_t* const literals = f.literalTable;
    const int64_t literalEnd = std::min(c.limit, c.memberEnd) - 2 * DECODE_TABLE_BITS;
    const auto byteRoom = static_cast<int64_t>(max) - 6;
    for (;;) {
        {
            const int64_t countRoom =
                std::min<int64_t>(stopAt - byteCount, static_cast<int64_t>(max));
            const int64_t nStop =
                std::min<int64_t>(byteRoom, static_cast<int64_t>(n) + countRoom - 6);
            const std::size_t n0 = n;
            // The two look-ups are written out twice on purpose: as a lambda
            // called twice the loop measured about 6% slower.
            while (pos <= literalEnd && static_cast<int64_t>(n) <= nStop) {
                acc |= loadBigEndian64(next) >> avail;
                next += (63 - avail) >> 3;
                avail |= 56;
                uint32_t e = literals[acc >> (64 - DECODE_TABLE_BITS)];
                if (literalAdvance(e) == 0)
                    break;
                out[n] = static_cast<uint8_t>(e >> 8);
                out[n + 1] = static_cast<uint8_t>(e >> 16);
                out[n + 2] = static_cast<uint8_t>(e >> 24);
                n += literalCount(e);
                acc <<= literalAdvance(e);
                avail -= literalAdvance(e);
                pos += literalAdvance(e);
                e = literals[acc >> (64 - DECODE_TABLE_BITS)];
                if (literalAdvance(e) == 0)
                    break;
                out[n] = static_cast<uint8_t>(e >> 8);
                out[n + 1] = static_cast<uint8_t>(e >> 16);
                out[n + 2] = static_cast<uint8_t>(e >> 24);
                n += literalCount(e);
                acc <<= literalAdvance(e);
                avail -= literalAdvance(e);
                pos += literalAdvance(e);
            }
            byteCount += static_cast<int64_t>(n - n0);
        }
        // One item of any kind, with every test.
        if (!(pos <= safeEnd && n + 2 <= max && byteCount + 2 <= stopAt))
            break;
        if (avail < ITEM_BITS_MAX) {
            acc |= loadBigEndian64(next) >> avail;
            next += (63 - avail) >> 3;
            avail |= 56;
        }
        // One symbol from the table or, for a longer code, by walking on
        // from the node the table's index reaches; every bit must lie in acc
        // and within the data. False for damage or a code past those bounds.
        auto takeSymbol = [&](uint8_t& symbol) {
            const uint32_t e = table[acc >> (64 - DECODE_TABLE_BITS)];
            unsigned length = entryLength(e);
            if (length != 0) {
                symbol = static_cast<uint8_t>(entrySymbol(e));
            } else {
                if ((e & LONG_CODE) == 0)
                    return false;
                const TreeNode* node = f.longCodeNodes[e >> 16];
                length = DECODE_TABLE_BITS;
                while (node->zeroChild != nullptr || node->oneChild != nullptr) {
                    if (length >= avail)
                        return false;
                    node = ((acc << length) >> 63) != 0 ? node->oneChild : node->zeroChild;
                    ++length;
                    if (node == nullptr)
                        return false;
                }
                if (!node->symbolSet)
                    return false;
                symbol = node->symbol;
            }
            if (length > avail || pos + static_cast<int64_t>(length) > c.limit)
                return false;
            acc <<= length;
            avail -= length;
            pos += length;
            return true;
        };
        const int64_t itemPos = pos;
        uint8_t symbol = 0;
        uint8_t count = 0;
        bool whole = takeSymbol(symbol);
        uint8_t value = symbol;
        if (whole && symbol == RUN_ESCAPE) {
            // An escape group: the count, and for counts from 2 on the value.
            whole = pos < c.memberEnd && takeSymbol(count) &&
                    (count < 2 || (pos < c.memberEnd && takeSymbol(value)));
        }
        if (!whole) {  // the tree walk redoes the whole item
            pos = itemPos;
            break;
        }
        out[n++] = value;
        ++byteCount;
        if (symbol != RUN_ESCAPE || count == 0)
            continue;
        if (byteCount == stopAt || n + count > max) {
            st.runRemaining = count;  // handed out by the caller
            st.runByte = value;
            break;
        }
        std::memset(out + n, value, count);
        n += count;
    }
    c.pos = pos;
    st.n = n;
    st.byteCount = byteCount;
}

std::size_t readPackedBytes(PackedFile& f, uint8_t* out, std::size_t max, bool stopAtProgress)
{
    if (!f.decodeTableReady)
        buildDecodeTable(f);
    std::size_t n = 0;
    while (n < max) {
        if (f.runRemaining > 0) {  // hand out the pending run
            std::size_t k =
                std::min<std::size_t>(static_cast<std::size_t>(f.runRemaining), max - n);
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
        MarginState st{n, f.byteCount, 0, 0};
        const int64_t stopAt = stopAtProgress ? (f.byteCount | 1023) + 1 : INT64_MAX;
        decodeWithMargin(f, c, out, max, stopAt, st);
        n = st.n;
        f.byteCount = st.byteCount;
        if (st.runRemaining > 0) {
            f.runRemaining = st.runRemaining;
            f.runByte = st.runByte;
        }
        bool settled = true;  // false: the next item needs the tree walk
        while (n < max && c.pos < c.memberEnd && f.runRemaining == 0 &&
               !(stopAtProgress && n > before && (f.byteCount & 1023) == 0)) {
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
        uint8_t value = 0;  // what a damaged member leaves is 0
        if (!decodeAcross(f, value))
            readPackedByte(f, value);
        out[n++] = value;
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

void writeBytesThroughBlocks(PackedFile& f, const uint8_t* p, std::size_t n)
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
    if constexpr (PER_STORE == 2) {
        // Four codes per store whenever they fit, which for most data is
        // nearly always; else two and two.
        for (; i + 4 <= n; i += 4) {
            uint32_t four;  // one load for the four bytes
            std::memcpy(&four, p + i, sizeof four);
            const uint64_t c0 = code[four & 0xFF];
            const uint64_t c1 = code[(four >> 8) & 0xFF];
            const uint64_t c2 = code[(four >> 16) & 0xFF];
            const uint64_t c3 = code[four >> 24];
            const unsigned l0 = c0 & 0xFF;
            const unsigned l1 = c1 & 0xFF;
            const unsigned l2 = c2 & 0xFF;
            const unsigned l3 = c3 & 0xFF;
            const uint64_t front = ((c0 >> 8) << l1) | (c1 >> 8);
            const uint64_t back = ((c2 >> 8) << l3) | (c3 >> 8);
            const unsigned frontBits = l0 + l1;
            const unsigned backBits = l2 + l3;
            if (frontBits + backBits <= 56) {
                a = (a << (frontBits + backBits)) | (front << backBits) | back;
                bits += frontBits + backBits;
                store();
            } else {
                a = (a << frontBits) | front;
                bits += frontBits;
                store();
                a = (a << backBits) | back;
                bits += backBits;
                store();
            }
        }
    }
    for (; i + PER_STORE <= n; i += PER_STORE) {
        // The group's codes are joined first, apart from the accumulator, so
        // that the accumulator waits on one shift per group only.
        uint64_t group = 0;
        unsigned groupBits = 0;
        for (int j = 0; j < PER_STORE; ++j) {
            const uint64_t c = code[p[i + static_cast<std::size_t>(j)]];
            const unsigned l = c & 0xFF;
            group = (group << l) | (c >> 8);
            groupBits += l;
        }
        a = (a << groupBits) | group;
        bits += groupBits;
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
            const std::size_t room =
                std::min<std::size_t>(whole - done, BLOCK_SIZE - f.bufferIndex);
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
