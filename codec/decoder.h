// codec/decoder.h
// The transparent decoder: a state machine that takes a file's bytes in
// pieces of any size and gives its decoded content into buffers of any
// size. A packed member is decoded (its tree, its codes, its runs); a member
// without the header, and whatever follows a packed member that is not one,
// is delivered as it is; members follow one another to the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/format.h"

namespace qzf::codec {

class Decoder {
  public:
    enum class Status : uint8_t {
        More,     // stopped: the input is used up, the output is full, or a progress stop
        Done,     // the input has ended and every byte of it has been delivered
        Damaged,  // the input proved damaged; nothing more is delivered
    };

    // progressStops: update returns right after each byte that leaves
    // groupCount() at a multiple of 1024 (as the program's progress line
    // wants it).
    explicit Decoder(bool progressStops = false);

    // What the program's file layer asks of a decoder it gives one packed
    // member at a time.
    struct MemberMode {
        // Only the first member is decoded: the end of its payload gives
        // Done, whatever follows (memberEnd() then says where it ended; a
        // plain first member still runs to the end of the input).
        bool oneMember = false;
        // Short of atEnd, fewer than TAIL_HELD bytes of input are left for
        // the next call rather than decoded bit by bit: the caller gives
        // them again, with more behind them.
        bool holdTail = false;
    };
    static constexpr std::size_t TAIL_HELD = 32;
    Decoder(bool progressStops, MemberMode mode);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Takes up to inSize bytes of input (inUsed: how many) and gives up to
    // outCapacity bytes of output (outSize: how many). atEnd says that no
    // input follows what this call is given. Any way of cutting the input
    // and the output gives the same bytes and the same status. Once Damaged
    // or Done, every later call gives that again and delivers nothing.
    Status update(const uint8_t* in, std::size_t inSize, std::size_t& inUsed, uint8_t* out,
                  std::size_t outCapacity, std::size_t& outSize, bool atEnd);

    // Back to the state of a new decoder, for another input (the progress
    // stops and the member mode stay as they are).
    void reset();

    // Puts the decoder, as if it had decoded so far, in the payload of the
    // packed member whose header and whole tree description are
    // member[0..headBytes): at member bit bitPos, a symbol boundary, with the
    // run-length grammar in `stage` (0 between items, 1 after an escape, 2
    // after an escape and its count `count`) and the progress counter at
    // `groups`. byteAtPos is the member's byte that holds bit bitPos; the
    // next update is given the bytes that follow it. Offsets such as
    // memberEnd() then count from member[0]. False (and the decoder as
    // reset left it) when the bytes do not hold a header and a description
    // that ends before bitPos.
    bool resume(const uint8_t* member, std::size_t headBytes, int64_t bitPos, int stage,
                uint8_t count, int64_t groups, uint8_t byteAtPos);

    // Turns the progress stops on or off from the next update on.
    void setProgressStops(bool on);

    // The current member's progress counter: a plain member's bytes so far;
    // a packed member's items of the run-length stream so far (a literal or
    // a whole escape group counts one, copies of a run count nothing).
    int64_t groupCount() const;

    // Members begun so far (0 before the first byte is looked at).
    int64_t members() const;

    // The current member has a packed header; its stored original size and
    // bit count (0 for a plain member).
    bool memberPacked() const;
    int32_t memberOriginalSize() const;
    int32_t memberTotalBits() const;

    // With oneMember, once a packed first member has ended: the offset, from
    // the first byte given to update, of the first byte that holds none of
    // its bits (where the next member begins). -1 before.
    int64_t memberEnd() const;

    // Failure::Damaged once the input proved damaged, else Failure::None.
    Failure failure() const;
    // Where the damage was met (DamagePlace::None while there is none).
    DamagePlace damagePlace() const;

    // Bits of the current member consumed so far, its header included.
    int64_t bitPosition() const;

    // Copies of the last item's byte not handed out yet, and that byte.
    int pendingRun() const;
    uint8_t pendingByte() const;

    // Nodes of the current member's decode tree below its root.
    int treeNodes() const;

    // The decoder is still on a member's header or its tree description
    // (or has not begun).
    bool beforePayload() const;

    struct State;

  private:
    std::unique_ptr<State> s_;  // on the heap: the decode tables are large
};

}  // namespace qzf::codec
