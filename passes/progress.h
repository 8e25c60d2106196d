// passes/progress.h
// The progress line of the passes, rewritten in place: note the cursor,
// write the counters, clear what an earlier, longer update left after them,
// push them to the screen, put the cursor back.
#pragma once

#include <cstdint>

#include "platform/console.h"

namespace qzf {

// A counter shows progress after a unit of work whenever its low 10 bits are 0.
inline bool progressDue(int64_t counter)
{
    return (counter & 1023) == 0;
}

// Ends an update begun at column, row: a counter wider than 7 columns made
// an earlier update longer, and its last digits would stand beside this one.
inline void endProgress(int column, int row)
{
    platform::clearToLineEnd();
    platform::flushConsole();
    platform::moveCursor(column, row);
}

inline void showProgress(int64_t counter)
{
    const int column = platform::cursorColumn();
    const int row = platform::cursorRow();
    platform::writeNumber(counter, 7);
    endProgress(column, row);
}

inline void showProgress(int64_t left, int64_t right)
{
    const int column = platform::cursorColumn();
    const int row = platform::cursorRow();
    platform::writeNumber(left, 7);
    platform::writeText(" -> ");
    platform::writeNumber(right, 7);
    endProgress(column, row);
}

// Writes a size line: label, the size right-aligned in 7 columns, line end.
inline void writeSizeLine(const char* label, int64_t size)
{
    platform::writeText(label);
    platform::writeNumber(size, 7);
    platform::writeLine();
}

inline constexpr const char* SIZE_BEFORE = "Size before    : ";
inline constexpr const char* SIZE_AFTERWARDS = "Size afterwards: ";

}  // namespace qzf
