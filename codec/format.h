// codec/format.h
// The packed format's constants and the codec's failure codes, shared by the
// encoder and the decoder. Nothing here knows of files or of the screen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qzf::codec {

inline constexpr uint8_t RUN_ESCAPE = 0x1B;  // introduces a run in the byte stream
inline constexpr uint8_t RUN_LONG = 0xFF;    // count byte of a 256-copy piece
inline constexpr int HEADER_SIZE = 11;       // signature, original size, bit count
inline constexpr int HEADER_BITS = 8 * HEADER_SIZE;
inline constexpr uint8_t MAGIC[3] = {'Q', 'Z', 'F'};

// Largest source one member can describe: its bit count must fit 31 bits.
inline constexpr int64_t MAX_SOURCE_SIZE = (int64_t{1} << 28) - 1;
inline constexpr int64_t MAX_TOTAL_BITS = 0x7FFFFFFF;

// Failure codes; the values are the program's exit statuses for them.
enum class Failure : uint8_t {
    None = 0,
    EmptySource = 1,    // nothing to pack
    AlreadyPacked = 2,  // the source carries a packed header
    Damaged = 6,        // the packed input cannot be decoded
    TooLarge = 7,       // the source or its bit count does not fit the header
};

// Where a packed member proved damaged.
enum class DamagePlace : uint8_t {
    None = 0,     // it did not
    Head,         // its header or its tree description
    Item,         // an item of its payload, before an escape of it was read
    EscapeGroup,  // an escape group cut short: its escape was read
};

// The byte that reading a member one byte at a time hands out when it meets
// damage, one that no data gave: the escape of an escape group cut short,
// else 0. Damage in a header or a tree description is met while the member
// is loaded, before a byte is asked for, and hands out none (false). A file
// layer that decodes in larger steps writes the same, so that a stream
// destination receives the same bytes however the input was decoded.
inline bool byteAtDamage(DamagePlace place, uint8_t& byte)
{
    byte = place == DamagePlace::EscapeGroup ? RUN_ESCAPE : 0;
    return place == DamagePlace::Item || place == DamagePlace::EscapeGroup;
}

// The header's two size fields, little-endian signed 32-bit numbers: the
// original size at byte 3 and the bit count at byte 7 of a member.
inline int32_t readLittleEndian32(const uint8_t* p)
{
    const uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                       (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return static_cast<int32_t>(v);
}
inline int32_t storedOriginalSize(const uint8_t* member)
{
    return readLittleEndian32(member + 3);
}
inline int32_t storedBitCount(const uint8_t* member)
{
    return readLittleEndian32(member + 7);
}

// The payload's bits are taken most significant first: the 8 bytes at p as
// one number, the first byte highest.
inline uint64_t loadBigEndian64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap64(v);
}

// True when a member starting at p, with n bytes from there to the end of
// the input, carries a packed header: 11 bytes or more, beginning with QZF.
inline bool looksPacked(const uint8_t* p, int64_t n)
{
    return n >= HEADER_SIZE && p[0] == MAGIC[0] && p[1] == MAGIC[1] && p[2] == MAGIC[2];
}

// What packing src[0..n) refuses before reading a byte: AlreadyPacked (the
// source carries a packed header; tested first), EmptySource (n is 0), or
// None.
inline Failure packRefusal(const uint8_t* src, std::size_t n)
{
    if (looksPacked(src, static_cast<int64_t>(n)))
        return Failure::AlreadyPacked;
    return n == 0 ? Failure::EmptySource : Failure::None;
}

}  // namespace qzf::codec
