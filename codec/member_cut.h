// codec/member_cut.h
// Where a source too large for one member is cut, and the loop that packs it
// member by member, for every packer: the buffer calls, the packing on
// threads and the file pass. What makes one member is the packer's own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/bit_writer.h"
#include "codec/format.h"
#include "codec/huffman_code.h"

namespace qzf::codec {

// How much one member may hold: its source stretch and its bit count.
struct MemberLimits {
    int64_t maxStretch = MAX_SOURCE_SIZE;
    int64_t maxBits = MAX_TOTAL_BITS;
};

// The length of the member that starts a source of `left` bytes: the
// longest stretch one member holds (at most limits.maxStretch), halved for as
// long as bitsOf(length) says its member would pass limits.maxBits (bitsOf
// gives -1 for a stretch whose code cannot be built at all, which also
// halves). The length returned is always the one bitsOf was called with
// last.
template <typename BitsOf>
int64_t memberStretch(int64_t left, const MemberLimits& limits, BitsOf&& bitsOf)
{
    int64_t length = left < limits.maxStretch ? left : limits.maxStretch;
    for (;;) {
        const int64_t bits = bitsOf(length);
        if ((bits >= 0 && bits <= limits.maxBits) || length == 1)
            return length;
        length /= 2;
    }
}

// Packs a source of `size` bytes as one member after another, from its first
// byte on, each stretch cut by memberStretch. packer makes one member:
//   bool measure(int64_t offset, int64_t length, int64_t& bits)
//     readies the member of source bytes [offset, offset + length) and sets
//     bits to its bit count (-1 when no code can be built for it);
//   bool write(int64_t offset, int64_t length)
//     writes the member of that stretch, which is always the one measured
//     last.
// A call that returns false ends the packing at once, and so does this with
// false; true when every member was written (none for size 0).
template <typename Packer>
bool packMembers(int64_t size, const MemberLimits& limits, Packer& packer)
{
    for (int64_t done = 0; done < size;) {
        bool ok = true;
        const int64_t length = memberStretch(size - done, limits, [&](int64_t len) -> int64_t {
            int64_t bits = -1;
            ok = packer.measure(done, len, bits);
            return ok ? bits : 0;  // a failure ends the search
        });
        if (!ok || !packer.write(done, length))
            return false;
        done += length;
    }
    return true;
}

// The bit count of the member of a stretch with these run-length counts,
// header included and fill not, its code built into code; -1 when no code
// can be built for the counts.
inline int64_t codeMember(const uint64_t counts[256], HuffmanCode& code)
{
    return buildCode(counts, code) ? memberBits(counts, code) : -1;
}

// Room writeMemberHead needs: the header and the longest tree description.
inline constexpr std::size_t MEMBER_HEAD_BOUND =
    static_cast<std::size_t>(HEADER_SIZE) + (256 * 2 * (MAX_CODE_LENGTH + 1) + 2) / 8 + 16;

// Writes the start of the member of `length` source bytes and `bits` bits
// (its header, then its tree description through writer, a fresh one) into
// out, which has room for MEMBER_HEAD_BOUND bytes. Returns the bytes
// completed; the description's unfinished last byte stays in writer.
// REQUIRES: length and bits fit the header's fields.
inline std::size_t writeMemberHead(const HuffmanCode& code, int64_t length, int64_t bits,
                                   BitWriter& writer, uint8_t* out)
{
    writeHeader(static_cast<int32_t>(length), static_cast<int32_t>(bits), out);
    return static_cast<std::size_t>(HEADER_SIZE) +
           writeDescription(code, writer, out + HEADER_SIZE);
}

}  // namespace qzf::codec
