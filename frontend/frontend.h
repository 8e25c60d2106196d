// frontend/frontend.h
// The command: qzf SOURCE DESTINATION MODE, the mode judged by its first
// character (C or K packs, D unpacks, either case).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/library.h"

namespace qzf {

// Exit statuses besides the failure codes of a pass, from the failure list
// (codec/format.h): success, and the syntax line or the same-path refusal.
inline constexpr int EXIT_OK = library::RESULT_OK;
inline constexpr int EXIT_USAGE = library::RESULT_USAGE;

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
