// codec/decoder_state.h
// The decoder's state record, shared by its state machine (decoder.cpp) and
// its fast loop (decoder_fast_loop.cpp); nothing outside the decoder
// includes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/code_tree.h"
#include "codec/decoder.h"
#include "codec/format.h"
#include "codec/run_grammar.h"

namespace qzf::codec {

enum class Phase : uint8_t { MemberStart, Plain, Tree, Payload, Done, Damaged };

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

    CodeTree tree{};
    TreeReader treeReader;

    // The payload: the item the careful loop is in, and the output pending.
    RunGrammar grammar;
    int walkNode = 0;      // where the walk of the current symbol stands
    int runRemaining = 0;  // copies of runByte still to deliver
    uint8_t runByte = 0;

    // The fast loop's tables, built on first use in each packed member.
    bool tableReady = false;
    CodeTable table;

    State(bool stops, MemberMode m) : progressStops(stops), mode(m) {}

    void startMember();
    void startPacked();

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
            damagePlace =
                grammar.stage == RunStage::Literal ? DamagePlace::Item : DamagePlace::EscapeGroup;
        phase = Phase::Damaged;
        runRemaining = 0;
    }

    // Runs the state machine until it needs input it does not have, output
    // room it does not have, a progress stop, or an end.
    Decoder::Status step(const uint8_t*& ip, const uint8_t* ie, uint8_t*& op, uint8_t* oe,
                         bool atEnd);

    // One phase each, run by step: true to go on, false to stop with More.
    bool memberStart(const uint8_t*& ip, const uint8_t* ie, bool atEnd);
    bool plain(const uint8_t*& ip, const uint8_t* ie, uint8_t*& op, uint8_t* oe, bool atEnd);
    bool payload(const uint8_t*& ip, const uint8_t* ie, uint8_t*& op, uint8_t* oe, bool atEnd);

    // Parts of the payload phase.
    bool handOutRun(uint8_t*& op, uint8_t* oe);
    void endMember(const uint8_t* ip);

    bool readTree(const uint8_t*& ip, const uint8_t* ie, bool atEnd, bool& stalled);
    bool carefulItem(const uint8_t*& ip, const uint8_t* ie, bool atEnd, bool& stalled);
    void fastLoop(const uint8_t*& ip, const uint8_t* ie, uint8_t*& op, const uint8_t* oe);
};

}  // namespace qzf::codec
