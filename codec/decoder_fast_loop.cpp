// codec/decoder_fast_loop.cpp
// The decoder's fast loop: whole items through the look-up tables while every
// bit they may take is at hand. Plain bytes go two group look-ups at a time;
// anything else is one item with every test; what the tables cannot settle
// (damage, a code past the accumulator) is left to the careful loop.

#include <algorithm>
#include <cstring>

#include "codec/decoder_state.h"

namespace qzf::codec {

namespace {

// The most bits one item takes when the table decodes all of its symbols: an
// escape, a count and a value.
constexpr int64_t ITEM_BITS_MAX = 3 * TABLE_BITS;

// The fast loop's copy of the decoder's bit input and of its output. The
// accumulator may hold, below its av bits, bits of the bytes that follow:
// they are the stream's own bits in their places, so taking them in again
// later changes nothing.
struct Cursor {
    const uint8_t* next;  // the next input byte to load
    uint64_t a;           // the bits from pos on, the first highest
    unsigned av;          // how many of them are valid
    int64_t pos;          // the member bit position of a's first bit
    uint8_t* out;
    std::size_t n;      // bytes written at out
    int64_t byteCount;  // the progress counter

    // Tops a up to at least 56 valid bits with one 8-byte load.
    void refill()
    {
        a |= loadBigEndian64(next) >> av;
        next += (63 - av) >> 3;
        av |= 56;
    }
};

// The bounds of one fast-loop call.
struct Bounds {
    int64_t safeEnd;     // a whole item may begin at or before this bit
    int64_t literalEnd;  // two look-ups of plain bytes may begin at or before this bit
    std::size_t max;     // room at out
    int64_t stopAt;      // the progress count at which the loop stops
};

// One look-up of plain bytes: up to three of them, from one index of bits.
// False when the index begins with no literal the table settles.
inline bool plainLookup(Cursor& c, const uint32_t* groups)
{
    const uint32_t e = groups[c.a >> (64 - TABLE_BITS)];
    if (groupAdvance(e) == 0)
        return false;
    c.out[c.n] = static_cast<uint8_t>(e >> 8);
    c.out[c.n + 1] = static_cast<uint8_t>(e >> 16);
    c.out[c.n + 2] = static_cast<uint8_t>(e >> 24);
    c.n += groupCount(e);
    c.a <<= groupAdvance(e);
    c.av -= groupAdvance(e);
    return true;
}

// Plain bytes, two look-ups at a time: each takes at most one index of bits
// and gives at most three bytes, so the bounds are tested once for both and
// nothing else is. Stops before the first index that begins with no
// literal the table settles.
inline void plainBytes(Cursor& c, const uint32_t* groups, const Bounds& b)
{
    const int64_t byteRoom = static_cast<int64_t>(b.max) - 6;
    const int64_t countRoom =
        std::min<int64_t>(b.stopAt - c.byteCount, static_cast<int64_t>(b.max));
    const int64_t nStop = std::min<int64_t>(byteRoom, static_cast<int64_t>(c.n) + countRoom - 6);
    const std::size_t n0 = c.n;
    // The bit position of next is pos + av: while it is at most literalEnd,
    // so is pos, and pos need not be counted here.
    const int64_t nextPos = c.pos + c.av;
    const uint8_t* const next0 = c.next;
    const int64_t lastStep = (b.literalEnd - nextPos) >> 3;  // rounded down
    while (c.next - next0 <= lastStep && static_cast<int64_t>(c.n) <= nStop) {
        c.refill();
        if (!plainLookup(c, groups))
            break;
        if (!plainLookup(c, groups))
            break;
    }
    c.pos = nextPos + 8 * (c.next - next0) - c.av;
    c.byteCount += static_cast<int64_t>(c.n - n0);
}

// One symbol from the table or, for a longer code, by walking on from the
// node the table's index reaches; every bit must lie in the accumulator.
// False for damage or a code past it.
inline bool takeSymbol(Cursor& c, const uint32_t* symbols, const CodeTree& tree, uint8_t& s)
{
    const uint32_t e = symbols[c.a >> (64 - TABLE_BITS)];
    unsigned length = entryLength(e);
    if (length != 0) {
        s = static_cast<uint8_t>(entrySymbol(e));
    } else {
        if ((e & LONG_CODE) == 0)
            return false;
        int node = static_cast<int>(entryNode(e));
        length = TABLE_BITS;
        while (!tree.isLeaf(node)) {
            if (length >= c.av)
                return false;
            node = tree.child[node][(c.a << length) >> 63];
            ++length;
            if (node == NO_NODE)
                return false;
        }
        if (!tree.symbolSet[node])
            return false;
        s = tree.symbol[node];
    }
    if (length > c.av)
        return false;
    c.a <<= length;
    c.av -= length;
    c.pos += length;
    return true;
}

// What one item did.
enum class Item : uint8_t {
    Written,  // it was decoded and its bytes written
    Pending,  // it was decoded; its copies after the first are left pending
    Left,     // it is left, whole, to the careful loop
};

// One item of any kind, from the grammar's literal state. Pending: `copies`
// copies of `byte` are still to be handed out.
inline Item oneItem(Cursor& c, const Decoder::State& st, const Bounds& b, uint8_t& byte,
                    unsigned& copies)
{
    if (c.av < ITEM_BITS_MAX)
        c.refill();
    const int64_t pos = c.pos;
    const uint64_t a = c.a;
    const unsigned av = c.av;
    RunGrammar grammar;
    for (;;) {
        uint8_t s = 0;
        if (!takeSymbol(c, st.table.symbols, st.tree, s))
            break;
        if (grammar.take(s, byte, copies)) {
            c.out[c.n++] = byte;
            ++c.byteCount;
            --copies;
            if (copies == 0)
                return Item::Written;
            if (c.byteCount == b.stopAt || c.n + copies > b.max)
                return Item::Pending;
            std::memset(c.out + c.n, byte, copies);
            c.n += copies;
            return Item::Written;
        }
        if (c.pos >= st.totalBits)
            break;  // an escape group cut off by the member's end
    }
    // The careful loop redoes the whole item.
    c.pos = pos;
    c.a = a;
    c.av = av;
    return Item::Left;
}

}  // namespace

// Decodes whole items while every bit they may take is in the input and
// before the member's end, and the output has room; stops before an item
// the table cannot settle, and right after the item that reaches the next
// progress stop (its run, if any, left pending).
void Decoder::State::fastLoop(const uint8_t*& ip, const uint8_t* ie, uint8_t*& op,
                              const uint8_t* oe)
{
    // Bit positions count from the member's first bit. A refill reads 8
    // bytes at next, whose position is pos + avail (avail below 64): it
    // stays within the input while pos is at most loadLimit.
    const int64_t inputEnd = bitPos + avail + 8 * static_cast<int64_t>(ie - ip);
    const int64_t loadLimit = inputEnd - 128;
    Bounds b{};
    b.safeEnd = std::min(totalBits - ITEM_BITS_MAX, loadLimit);
    if (bitPos > b.safeEnd || oe - op < 8)
        return;
    b.literalEnd = std::min(totalBits - 2 * TABLE_BITS, loadLimit);
    b.max = static_cast<std::size_t>(oe - op);
    b.stopAt = progressStops ? (groups | 1023) + 1 : INT64_MAX;
    Cursor c{ip, acc, avail, bitPos, op, 0, groups};
    for (;;) {
        plainBytes(c, table.groups, b);
        if (!(c.pos <= b.safeEnd && c.n + 2 <= b.max && c.byteCount < b.stopAt))
            break;
        uint8_t byte = 0;
        unsigned copies = 0;
        const Item item = oneItem(c, *this, b, byte, copies);
        if (item == Item::Pending) {  // handed out from the pending run
            runRemaining = static_cast<int>(copies);
            runByte = byte;
        }
        if (item != Item::Written || c.byteCount == b.stopAt)
            break;
    }
    acc = c.av == 0 ? 0 : c.a & (~uint64_t{0} << (64 - c.av));
    avail = c.av;
    ip = c.next;
    op = c.out + c.n;
    bitPos = c.pos;
    groups = c.byteCount;
}

}  // namespace qzf::codec
