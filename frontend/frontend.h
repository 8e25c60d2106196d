// frontend/frontend.h
// The command: qzf SOURCE DESTINATION MODE, the mode judged by its first
// character (C or K packs, D unpacks, either case).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qzf {

// Exit statuses besides the failure codes of a pass.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_USAGE = 64;  // the syntax line or the same-path refusal

// Runs one command given the words after the program name; returns the exit
// status: 0 on success, the failure code of a failed pass, EXIT_USAGE after the
// syntax line or the same-path refusal.
int runCommand(const std::vector<std::string>& words);

// Writes the closing line of a packing, "File compressed to P% of its
// original size.": P is packedSize over originalSize times 100, in fixed
// notation with two decimals rounded half up, at least 5 characters wide.
// originalSize is above 0.
void writePercentage(int64_t packedSize, int64_t originalSize);

}  // namespace qzf
