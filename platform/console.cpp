// platform/console.cpp
// The screen line model and its two renderings: live on a terminal ("\r" and
// blanks only, never an escape sequence, at most about 30 updates a second),
// and one finished line at a time when standard output is a file or a pipe.

#include "platform/console.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>

namespace qzf::platform {

namespace {

constexpr int64_t RENDER_INTERVAL_NS = 1'000'000'000 / 30;
constexpr int MAX_COLUMN = 1 << 16;  // keeps a wild moveCursor from growing the line
constexpr int MAX_DECIMALS = 1000;

enum class Output : uint8_t { Unknown, Terminal, Plain };

struct Screen {
    std::string line;                  // the current line as it stands on the screen
    int column = 0;                    // cursor, counted from 0
    int row = 1;                       // 1 + the number of lines ended
    std::size_t shownLength = 0;       // terminal: length of the text shown on this line
    bool shown = false;                // terminal: this line has been put on the screen
    int64_t lastRenderNs = INT64_MIN;  // terminal: time of the last live render
    Output output = Output::Unknown;   // decided at the first host output
    ConsoleRecord* record = nullptr;   // the recording console, if installed
    int out = STDOUT_FILENO;           // where the lines other than failures go
};

Screen screen;

void writeAll(int fd, const std::string& text)
{
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t r = ::write(fd, p, left);
        if (r > 0) {
            p += r;
            left -= static_cast<std::size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // nowhere to report it
        }
    }
}

bool onTerminal()
{
    if (screen.output == Output::Unknown)
        screen.output = ::isatty(screen.out) ? Output::Terminal : Output::Plain;
    return screen.output == Output::Terminal;
}

int64_t nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::size_t trimmedLength(const std::string& s)
{
    std::size_t n = s.size();
    while (n > 0 && s[n - 1] == ' ')
        --n;
    return n;
}

// "\r" + text, blanks over what stood further right, then the text once more
// up to the cursor when the cursor stands elsewhere.
void renderLive()
{
    const std::size_t length = trimmedLength(screen.line);
    std::string out = "\r";
    out.append(screen.line, 0, length);
    std::size_t at = length;
    if (screen.shownLength > length) {
        out.append(screen.shownLength - length, ' ');
        at = screen.shownLength;
    }
    const auto column = static_cast<std::size_t>(screen.column);
    if (column != at) {
        out += '\r';
        out.append(screen.line, 0, std::min(column, screen.line.size()));
        if (column > screen.line.size())
            out.append(column - screen.line.size(), ' ');
    }
    writeAll(screen.out, out);
    screen.shownLength = length;
    screen.shown = true;
}

void clearShownLine()
{
    if (!screen.shown || screen.shownLength == 0)
        return;
    std::string out = "\r";
    out.append(screen.shownLength, ' ');
    out += '\r';
    writeAll(screen.out, out);
}

void startNewLine()
{
    screen.line.clear();
    screen.column = 0;
    screen.shownLength = 0;
    screen.shown = false;
}

void endLine()
{
    const std::string text = screen.line.substr(0, trimmedLength(screen.line));
    if (screen.record != nullptr) {
        screen.record->lines.push_back(text);
    } else {
        const bool failure = text.compare(0, 3, "***") == 0;
        if (onTerminal()) {
            if (failure) {
                clearShownLine();
                writeAll(STDERR_FILENO, text + "\n");
            } else {
                std::string out = screen.shown ? "\r" : "";
                out += text;
                if (screen.shown && screen.shownLength > text.size())
                    out.append(screen.shownLength - text.size(), ' ');
                out += '\n';
                writeAll(screen.out, out);
            }
        } else {
            writeAll(failure ? STDERR_FILENO : screen.out, text + "\n");
        }
    }
    startNewLine();
    ++screen.row;
}

void padLeft(std::string& text, int width)
{
    if (width > 0 && text.size() < static_cast<std::size_t>(width))
        text.insert(0, static_cast<std::size_t>(width) - text.size(), ' ');
}

}  // namespace

void writeText(std::string_view text)
{
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        const char shown = (u < 32 || u == 127) ? '?' : c;
        const auto column = static_cast<std::size_t>(screen.column);
        if (column < screen.line.size()) {
            screen.line[column] = shown;
        } else {
            screen.line.append(column - screen.line.size(), ' ');
            screen.line.push_back(shown);
        }
        ++screen.column;
    }
}

void writeLine(std::string_view text)
{
    writeText(text);
    endLine();
}

void writeNumber(int64_t value, int width)
{
    char buf[24];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, result.ptr);
    padLeft(text, width);
    writeText(text);
}

std::string formatFixed(double value, int width, int decimals)
{
    decimals = std::clamp(decimals, 0, MAX_DECIMALS);
    std::string text;
    if (std::isnan(value)) {
        text = "nan";
    } else if (std::isinf(value)) {
        text = value < 0 ? "-inf" : "inf";
    } else {
        // Every finite double has at most 1074 decimals: with 1080 the digits
        // printed are exact, so the rounding below sees the true value.
        char buf[1600];
        std::snprintf(buf, sizeof buf, "%.1080f", std::fabs(value));
        const std::string_view exact(buf);
        const std::size_t point = exact.find('.');
        std::string digits(exact.substr(0, point));
        digits.append(exact.substr(point + 1, static_cast<std::size_t>(decimals)));
        if (exact[point + 1 + static_cast<std::size_t>(decimals)] >= '5') {
            std::size_t i = digits.size();
            while (i > 0 && digits[i - 1] == '9')
                digits[--i] = '0';
            if (i == 0)
                digits.insert(0, 1, '1');
            else
                ++digits[i - 1];
        }
        const std::size_t intDigits = digits.size() - static_cast<std::size_t>(decimals);
        if (std::signbit(value) && digits.find_first_not_of('0') != std::string::npos)
            text.push_back('-');  // text is still empty here
        text.append(digits, 0, intDigits);
        if (decimals > 0) {
            text += '.';
            text.append(digits, intDigits, std::string::npos);
        }
    }
    padLeft(text, width);
    return text;
}

void writeFixed(double value, int width, int decimals)
{
    writeText(formatFixed(value, width, decimals));
}

void flushConsole()
{
    if (screen.record != nullptr) {
        screen.record->pushes.push_back(screen.line.substr(0, trimmedLength(screen.line)));
        return;
    }
    if (!onTerminal())
        return;
    const int64_t now = nowNs();
    if (screen.lastRenderNs != INT64_MIN && now - screen.lastRenderNs < RENDER_INTERVAL_NS)
        return;
    screen.lastRenderNs = now;
    renderLive();
}

bool progressShown()
{
    return screen.record != nullptr || onTerminal();
}

int cursorColumn()
{
    return screen.column + 1;
}

int cursorRow()
{
    return screen.row;
}

void moveCursor(int column, int /*row*/)
{
    screen.column = std::clamp(column, 1, MAX_COLUMN) - 1;
}

void clearToLineEnd()
{
    const auto column = static_cast<std::size_t>(screen.column);
    if (column < screen.line.size())
        screen.line.resize(column);
}

void finishConsole()
{
    if (trimmedLength(screen.line) > 0) {
        endLine();
        return;
    }
    if (screen.record == nullptr && onTerminal())
        clearShownLine();
    startNewLine();
}

void startRecording(ConsoleRecord& record)
{
    screen.record = &record;
}

void stopRecording()
{
    screen.record = nullptr;
}

void screenToStandardError()
{
    screen.out = STDERR_FILENO;
    screen.output = Output::Unknown;
}

void resetConsole()
{
    ConsoleRecord* record = screen.record;
    screen = Screen{};
    screen.record = record;
}

}  // namespace qzf::platform
