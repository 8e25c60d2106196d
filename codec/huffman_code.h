// codec/huffman_code.h
// The static Huffman code of a member: built from the byte counts of its
// run-length stream with fixed tie-breaks, so that every packer gives the
// same code for the same counts; and the exact bit count of the member.
#pragma once

#include <cstdint>

namespace qzf::codec {

// The longest code the fast encoder and the code table hold. Counts whose
// total is below 2^31 never need more than 45 bits.
inline constexpr int MAX_CODE_LENGTH = 56;

struct HuffmanCode {
    uint8_t length[256] = {};  // code length of each byte value; 0: no code
    uint64_t bits[256] = {};   // the code, its first step from the root highest of length bits
    uint64_t entry[256] = {};  // the encoder's form: bits shifted left by 8, length in the low 8
    uint8_t maxSym = 0;        // the highest byte value with a code (a dummy included)
    int maxLength = 0;         // the longest code
};

// Builds the code of a stream with these byte counts. When exactly one value
// occurs, a dummy value with count 1 joins it (00, or 01 when the value is
// 00), so that every byte gets a code of at least one bit. The tree is made
// by merging, again and again, the two lightest live slots of 256 (a later
// slot displaces an earlier one of equal weight, in either place; the merged
// node takes the slot of the lighter, which becomes its 0-child). Returns
// false, leaving code empty, when no value occurs or a code would be longer
// than MAX_CODE_LENGTH (counts whose total is 2^31 or more).
bool buildCode(const uint64_t counts[256], HuffmanCode& code);

// Bits of the tree description: for each value 0..maxSym its code as 2-bit
// tokens and a leaf token, then an end token unless maxSym is 255.
int64_t descriptionBits(const HuffmanCode& code);

// Bits of the payload: the sum of count times code length.
int64_t payloadBits(const uint64_t counts[256], const HuffmanCode& code);

// Bits of the whole member, the header's bit count: header, description and
// payload, without the fill.
int64_t memberBits(const uint64_t counts[256], const HuffmanCode& code);

}  // namespace qzf::codec
