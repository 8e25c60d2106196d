// codec/decoder.cpp
// The decoder's state machine, a phase at a time. Bits come through a 64-bit
// accumulator, most significant first. The careful loop takes one bit at a
// time and can stop at any bit when the input runs dry; the fast loop
// (decoder_fast_loop.cpp) decodes whole items through the look-up tables
// while every bit it may take is at hand, and leaves anything else (long
// codes past the accumulator, damage, the edges of the input and of the
// member) to the careful loop.

#include "codec/decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/decoder_state.h"

namespace qzf::codec {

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
    treeReader.start(tree);
    grammar = RunGrammar{};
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
        switch (treeReader.token(tree, takeBits(2))) {
        case TreeReader::Step::More:
            continue;
        case TreeReader::Step::Damaged:
            damage();
            return false;
        case TreeReader::Step::Done:
            break;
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
            walkNode = tree.child[walkNode][takeBits(1)];
            if (walkNode == NO_NODE) {  // a path no leaf token ended
                damage();
                return false;
            }
        } while (!tree.isLeaf(walkNode));
        if (!tree.symbolSet[walkNode]) {
            damage();
            return false;
        }
        const uint8_t s = tree.symbol[walkNode];
        walkNode = 0;
        unsigned copies = 0;
        if (grammar.take(s, runByte, copies)) {
            ++groups;
            runRemaining = static_cast<int>(copies);
            return true;
        }
        if (bitPos >= totalBits) {  // an escape group cut off by the member's end
            damage();
            return false;
        }
    }
}

// The start of a member: its first bytes decide whether it is packed.
bool Decoder::State::memberStart(const uint8_t*& ip, const uint8_t* ie, bool atEnd)
{
    if (headLength == 0 && avail == 0 && ip == ie) {
        if (!atEnd)
            return false;
        phase = Phase::Done;  // nothing follows the last member
        return true;
    }
    if (headLength == 0)
        ++members;
    // The bytes taken in with the last member's bits come first (at most 7,
    // so they always fit).
    while (avail >= 8) {
        head[headLength++] = static_cast<uint8_t>(acc >> 56);
        acc <<= 8;
        avail -= 8;
    }
    bool isPlain = false;
    for (int i = 0; i < headLength && i < 3; ++i)
        isPlain = isPlain || head[i] != MAGIC[i];
    while (headLength < HEADER_SIZE && !isPlain && ip < ie) {
        const uint8_t b = *ip++;
        head[headLength] = b;
        isPlain = headLength < 3 && b != MAGIC[headLength];
        ++headLength;
    }
    if (!isPlain && headLength < HEADER_SIZE) {
        if (!atEnd)
            return false;
        isPlain = true;  // fewer than 11 bytes to the end
    }
    if (isPlain)
        phase = Phase::Plain;
    else
        startPacked();
    return true;
}

// A plain member: everything to the end of the input, as it is.
bool Decoder::State::plain(const uint8_t*& ip, const uint8_t* ie, uint8_t*& op, uint8_t* oe,
                           bool atEnd)
{
    for (;;) {
        if (op == oe)
            return false;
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
                return false;
            phase = Phase::Done;
            return true;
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
            return false;
    }
}

// Hands out the pending run as far as the output has room; false to stop.
bool Decoder::State::handOutRun(uint8_t*& op, uint8_t* oe)
{
    if (op == oe)
        return false;
    std::size_t k =
        std::min(static_cast<std::size_t>(runRemaining), static_cast<std::size_t>(oe - op));
    const bool stop = progressStops && (groups & 1023) == 0;
    if (stop)
        k = 1;  // each byte at such a count shows progress
    std::memset(op, runByte, k);
    op += k;
    runRemaining -= static_cast<int>(k);
    return !stop;
}

// The member's last bit is consumed: the next member begins at the first
// byte that holds none of this one's bits (the fill is dropped).
void Decoder::State::endMember(const uint8_t* ip)
{
    const unsigned fill = avail & 7;
    acc <<= fill;
    avail -= fill;
    if (mode.oneMember) {
        memberEnd = taken + (ip - callStart) - avail / 8;
        phase = Phase::Done;
        return;
    }
    startMember();
}

// The payload of a packed member: its pending run, then its items, through
// the fast loop where it can, else through the careful loop.
bool Decoder::State::payload(const uint8_t*& ip, const uint8_t* ie, uint8_t*& op, uint8_t* oe,
                             bool atEnd)
{
    if (runRemaining > 0)
        return handOutRun(op, oe);
    const bool inItem = grammar.stage != RunStage::Literal || walkNode != 0;
    if (bitPos >= totalBits && !inItem) {
        endMember(ip);
        return true;
    }
    // No item is begun without room for its first byte, so that the counter
    // never runs ahead of what was handed out.
    if (!inItem && op == oe)
        return false;
    if (!inItem && oe - op >= 8 && ie - ip >= static_cast<std::ptrdiff_t>(TAIL_HELD)) {
        if (!tableReady) {
            buildTable(tree, GroupKind::Literals, table);
            tableReady = true;
        }
        const uint8_t* const before = op;
        const int64_t posBefore = bitPos;
        fastLoop(ip, ie, op, oe);
        if (progressStops && op != before && (groups & 1023) == 0)
            return false;  // its last item reached the count
        if (op != before || bitPos != posBefore)
            return true;
    }
    if (mode.holdTail && !atEnd && !inItem && ie - ip < static_cast<std::ptrdiff_t>(TAIL_HELD))
        return false;  // the fast loop goes on once more input is behind it
    bool stalled = false;
    if (!carefulItem(ip, ie, atEnd, stalled))
        return true;
    return !stalled;
}

Decoder::Status Decoder::State::step(const uint8_t*& ip, const uint8_t* ie, uint8_t*& op,
                                     uint8_t* oe, bool atEnd)
{
    for (;;) {
        bool goOn = true;
        switch (phase) {
        case Phase::Done:
            return Status::Done;
        case Phase::Damaged:
            return Status::Damaged;
        case Phase::MemberStart:
            goOn = memberStart(ip, ie, atEnd);
            break;
        case Phase::Plain:
            goOn = plain(ip, ie, op, oe, atEnd);
            break;
        case Phase::Tree: {
            bool stalled = false;
            goOn = !readTree(ip, ie, atEnd, stalled) || !stalled;
            break;
        }
        case Phase::Payload:
            goOn = payload(ip, ie, op, oe, atEnd);
            break;
        }
        if (!goOn)
            return Status::More;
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
    s.grammar.stage = static_cast<RunStage>(stage);
    s.grammar.count = count;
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
    return s_->packed ? s_->tree.nodes - 1 : 0;
}

bool Decoder::beforePayload() const
{
    return s_->phase == Phase::MemberStart || s_->phase == Phase::Tree;
}

}  // namespace qzf::codec
