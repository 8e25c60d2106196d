// codec/codec_test_support.h
// Helpers of the codec's tests: whole decodings through the streaming
// decoder cut in given ways, members written from bit strings, and corpora.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/buffer.h"
#include "codec/decoder.h"
#include "tests/support/test_support.h"

namespace qzf::codec::testing {

using qzf::testing::Bytes;
using qzf::testing::Rng;
using qzf::testing::tokens;

// What a decoding gives: the bytes delivered and whether it ended damaged.
struct Decoded {
    Bytes bytes;
    bool damaged = false;
    bool operator==(const Decoded&) const = default;
};

// Decodes in, given in pieces of inPiece bytes (the first piece cut at
// firstCut when it is not 0) and taken out through outPiece bytes of room.
inline Decoded decodeStreaming(const Bytes& in, std::size_t inPiece, std::size_t outPiece,
                               std::size_t firstCut = 0)
{
    Decoder d;
    Decoded result;
    std::vector<uint8_t> room(outPiece);
    std::size_t pos = 0;
    std::size_t limit = firstCut != 0 ? firstCut : inPiece;
    for (int guard = 0;; ++guard) {
        const std::size_t end = std::min(in.size(), limit);
        std::size_t used = 0;
        std::size_t produced = 0;
        const Decoder::Status status = d.update(in.data() + pos, end - pos, used, room.data(),
                                                room.size(), produced, end == in.size());
        result.bytes.insert(result.bytes.end(), room.data(), room.data() + produced);
        pos += used;
        if (status == Decoder::Status::Damaged) {
            result.damaged = true;
            return result;
        }
        if (status == Decoder::Status::Done)
            return result;
        if (pos == end && end < in.size())
            limit = end + inPiece;
        if (guard > 100000000)
            return {{}, true};
    }
}

// The one-shot decoding: the whole input and room for everything.
inline Decoded decodeOneShot(const Bytes& in)
{
    MallocBuffer out;
    Failure failure = Failure::None;
    unpack(in.data(), in.size(), out, failure);
    Decoded result;
    result.damaged = failure == Failure::Damaged;
    result.bytes.assign(out.data(), out.data() + out.size());
    return result;
}

inline Bytes packBytes(const Bytes& in, Failure* failureOut = nullptr)
{
    MallocBuffer out;
    Failure failure = Failure::None;
    pack(in.data(), in.size(), out, failure);
    if (failureOut != nullptr)
        *failureOut = failure;
    return Bytes(out.data(), out.data() + out.size());
}

// A member written from parts: header fields, then a bit string (blanks
// ignored) zero-filled to whole bytes.
inline Bytes member(int32_t originalSize, int32_t totalBits, std::string_view bits)
{
    Bytes out = {'Q', 'Z', 'F'};
    for (const int32_t v : {originalSize, totalBits}) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    }
    const Bytes body = qzf::testing::packBits(bits);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The description digits of the full tree of 256 leaves, every code the 8
// bits of its value (511 nodes with the root); `below` more steps down
// from the last leaf before its leaf token ask for that many nodes more.
inline std::string fullTreeDigits(int below = 0)
{
    std::string t;
    for (int s = 0; s <= 255; ++s) {
        for (int b = 7; b >= 0; --b)
            t += ((s >> b) & 1) != 0 ? '1' : '0';
        if (s == 255)
            t += std::string(static_cast<std::size_t>(below), '0');
        t += '2';
    }
    return t;
}

// A member under fullTreeDigits(below) whose payload is the values 00..FF
// but 1B and FF, in order, `times` times; decoded gets them.
inline Bytes fullTreeMember(int below, int times, Bytes& decoded)
{
    std::string payload;
    decoded.clear();
    for (int k = 0; k < times; ++k) {
        for (int s = 0; s <= 255; ++s) {
            if (s == 0x1B || s == 0xFF)
                continue;  // the escape, and the code that `below` lengthens
            for (int b = 7; b >= 0; --b)
                payload += ((s >> b) & 1) != 0 ? '1' : '0';
            decoded.push_back(static_cast<uint8_t>(s));
        }
    }
    const std::string desc = tokens(fullTreeDigits(below));
    const auto bits = static_cast<int32_t>(8 * HEADER_SIZE + desc.size() + payload.size());
    return member(static_cast<int32_t>(decoded.size()), bits, desc + payload);
}

// Text-like bytes: words of a small vocabulary, drawn skewed.
inline Bytes textCorpus(std::size_t n, uint32_t seed)
{
    static const char* const WORDS[] = {"the",    "of", "and",    "int",      "const",  "return",
                                        "struct", "if", "to",     "a",        "static", "void",
                                        "{",      "}",  "(",      ")",        ";",      "*",
                                        "=",      "0",  "\n    ", "#include", "x",      "->"};
    constexpr uint32_t COUNT = sizeof WORDS / sizeof WORDS[0];
    Rng rng{seed | 1u};
    Bytes out;
    while (out.size() < n) {
        const uint32_t a = rng.below(COUNT);
        const uint32_t b = rng.below(COUNT);
        const std::string_view word = WORDS[a < b ? a : b];
        out.insert(out.end(), word.begin(), word.end());
        out.push_back(' ');
    }
    out.resize(n);
    return out;
}

// Runs of 1 to 1024 copies, many of them of the escape byte.
inline Bytes runsCorpus(std::size_t n, uint32_t seed)
{
    Rng rng{seed | 1u};
    Bytes out;
    while (out.size() < n) {
        const auto value = static_cast<uint8_t>(rng.below(4) == 0 ? 0x1B : rng.below(256));
        const uint32_t length = 1 + rng.below(1u << rng.below(11));
        out.insert(out.end(), length, value);
    }
    out.resize(n);
    return out;
}

// Bytes with a steep distribution, so that some codes are longer than the
// decoder's 12-bit table; with everyValue, one byte in 40 is any of the 256
// values, so that the tree is full and long codes sit on nodes numbered
// beyond 255.
inline Bytes skewedCorpus(std::size_t n, uint32_t seed, bool everyValue = false)
{
    Rng rng{seed | 1u};
    Bytes out(n);
    for (auto& b : out) {
        if (everyValue && rng.below(40) == 0) {
            b = static_cast<uint8_t>(rng.next() >> 24);
            continue;
        }
        uint32_t v = 0;
        while (v < 40 && rng.below(3) != 0)
            ++v;
        b = static_cast<uint8_t>(v * 5 + 1);
    }
    return out;
}

}  // namespace qzf::codec::testing
