// codec/decoder.cpp
// The decoder's state machine. Bits come through a 64-bit accumulator, most
// significant first. The careful loop takes one bit at a time and can stop
// at any bit when the input runs dry; the fast loop decodes whole items
// through a look-up table while every bit it may take is at hand, and leaves
// anything else (long codes past the accumulator, damage, the edges of the
// input and of the member) to the careful loop.

#include "codec/decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace qzf::codec {

namespace {

// A tree the writer describes has at most 256 leaves, so at most 510 nodes
// below the root and no path longer than 255 steps.
constexpr int MAX_TREE_NODES = 510;
constexpr int MAX_TREE_DEPTH = 255;
constexpr int16_t NO_NODE = -1;

// Codes of up to this many bits decode with one look-up.
constexpr int TABLE_BITS = 12;
constexpr unsigned TABLE_SIZE = 1u << TABLE_BITS;

// A decode-table entry, indexed by the next TABLE_BITS bits:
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
constexpr uint32_t LONG_CODE = 1u << 7;
constexpr uint32_t LITERALS = 1u << 31;
constexpr unsigned entryNode(uint32_t e)
{
    return (e >> 8) & 0x3FF;
}

// A literal-table entry: the plain bytes the index begins with, as many
// literals (up to three) as have codes wholly within its bits:
//   bits 0..5    the bits they take; 0: the index begins with no literal the
//                table settles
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

// The most bits one item takes when the table decodes all of its symbols: an
// escape, a count and a value.
constexpr int64_t ITEM_BITS_MAX = 3 * TABLE_BITS;

enum class Phase : uint8_t { MemberStart, Plain, Tree, Payload, Done, Damaged };

// Where an item of the payload stands in the careful loop.
enum class Stage : uint8_t { Literal, Count, Value };

}  // namespace

struct Decoder::State {
    bool progressStops;  // return after each byte that leaves groups at a multiple of 1024
    MemberMode mode;
    int64_t taken = 0;                   // input bytes taken by earlier calls of update
    const uint8_t* callStart = nullptr;  // the input of the current call
    int64_t memberEnd = -1;              // oneMember: where the packed member ended
    Phase phase = Phase::MemberStart;
    DamagePlace damagePlace = DamagePlace::None;
    int64_t members = 0;  // members begun

    // Bit input: avail bits in the top of acc, the rest 0. Whole bytes only
    // are taken in, so the member's bit position plus avail is a multiple of 8.
    uint64_t acc = 0;
    unsigned avail = 0;

    // The start of a member: its first bytes, until the kind is known; a
    // plain member delivers them first.
    uint8_t head[HEADER_SIZE] = {};
    int headLength = 0;
    int headDelivered = 0;

    // The member.
    bool packed = false;
    int32_t originalSize = 0;
    int64_t totalBits = 0;  // the stored bit count
    int64_t bitPos = 0;     // bits consumed since the member's first bit
    int64_t groups = 0;     // the progress counter

    // The decode tree: node 0 is the root.
    int16_t child[MAX_TREE_NODES + 1][2] = {};
    uint8_t symbol[MAX_TREE_NODES + 1] = {};
    bool symbolSet[MAX_TREE_NODES + 1] = {};
    int nodes = 1;
    int treeNode = 0;    // reading the description: the current node
    int treeDepth = 0;   // its depth
    int treeSymbol = 0;  // the number of the next leaf token

    // The payload: the item the careful loop is in, and the output pending.
    Stage stage = Stage::Literal;
    int walkNode = 0;      // where the walk of the current symbol stands
    uint8_t count = 0;     // an escape group's count
    int runRemaining = 0;  // copies of runByte still to deliver
    uint8_t runByte = 0;

    // The fast loop's tables, built on first use in each packed member.
    bool tableReady = false;
    uint32_t decodeTable[TABLE_SIZE];
    uint32_t literalTable[TABLE_SIZE];

    State(bool stops, MemberMode m) : progressStops(stops), mode(m) {}

    void startMember();
    void startPacked();
    void buildTables();
    void fillTable(int node, int depth, unsigned prefix);

    // Bits for the careful loop: true when at least n (1 or 2) are in acc,
    // taking whole bytes from the input as needed.
    bool haveBits(unsigned n, const uint8_t*& ip, const uint8_t* ie)
    {
        while (avail < n) {
            if (ip == ie)
                return false;
            acc |= static_cast<uint64_t>(*ip++) << (56 - avail);
            avail += 8;
        }
        return true;
    }
    unsigned takeBits(unsigned n)
    {
        const auto v = static_cast<unsigned>(acc >> (64 - n));
        acc <<= n;
        avail -= n;
        bitPos += n;
        return v;
    }

    void damage()
    {
        if (phase != Phase::Payload)
            damagePlace = DamagePlace::Head;
        else
            damagePlace = stage == Stage::Literal ? DamagePlace::Item : DamagePlace::EscapeGroup;
        phase = Phase::Damaged;
        runRemaining = 0;
    }

    // The member's last bit is consumed and no run is pending.
    bool memberEnded() const
    {
        return bitPos >= totalBits && runRemaining == 0;
    }

    Decoder::Status step(const uint8_t*& ip, const uint8_t* ie, uint8_t*& op, uint8_t* oe,
                         bool atEnd);
    bool readTree(const uint8_t*& ip, const uint8_t* ie, bool atEnd, bool& stalled);
    bool carefulItem(const uint8_t*& ip, const uint8_t* ie, bool atEnd, bool& stalled);
    void fastLoop(const uint8_t*& ip, const uint8_t* ie, uint8_t*& op, const uint8_t* oe);
};

void Decoder::State::startMember()
{
    phase = Phase::MemberStart;
    headLength = 0;
    headDelivered = 0;
    packed = false;
    originalSize = 0;
    totalBits = 0;
    bitPos = 0;
    groups = 0;
    runRemaining = 0;
    tableReady = false;
}

void Decoder::State::startPacked()
{
    packed = true;
    originalSize = storedOriginalSize(head);
    totalBits = storedBitCount(head);
    bitPos = HEADER_BITS;
    child[0][0] = NO_NODE;
    child[0][1] = NO_NODE;
    symbolSet[0] = false;
    nodes = 1;
    treeNode = 0;
    treeDepth = 0;
    treeSymbol = 0;
    stage = Stage::Literal;
    walkNode = 0;
    if (totalBits < HEADER_BITS) {  // cannot even hold its own header
        damage();
        return;
    }
    phase = Phase::Tree;
}

// Reads description tokens until the description ends (true), or the input
// runs dry before it (stalled), or it proves damaged (false).
bool Decoder::State::readTree(const uint8_t*& ip, const uint8_t* ie, bool atEnd, bool& stalled)
{
    for (;;) {
        if (!haveBits(2, ip, ie)) {
            if (atEnd) {
                damage();  // the description does not end within the data
                return false;
            }
            stalled = true;
            return true;
        }
        const unsigned token = takeBits(2);
        if (token <= 1) {  // a step down, creating the child when it is new
            int16_t& next = child[treeNode][token];
            if (next == NO_NODE) {
                if (nodes > MAX_TREE_NODES) {
                    damage();
                    return false;
                }
                next = static_cast<int16_t>(nodes++);
                child[next][0] = NO_NODE;
                child[next][1] = NO_NODE;
                symbolSet[next] = false;
            }
            if (++treeDepth > MAX_TREE_DEPTH) {
                damage();
                return false;
            }
            treeNode = next;
            continue;
        }
        if (token == 2) {  // the current node stands for the next symbol
            symbol[treeNode] = static_cast<uint8_t>(treeSymbol);
            symbolSet[treeNode] = true;
            treeNode = 0;
            treeDepth = 0;
            if (treeSymbol != 255) {
                ++treeSymbol;
                continue;
            }
        }
        phase = Phase::Payload;
        return true;
    }
}

// Decodes one item of the payload bit by bit, resuming where the last call
// stopped. A finished item becomes the pending run (its first byte
// included). Returns false on damage; sets stalled when the input runs dry
// first.
bool Decoder::State::carefulItem(const uint8_t*& ip, const uint8_t* ie, bool atEnd, bool& stalled)
{
    for (;;) {
        // One symbol: at least one step from the root, then on to a leaf.
        do {
            if (!haveBits(1, ip, ie)) {
                if (atEnd) {
                    damage();  // the data ran out before the bit count
                    return false;
                }
                stalled = true;
                return true;
            }
            walkNode = child[walkNode][takeBits(1)];
            if (walkNode == NO_NODE) {  // a path no leaf token ended
                damage();
                return false;
            }
        } while (child[walkNode][0] != NO_NODE || child[walkNode][1] != NO_NODE);
        if (!symbolSet[walkNode]) {
            damage();
            return false;
        }
        const uint8_t s = symbol[walkNode];
        walkNode = 0;
        switch (stage) {
        case Stage::Literal:
            if (s != RUN_ESCAPE) {
                ++groups;
                runByte = s;
                runRemaining = 1;
                return true;
            }
            stage = Stage::Count;
            break;
        case Stage::Count:
            if (s <= 1) {  // one or two escape bytes
                stage = Stage::Literal;
                ++groups;
                runByte = RUN_ESCAPE;
                runRemaining = s + 1;
                return true;
            }
            count = s;
            stage = Stage::Value;
            break;
        case Stage::Value:
            stage = Stage::Literal;
            ++groups;
            runByte = s;
            runRemaining = count + 1;
            return true;
        }
        if (bitPos >= totalBits) {  // an escape group cut off by the member's end
            damage();
            return false;
        }
    }
}

void Decoder::State::fillTable(int node, int depth, unsigned prefix)
{
    if (child[node][0] == NO_NODE && child[node][1] == NO_NODE) {
        if (!symbolSet[node])
            return;  // the careful loop reports it as damage
        auto entry = static_cast<uint32_t>((depth << 24) | (symbol[node] << 8));
        if (symbol[node] != RUN_ESCAPE)
            entry |= LITERALS;
        std::fill(decodeTable + (prefix << (TABLE_BITS - depth)),
                  decodeTable + ((prefix + 1) << (TABLE_BITS - depth)), entry);
        return;
    }
    if (depth == TABLE_BITS) {  // a longer code goes on from here
        decodeTable[prefix] = LONG_CODE | (static_cast<uint32_t>(node) << 8);
        return;
    }
    if (child[node][0] != NO_NODE)
        fillTable(child[node][0], depth + 1, prefix << 1);
    if (child[node][1] != NO_NODE)
        fillTable(child[node][1], depth + 1, (prefix << 1) | 1u);
}

void Decoder::State::buildTables()
{
    std::fill(decodeTable, decodeTable + TABLE_SIZE, uint32_t{0});
    if (child[0][0] != NO_NODE)
        fillTable(child[0][0], 1, 0);
    if (child[0][1] != NO_NODE)
        fillTable(child[0][1], 1, 1);
    // The plain bytes of each index: as many literals as lie wholly within
    // its bits, up to three.
    for (unsigned i = 0; i < TABLE_SIZE; ++i) {
        uint32_t entry = 0;
        unsigned used = 0;
        unsigned n = 0;
        while (n < 3) {
            const uint32_t e = decodeTable[(i << used) & (TABLE_SIZE - 1)];
            const unsigned length = entryLength(e);
            if ((e & LITERALS) == 0 || used + length > TABLE_BITS)
                break;
            entry |= entrySymbol(e) << (8 * (n + 1));
            used += length;
            ++n;
        }
        literalTable[i] = n == 0 ? 0 : entry | ((n - 1) << 6) | used;
    }
    tableReady = true;
}

// Decodes whole items while every bit they may take is in the input and
// before the member's end, and the output has room; stops before an item
// the table cannot settle, and right after the item that reaches the next
// progress stop (its run, if any, left pending). The
// accumulator may hold, below its avail bits, bits of the bytes that follow:
// they are the stream's own bits in their places, so taking them in again
// later changes nothing.
void Decoder::State::fastLoop(const uint8_t*& ip, const uint8_t* ie, uint8_t*& op,
                              const uint8_t* oe)
{
    // Bit positions count from the member's first bit. A refill reads 8
    // bytes at next, whose position is pos + avail (avail below 64): it
    // stays within the input while pos is at most loadLimit.
    int64_t pos = bitPos;
    const int64_t inputEnd = pos + avail + 8 * static_cast<int64_t>(ie - ip);
    const int64_t loadLimit = inputEnd - 128;
    const int64_t safeEnd = std::min(totalBits - ITEM_BITS_MAX, loadLimit);
    if (pos > safeEnd || oe - op < 8)
        return;
    const int64_t stopAt = progressStops ? (groups | 1023) + 1 : INT64_MAX;
    const uint32_t* const table = decodeTable;
    const uint32_t* const literals = literalTable;
    uint8_t* const out = op;
    const auto max = static_cast<std::size_t>(oe - op);
    std::size_t n = 0;
    int64_t byteCount = groups;
    const uint8_t* next = ip;
    uint64_t a = acc;
    unsigned av = avail;

    // Plain bytes first, two look-ups at a time: each takes at most one
    // index of bits and gives at most three bytes, so the bounds are tested
    // once for both and nothing else is.
    const int64_t literalEnd = std::min(totalBits - 2 * TABLE_BITS, loadLimit);
    const auto byteRoom = static_cast<int64_t>(max) - 6;
    for (;;) {
        {
            const int64_t countRoom =
                std::min<int64_t>(stopAt - byteCount, static_cast<int64_t>(max));
            const int64_t nStop =
                std::min<int64_t>(byteRoom, static_cast<int64_t>(n) + countRoom - 6);
            const std::size_t n0 = n;
            // The bit position of next is pos + av: while it is at most
            // literalEnd, so is pos, and pos need not be counted here.
            const int64_t nextPos = pos + av;
            const uint8_t* const next0 = next;
            const int64_t lastStep = (literalEnd - nextPos) >> 3;  // rounded down
            // The two look-ups are written out twice on purpose: as a lambda
            // called twice the loop measured slower.
            while (next - next0 <= lastStep && static_cast<int64_t>(n) <= nStop) {
                a |= loadBigEndian64(next) >> av;
                next += (63 - av) >> 3;
                av |= 56;
                uint32_t e = literals[a >> (64 - TABLE_BITS)];
                if (literalAdvance(e) == 0)
                    break;
                out[n] = static_cast<uint8_t>(e >> 8);
                out[n + 1] = static_cast<uint8_t>(e >> 16);
                out[n + 2] = static_cast<uint8_t>(e >> 24);
                n += literalCount(e);
                a <<= literalAdvance(e);
                av -= literalAdvance(e);
                e = literals[a >> (64 - TABLE_BITS)];
                if (literalAdvance(e) == 0)
                    break;
                out[n] = static_cast<uint8_t>(e >> 8);
                out[n + 1] = static_cast<uint8_t>(e >> 16);
                out[n + 2] = static_cast<uint8_t>(e >> 24);
                n += literalCount(e);
                a <<= literalAdvance(e);
                av -= literalAdvance(e);
            }
            pos = nextPos + 8 * (next - next0) - av;
            byteCount += static_cast<int64_t>(n - n0);
        }
        // One item of any kind, with every test.
        if (!(pos <= safeEnd && n + 2 <= max && byteCount < stopAt))
            break;
        if (av < ITEM_BITS_MAX) {
            a |= loadBigEndian64(next) >> av;
            next += (63 - av) >> 3;
            av |= 56;
        }
        // One symbol from the table or, for a longer code, by walking on
        // from the node the table's index reaches; every bit must lie in
        // the accumulator. False for damage or a code past it.
        auto takeSymbol = [&](uint8_t& s) {
            const uint32_t e = table[a >> (64 - TABLE_BITS)];
            unsigned length = entryLength(e);
            if (length != 0) {
                s = static_cast<uint8_t>(entrySymbol(e));
            } else {
                if ((e & LONG_CODE) == 0)
                    return false;
                int node = static_cast<int>(entryNode(e));
                length = TABLE_BITS;
                while (child[node][0] != NO_NODE || child[node][1] != NO_NODE) {
                    if (length >= av)
                        return false;
                    node = child[node][(a << length) >> 63];
                    ++length;
                    if (node == NO_NODE)
                        return false;
                }
                if (!symbolSet[node])
                    return false;
                s = symbol[node];
            }
            if (length > av)
                return false;
            a <<= length;
            av -= length;
            pos += length;
            return true;
        };
        const int64_t itemPos = pos;
        const uint64_t itemAcc = a;
        const unsigned itemAvail = av;
        uint8_t s = 0;
        uint8_t c = 0;
        bool whole = takeSymbol(s);
        uint8_t value = s;
        if (whole && s == RUN_ESCAPE) {
            // An escape group: the count, and for counts from 2 on the value.
            whole = pos < totalBits && takeSymbol(c) &&
                    (c < 2 || (pos < totalBits && takeSymbol(value)));
        }
        if (!whole) {  // the careful loop redoes the whole item
            pos = itemPos;
            a = itemAcc;
            av = itemAvail;
            break;
        }
        out[n++] = value;
        ++byteCount;
        if (s == RUN_ESCAPE && c != 0) {
            if (byteCount == stopAt || n + c > max) {  // handed out from the pending run
                runRemaining = c;
                runByte = value;
                break;
            }
            std::memset(out + n, value, c);
            n += c;
        }
        if (byteCount == stopAt)
            break;
    }
    acc = av == 0 ? 0 : a & (~uint64_t{0} << (64 - av));
    avail = av;
    ip = next;
    op = out + n;
    bitPos = pos;
    groups = byteCount;
}

// Runs the state machine until it needs input it does not have, output room
// it does not have, a progress stop, or an end.
Decoder::Status Decoder::State::step(const uint8_t*& ip, const uint8_t* ie, uint8_t*& op,
                                     uint8_t* oe, bool atEnd)
{
    for (;;) {
        switch (phase) {
        case Phase::Done:
            return Status::Done;
        case Phase::Damaged:
            return Status::Damaged;

        case Phase::MemberStart: {
            if (headLength == 0 && avail == 0 && ip == ie) {
                if (!atEnd)
                    return Status::More;
                phase = Phase::Done;  // nothing follows the last member
                continue;
            }
            if (headLength == 0)
                ++members;
            // The bytes taken in with the last member's bits come first
            // (at most 7, so they always fit).
            while (avail >= 8) {
                head[headLength++] = static_cast<uint8_t>(acc >> 56);
                acc <<= 8;
                avail -= 8;
            }
            bool plain = false;
            for (int i = 0; i < headLength && i < 3; ++i)
                plain = plain || head[i] != MAGIC[i];
            while (headLength < HEADER_SIZE && !plain && ip < ie) {
                const uint8_t b = *ip++;
                head[headLength] = b;
                plain = headLength < 3 && b != MAGIC[headLength];
                ++headLength;
            }
            if (!plain && headLength < HEADER_SIZE) {
                if (!atEnd)
                    return Status::More;
                plain = true;  // fewer than 11 bytes to the end
            }
            if (plain) {
                phase = Phase::Plain;
                continue;
            }
            startPacked();
            continue;
        }

        case Phase::Plain: {
            // Everything to the end of the input, as it is.
            for (;;) {
                if (op == oe)
                    return Status::More;
                std::size_t k = 0;
                const uint8_t* from = nullptr;
                const bool fromHead = headDelivered < headLength;
                if (fromHead) {
                    from = head + headDelivered;
                    k = static_cast<std::size_t>(headLength - headDelivered);
                } else if (ip < ie) {
                    from = ip;
                    k = static_cast<std::size_t>(ie - ip);
                } else {
                    if (!atEnd)
                        return Status::More;
                    phase = Phase::Done;
                    break;
                }
                k = std::min(k, static_cast<std::size_t>(oe - op));
                if (progressStops)
                    k = std::min<std::size_t>(k, 1024 - static_cast<std::size_t>(groups & 1023));
                std::memcpy(op, from, k);
                op += k;
                groups += static_cast<int64_t>(k);
                if (fromHead)
                    headDelivered += static_cast<int>(k);
                else
                    ip += k;
                if (progressStops && (groups & 1023) == 0)
                    return Status::More;
            }
            continue;
        }

        case Phase::Tree: {
            bool stalled = false;
            if (!readTree(ip, ie, atEnd, stalled))
                continue;
            if (stalled)
                return Status::More;
            continue;
        }

        case Phase::Payload: {
            if (runRemaining > 0) {  // hand out the pending run
                if (op == oe)
                    return Status::More;
                std::size_t k = std::min(static_cast<std::size_t>(runRemaining),
                                         static_cast<std::size_t>(oe - op));
                const bool stop = progressStops && (groups & 1023) == 0;
                if (stop)
                    k = 1;  // each byte at such a count shows progress
                std::memset(op, runByte, k);
                op += k;
                runRemaining -= static_cast<int>(k);
                if (stop)
                    return Status::More;
                continue;
            }
            const bool inItem = stage != Stage::Literal || walkNode != 0;
            if (bitPos >= totalBits && !inItem) {
                // The next member begins at the first byte that holds none
                // of this one's bits: the fill is dropped.
                const unsigned fill = avail & 7;
                acc <<= fill;
                avail -= fill;
                if (mode.oneMember) {
                    memberEnd = taken + (ip - callStart) - avail / 8;
                    phase = Phase::Done;
                    continue;
                }
                startMember();
                continue;
            }
            // No item is begun without room for its first byte, so that
            // the counter never runs ahead of what was handed out.
            if (!inItem && op == oe)
                return Status::More;
            if (!inItem && oe - op >= 8 && ie - ip >= static_cast<std::ptrdiff_t>(TAIL_HELD)) {
                if (!tableReady)
                    buildTables();
                const uint8_t* const before = op;
                const int64_t posBefore = bitPos;
                fastLoop(ip, ie, op, oe);
                if (progressStops && op != before && (groups & 1023) == 0)
                    return Status::More;  // its last item reached the count
                if (op != before || bitPos != posBefore)
                    continue;
            }
            if (mode.holdTail && !atEnd && !inItem &&
                ie - ip < static_cast<std::ptrdiff_t>(TAIL_HELD))
                return Status::More;  // the fast loop goes on once more input is behind it
            bool stalled = false;
            if (!carefulItem(ip, ie, atEnd, stalled))
                continue;
            if (stalled)
                return Status::More;
            continue;
        }
        }
    }
}

Decoder::Decoder(bool progressStops) : Decoder(progressStops, MemberMode{}) {}

Decoder::Decoder(bool progressStops, MemberMode mode)
    : s_(std::make_unique<State>(progressStops, mode))
{
}

Decoder::~Decoder() = default;

void Decoder::reset()
{
    const bool stops = s_->progressStops;
    const MemberMode mode = s_->mode;
    s_->~State();
    new (s_.get()) State(stops, mode);
}

bool Decoder::resume(const uint8_t* member, std::size_t headBytes, int64_t bitPos, int stage,
                     uint8_t count, int64_t groups, uint8_t byteAtPos)
{
    reset();
    State& s = *s_;
    if (headBytes < static_cast<std::size_t>(HEADER_SIZE) || std::memcmp(member, MAGIC, 3) != 0 ||
        stage < 0 || stage > 2)
        return false;
    std::memcpy(s.head, member, HEADER_SIZE);
    s.headLength = HEADER_SIZE;
    s.members = 1;
    s.startPacked();
    const uint8_t* ip = member + HEADER_SIZE;
    bool stalled = false;
    if (s.phase != Phase::Tree || !s.readTree(ip, member + headBytes, true, stalled) ||
        s.phase != Phase::Payload || s.bitPos > bitPos || bitPos >= s.totalBits) {
        reset();
        return false;
    }
    // The byte that holds bitPos, less the bits before it.
    s.acc = static_cast<uint64_t>(byteAtPos) << 56;
    s.avail = 8;
    s.bitPos = bitPos & ~int64_t{7};
    if ((bitPos & 7) != 0)
        s.takeBits(static_cast<unsigned>(bitPos & 7));
    s.stage = static_cast<Stage>(stage);
    s.count = count;
    s.groups = groups;
    s.walkNode = 0;
    s.runRemaining = 0;
    s.taken = (bitPos >> 3) + 1;
    return true;
}

void Decoder::setProgressStops(bool on)
{
    s_->progressStops = on;
}

Decoder::Status Decoder::update(const uint8_t* in, std::size_t inSize, std::size_t& inUsed,
                                uint8_t* out, std::size_t outCapacity, std::size_t& outSize,
                                bool atEnd)
{
    const uint8_t* ip = in;
    uint8_t* op = out;
    s_->callStart = in;
    const Status status = s_->step(ip, in + inSize, op, out + outCapacity, atEnd);
    inUsed = static_cast<std::size_t>(ip - in);
    s_->taken += static_cast<int64_t>(inUsed);
    outSize = static_cast<std::size_t>(op - out);
    return status;
}

int64_t Decoder::groupCount() const
{
    return s_->groups;
}

int64_t Decoder::members() const
{
    return s_->members;
}

bool Decoder::memberPacked() const
{
    return s_->packed;
}

int32_t Decoder::memberOriginalSize() const
{
    return s_->originalSize;
}

int32_t Decoder::memberTotalBits() const
{
    return static_cast<int32_t>(s_->totalBits);
}

int64_t Decoder::memberEnd() const
{
    return s_->memberEnd;
}

Failure Decoder::failure() const
{
    return s_->phase == Phase::Damaged ? Failure::Damaged : Failure::None;
}

DamagePlace Decoder::damagePlace() const
{
    return s_->damagePlace;
}

int64_t Decoder::bitPosition() const
{
    return s_->bitPos;
}

int Decoder::pendingRun() const
{
    return s_->runRemaining;
}

uint8_t Decoder::pendingByte() const
{
    return s_->runByte;
}

int Decoder::treeNodes() const
{
    return s_->packed ? s_->nodes - 1 : 0;
}

bool Decoder::beforePayload() const
{
    return s_->phase == Phase::MemberStart || s_->phase == Phase::Tree;
}

}  // namespace qzf::codec
