// platform/console_test.cpp
// Tests that numbers are formatted right-aligned and rounded half up on
// their exact decimal digits, that the line model overwrites at the cursor,
// and what reaches a pipe and a terminal: finished lines only, failure lines
// on standard error, and no escape sequence ever.

#include "platform/console.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace qzf::platform {
namespace {

class RecordedConsole : public ::testing::Test {
  protected:
    void SetUp() override
    {
        resetConsole();
        startRecording(record);
    }
    void TearDown() override
    {
        stopRecording();
        resetConsole();
    }
    // The progress update of the passes: note the cursor, write, push, go back.
    void progress(int64_t left, int64_t right)
    {
        const int column = cursorColumn();
        const int row = cursorRow();
        writeNumber(left, 7);
        writeText(" -> ");
        writeNumber(right, 7);
        flushConsole();
        moveCursor(column, row);
    }
    ConsoleRecord record;
};

TEST(ConsoleFormat, NumbersRightAligned)
{
    struct Case {
        int64_t value;
        int width;
        const char* expected;
    };
    const Case cases[] = {
        {0, 7, "      0"},
        {1024, 7, "   1024"},
        {-5, 3, " -5"},
        {12345678, 7, "12345678"},
        {5000, 0, "5000"},
        {-2147483647 - 1, 7, "-2147483648"},
        {INT64_MIN, 1, "-9223372036854775808"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        ConsoleRecord record;
        resetConsole();
        startRecording(record);
        writeNumber(c.value, c.width);
        writeLine();
        stopRecording();
        EXPECT_EQ(record.lines, std::vector<std::string>{c.expected});
    }
    resetConsole();
}

TEST(ConsoleFormat, FixedRoundsHalfUpOnExactDigits)
{
    struct Case {
        double value;
        int width;
        int decimals;
        const char* expected;
    };
    const Case cases[] = {
        {3.125, 5, 2, " 3.13"},   // exactly half: up
        {100.0, 5, 2, "100.00"},  // wider than the field
        {1.005, 5, 2, " 1.00"},   // really 1.00499999999999989...
        {2.675, 0, 2, "2.67"},    // really 2.67499999999999982...
        {0.125, 4, 2, "0.13"},
        {0.375, 1, 2, "0.38"},
        {9.999, 5, 2, "10.00"},      // the carry adds a digit
        {999.995, 6, 2, "1000.00"},  // really 999.99500000000000455
        {0.5, 1, 0, "1"},
        {2.5, 3, 0, "  3"},
        {0.0, 5, 2, " 0.00"},
        {-3.125, 6, 2, " -3.13"},
        {-0.001, 5, 2, " 0.00"},
        {1e-300, 4, 2, "0.00"},
        {1e20, 0, 1, "100000000000000000000.0"},
        {312.5, 5, 2, "312.50"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(formatFixed(c.value, c.width, c.decimals), c.expected);
    }
}

TEST_F(RecordedConsole, TextOverwritesAtTheCursor)
{
    writeText("abc");
    flushConsole();
    EXPECT_EQ(cursorColumn(), 4);
    moveCursor(2, cursorRow());
    writeText("X");
    flushConsole();
    clearToLineEnd();  // from column 3: "c" goes, the cursor stays
    EXPECT_EQ(cursorColumn(), 3);
    flushConsole();
    writeText("yz");
    flushConsole();
    moveCursor(8, cursorRow());
    writeText("!");
    flushConsole();
    writeText(std::string("\t\x1b\x7f\0.", 5));
    writeLine();
    EXPECT_EQ(record.pushes, (std::vector<std::string>{"abc", "aXc", "aX", "aXyz", "aXyz   !"}));
    EXPECT_EQ(record.lines, std::vector<std::string>{"aXyz   !????."});
    EXPECT_EQ(cursorRow(), 2);
    EXPECT_EQ(cursorColumn(), 1);
}

TEST_F(RecordedConsole, ProgressLineIsCoveredOrCleared)
{
    writeLine("Starting Huffman compression...");
    progress(1024, 300);
    progress(2048, 600);
    writeLine("Size afterwards:     700");  // covers the counters
    progress(1024, 1024);
    clearToLineEnd();
    writeLine("Done!");
    progress(1024, 99999999);
    writeLine("***Sorry");  // covers only what it writes over
    writeText("   ");
    finishConsole();  // nothing left to write
    EXPECT_EQ(record.pushes,
              (std::vector<std::string>{"   1024 ->     300", "   2048 ->     600",
                                        "   1024 ->    1024", "   1024 -> 99999999"}));
    EXPECT_EQ(record.lines, (std::vector<std::string>{"Starting Huffman compression...",
                                                      "Size afterwards:     700", "Done!",
                                                      "***Sorry-> 99999999"}));
    EXPECT_EQ(cursorRow(), 5);
}

struct HostOutput {
    std::string out;  // what reached standard output
    std::string err;  // what reached standard error
};

std::string drain(int fd)
{
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            text.append(buf, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return text;  // end, or EIO once a terminal's last writer is gone
    }
}

// Runs body in a child whose standard output is stdoutFd (or a pipe when -1)
// and whose standard error is a pipe.
HostOutput runWithOutput(const std::function<void()>& body, int stdoutMaster = -1,
                         const char* stdoutSlave = nullptr)
{
    int out[2] = {-1, -1}, err[2];
    if (stdoutSlave == nullptr && ::pipe(out) != 0)
        return {};
    if (::pipe(err) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int target = stdoutSlave != nullptr ? ::open(stdoutSlave, O_RDWR | O_NOCTTY) : out[1];
        if (target < 0 || ::dup2(target, STDOUT_FILENO) < 0 || ::dup2(err[1], STDERR_FILENO) < 0)
            ::_exit(2);
        for (int fd : {out[0], out[1], err[0], err[1], stdoutMaster, target}) {
            if (fd > STDERR_FILENO)
                ::close(fd);
        }
        resetConsole();
        body();
        ::_exit(0);
    }
    ::close(err[1]);
    HostOutput got;
    if (stdoutSlave != nullptr) {
        got.out = drain(stdoutMaster);
    } else {
        ::close(out[1]);
        got.out = drain(out[0]);
        ::close(out[0]);
    }
    got.err = drain(err[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return got;
}

// The passes' console traffic of a small run, ending in a failure line.
void sampleRun()
{
    writeLine("Just a moment");
    writeText("Size before    : ");
    writeNumber(5000, 7);
    writeLine();
    const int column = cursorColumn();
    for (int64_t n = 1024; n <= 4096; n += 1024) {
        writeNumber(n, 7);
        writeText(" -> ");
        writeNumber(n / 2, 7);
        flushConsole();
        moveCursor(column, cursorRow());
    }
    writeLine("Size afterwards:    4000");
    // Updates spaced out so that a terminal shows each of them.
    writeText("   1024 ->     512");
    ::usleep(40'000);
    flushConsole();
    moveCursor(column, cursorRow());
    clearToLineEnd();
    writeLine("Done!");
    writeNumber(2048, 7);
    ::usleep(40'000);
    flushConsole();
    moveCursor(column, cursorRow());
    writeLine("***Sorry, an error occured!");
    writeText("tail  ");
    finishConsole();
}

TEST(HostConsole, PipeGetsFinishedLinesOnly)
{
    const HostOutput got = runWithOutput(sampleRun);
    EXPECT_EQ(got.out,
              "Just a moment\nSize before    :    5000\nSize afterwards:    4000\nDone!\ntail\n");
    EXPECT_EQ(got.err, "***Sorry, an error occured!\n");
}

// Plays terminal output onto a screen that knows only "\r", "\n" and
// printable characters; anything else is kept as a fault.
struct PlainScreen {
    std::vector<std::string> rows{""};
    std::size_t column = 0;
    std::string faults;

    void play(const std::string& bytes)
    {
        for (const char c : bytes) {
            if (c == '\r') {
                column = 0;
            } else if (c == '\n') {
                rows.emplace_back();
            } else if (static_cast<unsigned char>(c) < 32 || c == 127) {
                faults += c;
            } else {
                std::string& row = rows.back();
                if (row.size() <= column)
                    row.resize(column + 1, ' ');
                row[column++] = c;
            }
        }
        for (std::string& row : rows)
            row.erase(row.find_last_not_of(' ') + 1);
    }
};

TEST(HostConsole, TerminalShowsLiveLineWithCarriageReturnsAndBlanks)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        GTEST_SKIP() << "no pseudo terminal";
    const std::string slave = ::ptsname(master);

    const HostOutput got = runWithOutput(sampleRun, master, slave.c_str());
    ::close(master);
    PlainScreen screen;
    screen.play(got.out);
    EXPECT_EQ(screen.faults, "");
    // Shorter text blanked out what stood after it; the error line went to
    // standard error, and stdout's line under it was cleared.
    EXPECT_EQ(screen.rows,
              (std::vector<std::string>{"Just a moment", "Size before    :    5000",
                                        "Size afterwards:    4000", "Done!", "tail", ""}));
    EXPECT_NE(got.out.find("   1024 ->     512"), std::string::npos) << "first update shown live";
    EXPECT_EQ(got.err, "***Sorry, an error occured!\n");
}

}  // namespace
}  // namespace qzf::platform
