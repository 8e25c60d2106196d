// platform/console.h
// The text screen: the layer keeps the current screen line itself, shows it
// live on a terminal with "\r" and blanks only, and writes finished lines
// once when standard output is not a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qzf::platform {

// Writes text at the cursor, overwriting what stands there and moving the
// cursor on. Control characters (below 32, and 127) are shown as '?'.
void writeText(std::string_view text);

// Writes text, then ends the line. A line whose final text begins with "***"
// goes to standard error, standard output being flushed first.
void writeLine(std::string_view text = {});

// Writes a number right-aligned in a field of width characters; a longer
// number takes the room it needs.
void writeNumber(int64_t value, int width);

// Writes value in fixed notation with the given number of decimals, rounded
// half up on its decimal digits (3.125 with 2 decimals gives 3.13),
// right-aligned in a field of width characters.
void writeFixed(double value, int width, int decimals);

// Formats as writeFixed does, without writing.
std::string formatFixed(double value, int width, int decimals);

// Pushes the current line to the screen. On a terminal, updates that come
// faster than about 30 a second are coalesced (the latest state is shown at
// the next update that passes, or when the line ends).
void flushConsole();

// Whether pushed updates can be seen at all: on a terminal, or while a
// recording console is installed. When not, a progress line never reaches
// the host (each line is written once, as it finally stands), so a caller
// may leave its updates out without changing anything that is written.
bool progressShown();

// Cursor position, counted from 1. The row counts the lines written.
int cursorColumn();
int cursorRow();

// Puts the cursor at a column of the current row (other rows cannot be
// reached; the row argument names the row the caller noted).
void moveCursor(int column, int row);

// Clears from the cursor to the end of the line; the cursor stays.
void clearToLineEnd();

// Writes out a line that was never ended, as an ended line. Called when the
// program ends. A line of blanks only writes nothing (on a terminal, what
// was shown of it is blanked out).
void finishConsole();

// A recording console for tests: while one is installed, nothing is written
// to the host; each push and each ended line is recorded with the text of the
// screen line at that moment (trailing blanks dropped).
struct ConsoleRecord {
    std::vector<std::string> pushes;  // line text at each flushConsole
    std::vector<std::string> lines;   // each ended line, as it finally stood
};
void startRecording(ConsoleRecord& record);
void stopRecording();

// Sends the screen's lines to standard error from now on (for a run whose
// data goes to standard output). The failure lines go there anyway.
void screenToStandardError();

// Resets the screen model (a new, empty line at row 1) and looks again at
// whether standard output is a terminal. For tests.
void resetConsole();

}  // namespace qzf::platform
