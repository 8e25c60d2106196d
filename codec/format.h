// codec/format.h
// The packed format's constants, shared by the encoder and the decoder, and
// the list of failure codes every layer's codes are made from. Nothing here
// knows of files or of the screen.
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

// Every failure code, one row each: X(Name, NAME, value, text). The value
// is what a call of the library returns after the failure and the exit
// status the programs give for it; NAME is its name in the C interface
// (QZF_NAME in qzf/qzf.h, whose values are checked against these) and in
// the library's own calls (RESULT_NAME); the text is what qzf_error_string
// says of it. The codec itself gives EmptySource, AlreadyPacked and Damaged;
// the others belong to the layers above, which handle files and command
// lines. A row is never removed nor its value changed: callers keep them.
#define QZF_FAILURE_LIST(X)                                                                        \
    X(None, OK, 0, "no failure")                                                                   \
    X(EmptySource, EMPTY_SOURCE, 1, "the source is empty")                                         \
    X(AlreadyPacked, ALREADY_PACKED, 2, "the source is already packed")                            \
    X(Open, OPEN_FAILED, 3, "a file cannot be opened or created")                                  \
    X(NotOpen, NOT_OPEN, 4, "the file was not open")                                               \
    X(ShortWrite, SHORT_WRITE, 5,                                                                  \
      "a write was refused or cut short (a full disk, a size limit, an I/O error)")                \
    X(Damaged, DAMAGED, 6, "a packed member is damaged")                                           \
    X(TooLarge, TOO_LARGE, 7, "the source is too large to pack")                                   \
    X(Usage, USAGE, 64, "a wrong command line, or source and destination are the same file")       \
    X(Other, OTHER, 255,                                                                           \
      "a read failed, a file could not be created or replaced, memory or file descriptors "        \
      "ran out, or an argument was invalid")

// The failure codes as a type; a value is its code (QZF_FAILURE_LIST).
enum class Failure : uint8_t {
#define QZF_FAILURE_ENUMERATOR(name, NAME, value, text) name = (value),
    QZF_FAILURE_LIST(QZF_FAILURE_ENUMERATOR)
#undef QZF_FAILURE_ENUMERATOR
};

// The code of a failure, as calls return it and programs exit with it.
constexpr uint8_t failureCode(Failure failure)
{
    return static_cast<uint8_t>(failure);
}

// What a failure code means, in words; for an int that is no code of the
// list, "not a qzf failure code". Never null; static.
constexpr const char* failureText(int code)
{
    switch (code) {
#define QZF_FAILURE_TEXT(name, NAME, value, text)                                                  \
    case (value):                                                                                  \
        return text;
        QZF_FAILURE_LIST(QZF_FAILURE_TEXT)
#undef QZF_FAILURE_TEXT
    default:
        return "not a qzf failure code";
    }
}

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
