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

#include "codec/code_tree.h"
#include "codec/format.h"
#include "codec/nothrow_array.h"
#include "codec/run_grammar.h"

namespace qzf::codec {

namespace {

// Look-ups of the group table made from one load of 8 bytes (57 bits or
// more at hand).
constexpr int GROUPS_PER_LOAD = 4;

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

// ---- The code tree ---------------------------------------------------------------

// A full code tree (every node a leaf with a symbol or the parent of two),
// its look-up tables and the facts of its lengths.
struct Code {
    CodeTree tree;
    CodeTable table;  // groups of any symbols
    CodeLengths lengths;
};

// Reads the tree description from bit 88 on as the decoder reads it.
// False when it is damaged or does not end within in[0..n); else pos is
// where the payload begins.
bool readDescription(const uint8_t* in, std::size_t n, Code& c, int64_t& pos)
{
    const int64_t limit = 8 * static_cast<int64_t>(n);
    pos = HEADER_BITS;
    TreeReader reader;
    reader.start(c.tree);
    for (;;) {
        if (pos + 2 > limit)
            return false;
        const unsigned token = (bitAt(in, pos) << 1) | bitAt(in, pos + 1);
        pos += 2;
        const TreeReader::Step step = reader.token(c.tree, token);
        if (step != TreeReader::Step::More)
            return step == TreeReader::Step::Done;
    }
}

// Checks that the tree is full and builds its tables.
bool prepareCode(Code& c)
{
    if (!measureFullTree(c.tree, c.lengths))
        return false;
    buildTable(c.tree, GroupKind::AnySymbols, c.table);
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
    int node = 0;
    if (pos < b.fastEnd) {
        const uint64_t w = loadBigEndian64(b.in + (pos >> 3)) << (pos & 7);
        const uint32_t e = c.table.symbols[w >> (64 - TABLE_BITS)];
        if (entryLength(e) != 0) {
            s = static_cast<uint8_t>(entrySymbol(e));
            return pos + entryLength(e);
        }
        // A long code: its walk goes on from the node the index reaches.
        node = static_cast<int>(entryNode(e));
        pos += TABLE_BITS;
    }
    // A long code, or the end of the bytes: a step at a time.
    do {
        if (pos >= b.limit)
            return -1;
        node = c.tree.child[node][bitAt(b.in, pos++)];
    } while (!c.tree.isLeaf(node));
    s = c.tree.symbol[node];
    return pos;
}

// The grammar's state with the output bytes and the progress count of the
// items it has read.
struct Tally {
    RunGrammar grammar;
    uint64_t out = 0;
    int64_t groups = 0;

    void step(uint8_t s)
    {
        uint8_t byte = 0;
        unsigned copies = 0;
        if (grammar.take(s, byte, copies))
            run(byte, copies);
    }
    // As followGrammar's sink.
    void literals(const uint8_t* /*p*/, std::size_t k)
    {
        out += k;
        groups += static_cast<int64_t>(k);
    }
    void run(uint8_t /*byte*/, unsigned copies)
    {
        out += copies;
        groups += 1;
    }
};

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
    // offsets 0, 1 and 2; the grammar where the chunk is entered, and its
    // place in the output.
    Tally from[3];
    RunGrammar entry;
    uint64_t outAt = 0;
    uint64_t outLength = 0;
};

// Up to GROUPS_PER_LOAD look-ups of the group table from one load at pos,
// appending their symbols at out[n]; false at a code longer than its index
// (pos then on that code).
inline bool groupLoad(const Code& c, const uint8_t* in, int64_t& pos, uint8_t* out, std::size_t& n)
{
    uint64_t w = loadBigEndian64(in + (pos >> 3)) << (pos & 7);
    for (int j = 0; j < GROUPS_PER_LOAD; ++j) {
        const uint32_t e = c.table.groups[w >> (64 - TABLE_BITS)];
        if (groupAdvance(e) == 0)
            return false;
        out[n] = static_cast<uint8_t>(e >> 8);
        out[n + 1] = static_cast<uint8_t>(e >> 16);
        out[n + 2] = static_cast<uint8_t>(e >> 24);
        n += groupCount(e);
        w <<= groupAdvance(e);
        pos += groupAdvance(e);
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
    // Every symbol takes at least the bits of the shortest code.
    const auto room =
        static_cast<std::size_t>((stop - k.pos + c.lengths.longest) / c.lengths.shortest) +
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
    const int64_t groupEnd = std::min(stop - GROUPS_PER_LOAD * TABLE_BITS, b.fastEnd);
    while (pos >= 0 && pos < stop) {
        while (pos < groupEnd) {
            if (!groupLoad(c, b.in, pos, out, n))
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
        return static_cast<std::size_t>((k.stop - k.pos + c.lengths.longest) / c.lengths.shortest) +
               64;
    };
    if (!x.ranOut && !y.ranOut && x.pos < x.stop && y.pos < y.stop) {
        if (!x.symbols.reserveMore(room(x)) || !y.symbols.reserveMore(room(y)))
            return false;
        const int64_t endX = std::min(x.stop - GROUPS_PER_LOAD * TABLE_BITS, b.fastEnd);
        const int64_t endY = std::min(y.stop - GROUPS_PER_LOAD * TABLE_BITS, b.fastEnd);
        uint8_t* const outX = x.symbols.data();
        uint8_t* const outY = y.symbols.data();
        std::size_t nx = x.count;
        std::size_t ny = y.count;
        int64_t px = x.pos;
        int64_t py = y.pos;
        while (px < endX && py < endY) {
            if (!groupLoad(c, b.in, px, outX, nx)) {
                px = decodeSymbol(c, b, px, outX[nx]);
                if (px < 0)
                    break;
                ++nx;
            }
            if (!groupLoad(c, b.in, py, outY, ny)) {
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

// The grammar over s[0..n) from the literal state.
Tally summarize(const uint8_t* s, std::size_t n)
{
    Tally r;
    followGrammar(s, n, r.grammar, r);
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
        Tally& r = k.from[o];
        r = Tally{};
        if (o > n)
            continue;
        Tally first;
        for (std::size_t i = 0; i < o; ++i)
            first.step(s[i]);
        Tally late;
        std::size_t i = o;
        while (i < n && !late.grammar.sameAs(first.grammar)) {
            first.step(s[i]);
            late.step(s[i]);
            ++i;
        }
        if (late.grammar.sameAs(first.grammar)) {
            r.out = k.from[0].out - first.out + late.out;
            r.groups = k.from[0].groups - first.groups + late.groups;
            r.grammar = k.from[0].grammar;
        } else {
            r = late;
        }
    }
}

// Follows the grammar over chunk k entered in state m: the symbols that
// finish the group m is in, then the summary from there. Leaves m at the
// chunk's end state with its output and groups added.
void enterChunk(const Chunk& k, Tally& m)
{
    const uint8_t* s = k.symbols.data() + k.drop;
    const std::size_t n = k.count - k.drop;
    std::size_t o = 0;
    while (m.grammar.stage != RunStage::Literal && o < n)
        m.step(s[o++]);
    if (m.grammar.stage != RunStage::Literal)
        return;  // the chunk ends within the group
    const Tally& r = k.from[o];
    m.out += r.out;
    m.groups += r.groups;
    m.grammar = r.grammar;
}

// Writes the bytes of followGrammar's items one after another from o on.
struct ByteWriter {
    uint8_t* o;
    void literals(const uint8_t* p, std::size_t n)
    {
        std::memcpy(o, p, n);
        o += n;
    }
    void run(uint8_t byte, unsigned copies)
    {
        std::memset(o, byte, copies);
        o += copies;
    }
};

// Writes chunk k's bytes, exactly k.outLength of them, through writer.
void expandChunk(const Chunk& k, ByteWriter& writer)
{
    RunGrammar grammar = k.entry;
    followGrammar(k.symbols.data() + k.drop, k.count - k.drop, grammar, writer);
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
    // The parts of a try. Each returns false when memory is exhausted but
    // linkChain, which returns false when the round is declined.
    // m chunks from roundStart to roundEnd, window bits, made ready.
    bool placeChunks(std::size_t m, int64_t roundStart, int64_t roundEnd);
    // The chunks' symbols, and where each decoder meets a later one's.
    bool decodeChunks(std::size_t m);
    bool meetLater(std::size_t i, std::size_t m);
    // The chain of decoders that hold the true symbols, from the round's
    // start (a true boundary) on: false when a chunk ran out of bits or
    // more than half failed to meet their neighbour.
    bool linkChain(std::size_t m, std::size_t& links);
    // The grammar followed along the chain from state_: the state at its
    // end, the bytes it gives, the symbols it holds.
    bool followChain(std::size_t links, Tally& state, uint64_t& total, std::size_t& symbols);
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
    Tally state_;            // the grammar there, with output and groups so far
    // What the rounds so far measured, to size the chunks of the next.
    double symbolsPerBit_ = 0;
    double outputPerBit_ = 0;
    NothrowArray<std::unique_ptr<Chunk>> chunks_;
    NothrowArray<std::size_t> chain_;  // the chunks whose symbols count, in order
};

bool StreamedMember::Impl::begin(const uint8_t* member, std::size_t n, bool atEnd, Step& step)
{
    step = Step::Decline;
    state_ = Tally{};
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
    symbolsPerBit_ = 1.0 / code_->lengths.shortest;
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

bool StreamedMember::Impl::placeChunks(std::size_t m, int64_t roundStart, int64_t roundEnd)
{
    const Code& c = *code_;
    if ((chunks_.size() < m && !chunks_.resize(m)) || !chain_.resize(m))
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
        k.start = roundStart + (offset + c.lengths.grid - 1) / c.lengths.grid * c.lengths.grid;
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
    return true;
}

bool StreamedMember::Impl::meetLater(std::size_t i, std::size_t m)
{
    const Code& c = *code_;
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
}

bool StreamedMember::Impl::decodeChunks(std::size_t m)
{
    const Code& c = *code_;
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
    return pool_.run(m - 1, [&](std::size_t i) { return meetLater(i, m); });
}

bool StreamedMember::Impl::linkChain(std::size_t m, std::size_t& links)
{
    links = 0;
    std::size_t failures = 0;
    for (std::size_t i = 0;;) {
        Chunk& k = *chunks_[i];
        chain_[links++] = i;
        if (k.ranOut)
            return false;
        if (k.next == NONE)
            break;
        Chunk& j = *chunks_[k.next];
        j.drop = beginsBefore(j, k.meet);
        failures += k.next - i - 1;
        i = k.next;
    }
    return 2 * failures <= m - 1;
}

bool StreamedMember::Impl::followChain(std::size_t links, Tally& state, uint64_t& total,
                                       std::size_t& symbols)
{
    // Phase three: the grammar over each chunk of the chain, then the chunks
    // entered in order.
    if (!pool_.run(links, [&](std::size_t l) {
            summarizeChunk(*chunks_[chain_[l]]);
            return true;
        }))
        return false;
    state = state_;
    total = 0;
    symbols = 0;
    for (std::size_t l = 0; l < links; ++l) {
        Chunk& k = *chunks_[chain_[l]];
        symbols += k.count - k.drop;
        k.entry = state.grammar;
        const uint64_t before = state.out;
        enterChunk(k, state);
        k.outAt = total;
        k.outLength = state.out - before;
        total += k.outLength;
    }
    return true;
}

bool StreamedMember::Impl::tryRound(std::size_t m, int64_t roundEnd, bool final, MallocBuffer& out,
                                    Step& step, bool& done)
{
    const int64_t origin = pos_ >> 3;
    const int64_t rs = pos_ - 8 * origin;
    std::size_t links = 0;
    if (!placeChunks(m, rs, roundEnd) || !decodeChunks(m))
        return false;
    if (!linkChain(m, links)) {
        step = Step::Decline;  // a chunk ran out, or too few met their neighbour
        return true;
    }
    Tally state;
    uint64_t total = 0;
    std::size_t symbols = 0;
    if (!followChain(links, state, total, symbols))
        return false;
    const int64_t bits = chunks_[chain_[links - 1]]->pos - rs;
    if ((final && state.grammar.stage != RunStage::Literal) || state.out > limits_.memberOutput) {
        // An escape group cut off by the member's end, which is damage, or
        // more than the caller holds: its decoder streams it.
        step = Step::Decline;
        return true;
    }
    if (total > limits_.roundOutput) {
        // What it measured sizes the next try.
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
        ByteWriter writer{region + k.outAt};
        expandChunk(k, writer);
        return true;
    });
    out.setSize(out.size() + static_cast<std::size_t>(total));
    state_ = state;
    if (bits > 0) {
        symbolsPerBit_ = static_cast<double>(symbols) / static_cast<double>(bits);
        outputPerBit_ = static_cast<double>(total) / static_cast<double>(bits);
    }
    sizeChunks(static_cast<std::size_t>(CHUNKS_PER_THREAD * pool_.threads()));
    pos_ = rs + bits + 8 * origin;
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
    return static_cast<int>(impl_->state_.grammar.stage);
}

uint8_t StreamedMember::count() const
{
    return impl_->state_.grammar.count;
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
