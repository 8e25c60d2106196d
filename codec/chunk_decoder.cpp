// codec/chunk_decoder.cpp
// The chunked decoding of one member, a round of chunks at a time: symbols
// decoded on all threads from guessed starts, the decoders joined where
// they meet, the run-length grammar followed across the chunks, and the
// runs expanded at their exact output offsets. Each round begins where the
// one before ended, on a true symbol boundary.

#include "codec/chunk_decoder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "codec/format.h"
#include "codec/nothrow_array.h"

namespace qzf::codec {

namespace {

// A description gives at most 510 nodes below the root (as the decoder
// allows) and no path longer than 255 steps.
constexpr int MAX_NODES = 511;
constexpr int MAX_DEPTH = 255;
constexpr int16_t NO_NODE = -1;

// Codes of up to this many bits decode with one look-up.
constexpr int TABLE_BITS = 11;
constexpr unsigned TABLE_SIZE = 1u << TABLE_BITS;

// The symbols whose codes lie wholly within the next MULTI_BITS bits, up to
// three, come from one look-up in the second table.
constexpr int MULTI_BITS = 12;
constexpr unsigned MULTI_SIZE = 1u << MULTI_BITS;
// Look-ups of the second table made from one load of 8 bytes (57 bits or
// more at hand).
constexpr int MULTI_PER_LOAD = 4;

// Bits over which a chunk notes where its symbols begin, at most; a chunk's
// predecessor must reach one of them within this stretch.
constexpr int64_t SYNC_BITS = 65536;

// Chunks per round for each thread.
constexpr int CHUNKS_PER_THREAD = 2;

constexpr std::size_t NONE = SIZE_MAX;

inline unsigned bitAt(const uint8_t* in, int64_t pos)
{
    return (in[pos >> 3] >> (7 - (pos & 7))) & 1u;
}

int gcd(int a, int b)
{
    while (b != 0) {
        const int t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// ---- The code tree ---------------------------------------------------------------

// A full code tree (every node a leaf with a symbol or the parent of two)
// and its look-up table.
struct Code {
    int16_t child[MAX_NODES][2];
    uint8_t symbol[MAX_NODES];
    bool symbolSet[MAX_NODES];
    int nodes = 1;
    // Indexed by the next TABLE_BITS bits: bits 0..7 the symbol, bits 8..15
    // the code's length; length 0 for a code longer than the index.
    uint16_t table[TABLE_SIZE];
    // Indexed by the next MULTI_BITS bits: bits 0..23 up to three symbols,
    // the first lowest; bits 24..27 the bits they take; bits 28..29 how
    // many (0: the index begins with a code longer than MULTI_BITS).
    uint32_t multi[MULTI_SIZE];
    int minLength = 0;
    int maxLength = 0;
    int grid = 0;  // the greatest common divisor of the code lengths

    bool isLeaf(int node) const
    {
        return child[node][0] == NO_NODE;
    }
};

// Reads the tree description from bit 88 on as the decoder reads it.
// False when it is damaged or does not end within in[0..n); else pos is
// where the payload begins.
bool readDescription(const uint8_t* in, std::size_t n, Code& c, int64_t& pos)
{
    const int64_t limit = 8 * static_cast<int64_t>(n);
    pos = HEADER_BITS;
    c.child[0][0] = NO_NODE;
    c.child[0][1] = NO_NODE;
    c.symbolSet[0] = false;
    c.nodes = 1;
    int node = 0;
    int depth = 0;
    int nextSymbol = 0;
    for (;;) {
        if (pos + 2 > limit)
            return false;
        const unsigned token = (bitAt(in, pos) << 1) | bitAt(in, pos + 1);
        pos += 2;
        if (token <= 1) {
            int16_t& next = c.child[node][token];
            if (next == NO_NODE) {
                if (c.nodes >= MAX_NODES)
                    return false;
                next = static_cast<int16_t>(c.nodes++);
                c.child[next][0] = NO_NODE;
                c.child[next][1] = NO_NODE;
                c.symbolSet[next] = false;
            }
            if (++depth > MAX_DEPTH)
                return false;
            node = next;
            continue;
        }
        if (token == 2) {
            c.symbol[node] = static_cast<uint8_t>(nextSymbol);
            c.symbolSet[node] = true;
            node = 0;
            depth = 0;
            if (nextSymbol != 255) {
                ++nextSymbol;
                continue;
            }
        }
        return true;
    }
}

// Checks that the tree is full and builds the table and the lengths' facts.
bool prepareCode(Code& c)
{
    if (c.isLeaf(0) || c.child[0][1] == NO_NODE)
        return false;
    std::fill(c.table, c.table + TABLE_SIZE, uint16_t{0});
    c.minLength = MAX_DEPTH + 1;
    c.maxLength = 0;
    c.grid = 0;
    struct Step {
        int16_t node;
        int16_t depth;
        unsigned prefix;  // the path's bits, while within the table's index
    };
    Step stack[MAX_DEPTH + 2];
    int top = 0;
    stack[top++] = {0, 0, 0};
    while (top > 0) {
        const Step s = stack[--top];
        const int16_t zero = c.child[s.node][0];
        const int16_t one = c.child[s.node][1];
        if (zero == NO_NODE && one == NO_NODE) {
            if (!c.symbolSet[s.node])
                return false;
            c.minLength = std::min<int>(c.minLength, s.depth);
            c.maxLength = std::max<int>(c.maxLength, s.depth);
            c.grid = gcd(c.grid, s.depth);
            if (s.depth <= TABLE_BITS) {
                const auto entry = static_cast<uint16_t>((s.depth << 8) | c.symbol[s.node]);
                const unsigned shift = static_cast<unsigned>(TABLE_BITS - s.depth);
                std::fill(c.table + (s.prefix << shift), c.table + ((s.prefix + 1) << shift),
                          entry);
            }
            continue;
        }
        if (zero == NO_NODE || one == NO_NODE)
            return false;
        const auto depth = static_cast<int16_t>(s.depth + 1);
        stack[top++] = {one, depth, s.depth < TABLE_BITS ? (s.prefix << 1) | 1u : 0};
        stack[top++] = {zero, depth, s.depth < TABLE_BITS ? s.prefix << 1 : 0};
    }
    // The second table: the tree walked over the bits of each index.
    for (unsigned i = 0; i < MULTI_SIZE; ++i) {
        uint32_t entry = 0;
        unsigned used = 0;
        unsigned count = 0;
        while (count < 3) {
            int node = 0;
            unsigned bit = used;
            while (bit < MULTI_BITS && !c.isLeaf(node))
                node = c.child[node][(i >> (MULTI_BITS - 1 - bit++)) & 1u];
            if (!c.isLeaf(node))
                break;  // the code goes on past the index
            entry |= static_cast<uint32_t>(c.symbol[node]) << (8 * count);
            used = bit;
            ++count;
        }
        c.multi[i] = entry | (used << 24) | (count << 28);
    }
    return true;
}

// ---- Symbols ----------------------------------------------------------------------

// Where the symbols of the payload are read from.
struct Bits {
    const uint8_t* in;
    int64_t limit;    // bits at hand
    int64_t fastEnd;  // below this position an 8-byte load stays within the bytes
};

// Decodes the symbol at pos into s; returns where the next begins, or -1
// when its code runs past the bits at hand.
inline int64_t decodeSymbol(const Code& c, const Bits& b, int64_t pos, uint8_t& s)
{
    if (pos < b.fastEnd) {
        const uint64_t w = loadBigEndian64(b.in + (pos >> 3)) << (pos & 7);
        const uint16_t e = c.table[w >> (64 - TABLE_BITS)];
        if ((e >> 8) != 0) {
            s = static_cast<uint8_t>(e);
            return pos + (e >> 8);
        }
    }
    // A long code, or the end of the bytes: a step at a time.
    int node = 0;
    do {
        if (pos >= b.limit)
            return -1;
        node = c.child[node][bitAt(b.in, pos++)];
    } while (!c.isLeaf(node));
    s = c.symbol[node];
    return pos;
}

// The symbols of one chunk and where its decoder stands.
struct Chunk {
    int64_t start = 0;  // its guessed first boundary
    int64_t stop = 0;   // phase one decodes the symbols that begin before this
    MallocBuffer symbols;
    std::size_t count = 0;
    NothrowArray<uint64_t> begins;  // bit i: a symbol begins at start + i
    int64_t pos = 0;                // where its decoder stands
    bool ranOut = false;            // a code ran past the bits at hand
    // Where its decoder met a later chunk's: that chunk (NONE: it went on to
    // the round's end) and the position.
    std::size_t next = NONE;
    int64_t meet = 0;
    std::size_t drop = 0;  // its first symbols, before its predecessor's meeting point

    // The grammar over symbols [drop, count) from the literal state at
    // offsets 0, 1 and 2, and the chunk's place in the output.
    struct Summary {
        uint64_t out = 0;
        int64_t groups = 0;
        uint8_t stage = 0;
        uint8_t count = 0;
    } from[3];
    uint8_t entryStage = 0;
    uint8_t entryCount = 0;
    uint64_t outAt = 0;
    uint64_t outLength = 0;
};

// Up to MULTI_PER_LOAD look-ups of the second table from one load at pos,
// appending their symbols at out[n]; false at a code longer than its index
// (pos then on that code).
inline bool multiLoad(const Code& c, const uint8_t* in, int64_t& pos, uint8_t* out, std::size_t& n)
{
    uint64_t w = loadBigEndian64(in + (pos >> 3)) << (pos & 7);
    for (int j = 0; j < MULTI_PER_LOAD; ++j) {
        const uint32_t e = c.multi[w >> (64 - MULTI_BITS)];
        if ((e >> 28) == 0)
            return false;
        out[n] = static_cast<uint8_t>(e);
        out[n + 1] = static_cast<uint8_t>(e >> 8);
        out[n + 2] = static_cast<uint8_t>(e >> 16);
        n += e >> 28;
        const unsigned used = (e >> 24) & 0xF;
        w <<= used;
        pos += used;
    }
    return true;
}

// Decodes symbols while they begin before stop, appending to chunk; when
// `record` is set, notes where each begins below recordEnd. False when
// memory is exhausted.
bool decodeUntil(const Code& c, const Bits& b, Chunk& k, int64_t stop, bool record,
                 int64_t recordEnd)
{
    if (k.pos >= stop)
        return true;
    // Every symbol takes at least minLength bits.
    const auto room = static_cast<std::size_t>((stop - k.pos + c.maxLength) / c.minLength) +
                      64;  // and the two bytes a look-up may write past its symbols
    if (!k.symbols.reserveMore(room))
        return false;
    uint8_t* const out = k.symbols.data();
    std::size_t n = k.count;
    int64_t pos = k.pos;
    if (record) {
        const int64_t end = std::min(stop, recordEnd);
        while (pos < end) {
            const auto at = static_cast<uint64_t>(pos - k.start);
            k.begins[at >> 6] |= uint64_t{1} << (at & 63);
            pos = decodeSymbol(c, b, pos, out[n]);
            if (pos < 0)
                break;
            ++n;
        }
    }
    // Several symbols per look-up while every symbol of the look-ups
    // begins before stop and the load stays within the bytes.
    const int64_t multiEnd = std::min(stop - MULTI_PER_LOAD * MULTI_BITS, b.fastEnd);
    while (pos >= 0 && pos < stop) {
        while (pos < multiEnd) {
            if (!multiLoad(c, b.in, pos, out, n))
                break;  // a long code: one symbol the careful way
        }
        if (pos >= stop)
            break;
        pos = decodeSymbol(c, b, pos, out[n]);
        n += pos >= 0 ? 1 : 0;
    }
    k.count = n;
    k.symbols.setSize(n);
    if (pos < 0) {
        k.ranOut = true;
        k.pos = b.limit;
        return true;
    }
    k.pos = pos;
    return true;
}

// Decodes two chunks to their stops, noting boundaries as decodeUntil does,
// with their look-ups interleaved: two chains of loads and look-ups that do
// not wait on each other keep one core busier than one chain. The same
// symbols as decodeUntil on each. False when memory is exhausted.
bool decodePair(const Code& c, const Bits& b, Chunk& x, bool recordX, Chunk& y, bool recordY,
                int64_t syncBits)
{
    // The noted stretches one at a time (they are short).
    if (recordX &&
        !decodeUntil(c, b, x, std::min(x.stop, x.start + syncBits), true, x.start + syncBits))
        return false;
    if (recordY &&
        !decodeUntil(c, b, y, std::min(y.stop, y.start + syncBits), true, y.start + syncBits))
        return false;
    const auto room = [&](const Chunk& k) {
        return static_cast<std::size_t>((k.stop - k.pos + c.maxLength) / c.minLength) + 64;
    };
    if (!x.ranOut && !y.ranOut && x.pos < x.stop && y.pos < y.stop) {
        if (!x.symbols.reserveMore(room(x)) || !y.symbols.reserveMore(room(y)))
            return false;
        const int64_t endX = std::min(x.stop - MULTI_PER_LOAD * MULTI_BITS, b.fastEnd);
        const int64_t endY = std::min(y.stop - MULTI_PER_LOAD * MULTI_BITS, b.fastEnd);
        uint8_t* const outX = x.symbols.data();
        uint8_t* const outY = y.symbols.data();
        std::size_t nx = x.count;
        std::size_t ny = y.count;
        int64_t px = x.pos;
        int64_t py = y.pos;
        while (px < endX && py < endY) {
            if (!multiLoad(c, b.in, px, outX, nx)) {
                px = decodeSymbol(c, b, px, outX[nx]);
                if (px < 0)
                    break;
                ++nx;
            }
            if (!multiLoad(c, b.in, py, outY, ny)) {
                py = decodeSymbol(c, b, py, outY[ny]);
                if (py < 0)
                    break;
                ++ny;
            }
        }
        // A code that ran past the bits at hand: decodeUntil finds it again.
        if (px >= 0) {
            x.count = nx;
            x.pos = px;
        }
        if (py >= 0) {
            y.count = ny;
            y.pos = py;
        }
        x.symbols.setSize(x.count);
        y.symbols.setSize(y.count);
    }
    return decodeUntil(c, b, x, x.stop, false, 0) && decodeUntil(c, b, y, y.stop, false, 0);
}

// Symbols of chunk j that begin before position p (noted ones only).
std::size_t beginsBefore(const Chunk& j, int64_t p)
{
    const auto bits = static_cast<uint64_t>(p - j.start);
    std::size_t n = 0;
    for (uint64_t w = 0; w < bits >> 6; ++w)
        n += static_cast<std::size_t>(__builtin_popcountll(j.begins[w]));
    if ((bits & 63) != 0)
        n += static_cast<std::size_t>(
            __builtin_popcountll(j.begins[bits >> 6] & ((uint64_t{1} << (bits & 63)) - 1)));
    return n;
}

// ---- The run-length grammar --------------------------------------------------------

enum : uint8_t { LITERAL = 0, COUNT = 1, VALUE = 2 };

// The grammar's state, stepped symbol by symbol.
struct Machine {
    uint8_t stage = LITERAL;
    uint8_t count = 0;
    uint64_t out = 0;
    int64_t groups = 0;

    void step(uint8_t s)
    {
        switch (stage) {
        case LITERAL:
            if (s != RUN_ESCAPE) {
                out += 1;
                groups += 1;
            } else {
                stage = COUNT;
            }
            break;
        case COUNT:
            if (s <= 1) {
                out += s + 1u;
                groups += 1;
                stage = LITERAL;
            } else {
                count = s;
                stage = VALUE;
            }
            break;
        default:
            out += count + 1u;
            groups += 1;
            stage = LITERAL;
            break;
        }
    }
    bool sameState(const Machine& m) const
    {
        return stage == m.stage && (stage != VALUE || count == m.count);
    }
};

// The grammar over s[0..n) from the literal state, literals a stretch at a
// time.
Chunk::Summary summarize(const uint8_t* s, std::size_t n)
{
    Chunk::Summary r;
    std::size_t i = 0;
    while (i < n) {
        const void* e = std::memchr(s + i, RUN_ESCAPE, n - i);
        const std::size_t k =
            (e == nullptr ? n : static_cast<std::size_t>(static_cast<const uint8_t*>(e) - s)) - i;
        r.out += k;
        r.groups += static_cast<int64_t>(k);
        i += k;
        if (i == n)
            break;
        if (i + 1 == n) {
            r.stage = COUNT;
            break;
        }
        const uint8_t c = s[i + 1];
        if (c <= 1) {
            r.out += c + 1u;
            r.groups += 1;
            i += 2;
            continue;
        }
        if (i + 2 == n) {
            r.stage = VALUE;
            r.count = c;
            break;
        }
        r.out += c + 1u;
        r.groups += 1;
        i += 3;
    }
    return r;
}

// The summaries from offsets 0, 1 and 2: the later starts are followed
// beside the first until their states agree (mostly within a few symbols),
// from where they share its rest.
void summarizeChunk(Chunk& k)
{
    const uint8_t* s = k.symbols.data() + k.drop;
    const std::size_t n = k.count - k.drop;
    k.from[0] = summarize(s, n);
    for (std::size_t o = 1; o <= 2; ++o) {
        Chunk::Summary& r = k.from[o];
        r = Chunk::Summary{};
        if (o > n)
            continue;
        Machine first;
        for (std::size_t i = 0; i < o; ++i)
            first.step(s[i]);
        Machine late;
        std::size_t i = o;
        while (i < n && !late.sameState(first)) {
            first.step(s[i]);
            late.step(s[i]);
            ++i;
        }
        if (late.sameState(first)) {
            r.out = k.from[0].out - first.out + late.out;
            r.groups = k.from[0].groups - first.groups + late.groups;
            r.stage = k.from[0].stage;
            r.count = k.from[0].count;
        } else {
            r.out = late.out;
            r.groups = late.groups;
            r.stage = late.stage;
            r.count = late.count;
        }
    }
}

// Follows the grammar over chunk k entered in state m: the symbols that
// finish the group m is in, then the summary from there. Leaves m at the
// chunk's end state with its output and groups added.
void enterChunk(const Chunk& k, Machine& m)
{
    const uint8_t* s = k.symbols.data() + k.drop;
    const std::size_t n = k.count - k.drop;
    std::size_t o = 0;
    while (m.stage != LITERAL && o < n)
        m.step(s[o++]);
    if (m.stage != LITERAL)
        return;  // the chunk ends within the group
    const Chunk::Summary& r = k.from[o];
    m.out += r.out;
    m.groups += r.groups;
    m.stage = r.stage;
    m.count = r.count;
}

// Writes chunk k's bytes, exactly k.outLength of them, to out.
void expandChunk(const Chunk& k, uint8_t* out)
{
    const uint8_t* s = k.symbols.data() + k.drop;
    const std::size_t n = k.count - k.drop;
    std::size_t i = 0;
    uint8_t* o = out;
    // The group the chunk begins within.
    if (k.entryStage == VALUE && n >= 1) {
        std::memset(o, s[0], k.entryCount + 1u);
        o += k.entryCount + 1u;
        i = 1;
    } else if (k.entryStage == COUNT && n >= 1) {
        const uint8_t c = s[0];
        if (c <= 1) {
            std::memset(o, RUN_ESCAPE, c + 1u);
            o += c + 1u;
            i = 1;
        } else if (n >= 2) {
            std::memset(o, s[1], c + 1u);
            o += c + 1u;
            i = 2;
        } else {
            i = n;
        }
    } else if (k.entryStage != LITERAL) {
        i = n;
    }
    while (i < n) {
        const void* e = std::memchr(s + i, RUN_ESCAPE, n - i);
        const std::size_t stretch =
            (e == nullptr ? n : static_cast<std::size_t>(static_cast<const uint8_t*>(e) - s)) - i;
        std::memcpy(o, s + i, stretch);
        o += stretch;
        i += stretch;
        if (i + 1 >= n)
            break;  // the end of the chunk or an escape that the next one finishes
        const uint8_t c = s[i + 1];
        if (c <= 1) {
            std::memset(o, RUN_ESCAPE, c + 1u);
            o += c + 1u;
            i += 2;
            continue;
        }
        if (i + 2 >= n)
            break;
        std::memset(o, s[i + 2], c + 1u);
        o += c + 1u;
        i += 3;
    }
}

// ---- Rounds ----------------------------------------------------------------------

// Bytes a round's window holds past its last bit: the last symbol's code may
// run that far, and the loads read 8 bytes at a time.
constexpr int64_t ROUND_SLACK_BYTES = 64;

// Chunks are not made smaller than this to fit a round's limits: below it
// the member is left to a Decoder.
constexpr int64_t MIN_CHUNK_BITS = 8 * 16 * 1024;

}  // namespace

struct StreamedMember::Impl {
    Impl(TaskPool& pool, const Limits& limits)
        : pool_(pool), limits_(limits), nominalBits_(8 * static_cast<int64_t>(limits.chunkBytes)),
          minBits_(std::min(MIN_CHUNK_BITS, nominalBits_))
    {
    }

    bool begin(const uint8_t* member, std::size_t n, bool atEnd, Step& step);
    bool round(const uint8_t* window, std::size_t n, bool atEnd, MallocBuffer& out, Step& step);

    // One try at the round with the current chunk size: done false to try
    // again with smaller chunks.
    bool tryRound(std::size_t m, int64_t roundEnd, bool final, MallocBuffer& out, Step& step,
                  bool& done);
    // The size and number of the chunks of the next rounds, at most m, within
    // the limits, from what the rounds so far measured.
    void sizeChunks(std::size_t m);

    TaskPool& pool_;
    Limits limits_;
    int64_t nominalBits_;
    int64_t minBits_;  // the smallest chunks a round is made of
    int64_t chunkBits_ = 0;
    std::size_t roundChunks_ = 1;
    int64_t syncBits_ = 0;
    std::unique_ptr<Code> code_;
    Bits bits_{};            // the current window
    int64_t totalBits_ = 0;  // the stored bit count
    int64_t pos_ = 0;        // the member bit where the next round begins
    int64_t headBits_ = 0;   // where the payload begins
    Machine state_;          // the grammar there, with output and groups so far
    // What the rounds so far measured, to size the chunks of the next.
    double symbolsPerBit_ = 0;
    double outputPerBit_ = 0;
    NothrowArray<std::unique_ptr<Chunk>> chunks_;
    NothrowArray<std::size_t> chain_;  // the chunks whose symbols count, in order
};

bool StreamedMember::Impl::begin(const uint8_t* member, std::size_t n, bool atEnd, Step& step)
{
    step = Step::Decline;
    state_ = Machine{};
    if (code_ == nullptr) {
        code_.reset(new (std::nothrow) Code);
        if (code_ == nullptr)
            return false;
    }
    if (n < static_cast<std::size_t>(HEADER_SIZE) ||
        !looksPacked(member, static_cast<int64_t>(n))) {
        if (!atEnd && n < static_cast<std::size_t>(HEADER_SIZE))
            step = Step::NeedInput;
        return true;
    }
    totalBits_ = storedBitCount(member);
    if (totalBits_ < HEADER_BITS)
        return true;
    if (!readDescription(member, n, *code_, headBits_)) {
        // Cut short by the end of the bytes at hand, or damaged: more bytes
        // tell which (the description is at most a few KiB).
        if (!atEnd && n < 64 * 1024)
            step = Step::NeedInput;
        return true;
    }
    if (!prepareCode(*code_) || nominalBits_ < 2 * 1024 ||
        totalBits_ - headBits_ < 2 * nominalBits_)
        return true;
    pos_ = headBits_;
    // Until a round has measured them: the most symbols a bit can hold, and
    // a byte for each (as plain text gives).
    symbolsPerBit_ = 1.0 / code_->minLength;
    outputPerBit_ = symbolsPerBit_;
    sizeChunks(static_cast<std::size_t>(CHUNKS_PER_THREAD * pool_.threads()));
    step = Step::Round;
    return true;
}

void StreamedMember::Impl::sizeChunks(std::size_t m)
{
    int64_t chunk = nominalBits_;
    std::size_t chunks = m;
    if (limits_.roundOutput != SIZE_MAX && outputPerBit_ > 0) {
        // Rounds of half the limit, so that one that gives more than the one
        // before is seldom done twice; fewer chunks where the smallest give
        // too much.
        const double bits = static_cast<double>(limits_.roundOutput) / (2.0 * outputPerBit_);
        chunk = std::clamp<int64_t>(static_cast<int64_t>(bits / static_cast<double>(m)), minBits_,
                                    nominalBits_);
        chunks = static_cast<std::size_t>(
            std::clamp<double>(bits / static_cast<double>(chunk), 1, static_cast<double>(m)));
    }
    if (limits_.roundSymbols != SIZE_MAX) {
        const double most = static_cast<double>(limits_.roundSymbols) /
                            (static_cast<double>(chunks) * symbolsPerBit_);
        chunk = std::max(minBits_, std::min<int64_t>(chunk, static_cast<int64_t>(most)));
    }
    chunkBits_ = chunk;
    roundChunks_ = chunks;
}

bool StreamedMember::Impl::round(const uint8_t* window, std::size_t n, bool atEnd,
                                 MallocBuffer& out, Step& step)
{
    if (pos_ >= totalBits_) {
        step = Step::Finished;
        return true;
    }
    const int64_t origin = pos_ >> 3;  // window[0] is this member byte
    for (;;) {
        const int64_t chunk = chunkBits_;
        const auto most = static_cast<int64_t>(roundChunks_);
        const int64_t remaining = totalBits_ - pos_;
        const bool final = remaining <= (most + 1) * chunk;
        const int64_t m64 = final ? std::max<int64_t>(1, remaining / chunk) : most;
        const int64_t roundEnd = final ? totalBits_ : pos_ + m64 * chunk;
        // The bytes the round reads: up to its end, and past it what a last
        // code may take (to the member's last byte, within the window, at
        // the end of the input).
        const int64_t needBytes = (roundEnd + 7) / 8 - origin;
        if (static_cast<int64_t>(n) < needBytes + ROUND_SLACK_BYTES && !atEnd) {
            step = Step::NeedInput;
            return true;
        }
        if (static_cast<int64_t>(n) < needBytes) {
            step = Step::Decline;  // the input ends within the round
            return true;
        }
        bits_.in = window;
        bits_.limit = 8 * static_cast<int64_t>(n);
        bits_.fastEnd = n >= 8 ? 8 * (static_cast<int64_t>(n) - 7) : 0;
        syncBits_ = std::min(SYNC_BITS, chunk / 2);
        bool done = true;
        if (!tryRound(static_cast<std::size_t>(m64), roundEnd - 8 * origin, final, out, step, done))
            return false;
        if (done)
            return true;
        // Too many bytes: chunks sized by what this try measured, or else
        // smaller chunks, then fewer.
        const int64_t tried = chunkBits_ * static_cast<int64_t>(roundChunks_);
        sizeChunks(static_cast<std::size_t>(CHUNKS_PER_THREAD * pool_.threads()));
        if (chunkBits_ * static_cast<int64_t>(roundChunks_) < tried)
            continue;
        chunkBits_ = chunk;
        roundChunks_ = static_cast<std::size_t>(most);
        if (chunkBits_ > minBits_) {
            chunkBits_ = std::max(minBits_, chunkBits_ / 2);
        } else if (roundChunks_ > 1) {
            roundChunks_ /= 2;
        } else {
            step = Step::Decline;
            return true;
        }
    }
}

bool StreamedMember::Impl::tryRound(std::size_t m, int64_t roundEnd, bool final, MallocBuffer& out,
                                    Step& step, bool& done)
{
    const Code& c = *code_;
    const int64_t origin = pos_ >> 3;
    const int64_t rs = pos_ - 8 * origin;
    if (chunks_.size() < m && !chunks_.resize(m))
        return false;
    const auto words = static_cast<std::size_t>((syncBits_ + 63) / 64);
    for (std::size_t i = 0; i < m; ++i) {
        if (chunks_[i] == nullptr)
            chunks_[i].reset(new (std::nothrow) Chunk);
        if (chunks_[i] == nullptr || !chunks_[i]->begins.resize(words))
            return false;
        Chunk& k = *chunks_[i];
        // Starts on the grid of the code lengths from the round's start,
        // where symbol boundaries can lie.
        const int64_t offset = static_cast<int64_t>(i) * chunkBits_;
        k.start = rs + (offset + c.grid - 1) / c.grid * c.grid;
        k.pos = k.start;
        k.count = 0;
        k.symbols.setSize(0);
        k.ranOut = false;
        k.next = NONE;
        k.drop = 0;
        std::fill(k.begins.data(), k.begins.data() + words, uint64_t{0});
    }
    for (std::size_t i = 0; i < m; ++i)
        chunks_[i]->stop = i + 1 < m ? chunks_[i + 1]->start : roundEnd;

    // Phase one: every chunk from its start to the next one's, noting where
    // its symbols begin over its first stretch.
    if (!pool_.run((m + 1) / 2, [&](std::size_t t) {
            const std::size_t i = 2 * t;
            Chunk& k = *chunks_[i];
            if (i + 1 == m)
                return decodeUntil(c, bits_, k, k.stop, i != 0, k.start + syncBits_);
            return decodePair(c, bits_, k, i != 0, *chunks_[i + 1], true, syncBits_);
        }))
        return false;

    // Phase two: each decoder runs on until it meets a later chunk's noted
    // boundary; past one that it does not meet in time it takes over that
    // chunk's stretch and tries the next.
    if (!pool_.run(m - 1, [&](std::size_t i) {
            Chunk& k = *chunks_[i];
            for (std::size_t j = i + 1; j < m; ++j) {
                const Chunk& later = *chunks_[j];
                while (!k.ranOut && k.pos < later.start + syncBits_) {
                    const auto at = static_cast<uint64_t>(k.pos - later.start);
                    if ((later.begins[at >> 6] >> (at & 63)) & 1u) {
                        k.next = j;
                        k.meet = k.pos;
                        return true;
                    }
                    if (!decodeUntil(c, bits_, k, k.pos + 1, false, 0))
                        return false;
                }
                if (!decodeUntil(c, bits_, k, later.stop, false, 0))
                    return false;
                if (k.ranOut)
                    return true;
            }
            return true;  // it went on to the round's end
        }))
        return false;

    // The chain of decoders that hold the true symbols, from the round's
    // start (a true boundary) on.
    if (!chain_.resize(m))
        return false;
    std::size_t links = 0;
    std::size_t failures = 0;
    std::size_t symbols = 0;
    for (std::size_t i = 0;;) {
        Chunk& k = *chunks_[i];
        chain_[links++] = i;
        if (k.ranOut) {
            step = Step::Decline;
            return true;
        }
        if (k.next == NONE)
            break;
        Chunk& j = *chunks_[k.next];
        j.drop = beginsBefore(j, k.meet);
        failures += k.next - i - 1;
        i = k.next;
    }
    if (2 * failures > m - 1) {
        step = Step::Decline;
        return true;
    }

    // Phase three: the grammar over each chunk of the chain.
    if (!pool_.run(links, [&](std::size_t l) {
            summarizeChunk(*chunks_[chain_[l]]);
            return true;
        }))
        return false;
    Machine state = state_;
    uint64_t total = 0;
    for (std::size_t l = 0; l < links; ++l) {
        Chunk& k = *chunks_[chain_[l]];
        symbols += k.count - k.drop;
        k.entryStage = state.stage;
        k.entryCount = state.count;
        const uint64_t before = state.out;
        enterChunk(k, state);
        k.outAt = total;
        k.outLength = state.out - before;
        total += k.outLength;
    }
    const int64_t endPos = chunks_[chain_[links - 1]]->pos;
    if (final && state.stage != LITERAL) {
        step = Step::Decline;  // an escape group cut off by the member's end: damage
        return true;
    }
    if (state.out > limits_.memberOutput) {
        step = Step::Decline;  // more than the caller holds: its decoder streams it
        return true;
    }
    if (total > limits_.roundOutput) {
        // What it measured sizes the next try.
        const int64_t bits = endPos - rs;
        if (bits > 0)
            outputPerBit_ = static_cast<double>(total) / static_cast<double>(bits);
        done = false;
        return true;
    }

    // Phase four: the runs expanded at their offsets.
    if (!out.reserveMore(static_cast<std::size_t>(total)))
        return false;
    uint8_t* const region = out.data() + out.size();
    pool_.run(links, [&](std::size_t l) {
        const Chunk& k = *chunks_[chain_[l]];
        expandChunk(k, region + k.outAt);
        return true;
    });
    out.setSize(out.size() + static_cast<std::size_t>(total));
    state_ = state;
    const int64_t bits = endPos - rs;
    if (bits > 0) {
        symbolsPerBit_ = static_cast<double>(symbols) / static_cast<double>(bits);
        outputPerBit_ = static_cast<double>(total) / static_cast<double>(bits);
    }
    sizeChunks(static_cast<std::size_t>(CHUNKS_PER_THREAD * pool_.threads()));
    pos_ = endPos + 8 * origin;
    step = pos_ >= totalBits_ ? Step::Finished : Step::Round;
    return true;
}

StreamedMember::StreamedMember(TaskPool& pool, const Limits& limits)
    : impl_(new (std::nothrow) Impl(pool, limits))
{
}

StreamedMember::~StreamedMember() = default;

bool StreamedMember::begin(const uint8_t* member, std::size_t n, bool atEnd, Step& step)
{
    if (impl_ == nullptr)
        return false;
    return impl_->begin(member, n, atEnd, step);
}

bool StreamedMember::round(const uint8_t* window, std::size_t n, bool atEnd, MallocBuffer& out,
                           Step& step)
{
    return impl_->round(window, n, atEnd, out, step);
}

int64_t StreamedMember::firstByte() const
{
    return impl_->pos_ >> 3;
}

int64_t StreamedMember::position() const
{
    return impl_->pos_;
}

int StreamedMember::stage() const
{
    return impl_->state_.stage;
}

uint8_t StreamedMember::count() const
{
    return impl_->state_.count;
}

int64_t StreamedMember::groups() const
{
    return impl_->state_.groups;
}

std::size_t StreamedMember::headBytes() const
{
    return static_cast<std::size_t>((impl_->headBits_ + 7) / 8);
}

int64_t StreamedMember::end() const
{
    return (impl_->pos_ + 7) / 8;
}

bool decodeChunked(TaskPool& pool, const uint8_t* in, std::size_t n, std::size_t chunkBytes,
                   MallocBuffer& out, ChunkResult& result, std::size_t outputLimit)
{
    result = ChunkResult{};
    StreamedMember::Limits limits;
    limits.chunkBytes = chunkBytes;
    limits.memberOutput = outputLimit == SIZE_MAX     ? SIZE_MAX
                          : out.size() >= outputLimit ? 0
                                                      : outputLimit - out.size();
    StreamedMember member(pool, limits);
    StreamedMember::Step step = StreamedMember::Step::Decline;
    if (!member.begin(in, n, true, step))
        return false;
    while (step == StreamedMember::Step::Round) {
        const auto first = static_cast<std::size_t>(member.firstByte());
        if (!member.round(in + first, n - first, true, out, step))
            return false;
    }
    if (step != StreamedMember::Step::Finished)
        return true;
    result.handled = true;
    result.groups = member.groups();
    result.end = member.end();
    return true;
}

}  // namespace qzf::codec
