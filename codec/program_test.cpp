// codec/program_test.cpp
// The codec's whole-buffer pack and unpack against the program: the bytes
// and the failure code of `qzf SRC DST c` and `qzf SRC DST d`, run in a
// scratch directory on edge fixtures, generated corpora and damaged inputs.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include "codec/codec_test_support.h"

#ifndef QZF_PROGRAM
#error "QZF_PROGRAM names the program under comparison"
#endif

namespace qzf::codec {
namespace {

using qzf::testing::Bytes;
using qzf::testing::hexBytes;
using qzf::testing::operator+;  // NOLINT(misc-unused-using-decls): used as a + b
using qzf::testing::repeat;
using qzf::testing::ScratchDir;

// What the program leaves: its exit status and the destination (absent
// when it wrote none).
struct Outcome {
    // Keeps -1 when the program did not exit by itself, for instance when a signal ended it; exit
    // statuses run from 0 to 255, so -1 matches none of them.
    int status = -1;
    bool written = false;
    Bytes bytes;
};

// Runs the program on src in a fresh directory, with relative names and no
// TEMP or TMP, so that its scratch file lies in that directory too.
Outcome runProgram(const Bytes& src, char mode)
{
    ScratchDir dir;
    qzf::testing::writeFile(dir.file("src"), src);
    // The child must never return from here, or a second copy of the test run would go on. Each of
    // its paths ends in execve or _exit, and _exit also skips the exit handlers and buffered
    // output copied from the parent.
    const pid_t pid = fork();
    if (pid == 0) {
        // The names src and dst resolve only after this change of directory. The program's own
        // path is resolved after it too, so a relative QZF_PROGRAM would be looked up inside the
        // scratch directory.
        if (chdir(dir.path().c_str()) != 0)
            _exit(126);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        const char mode_[2] = {mode, '\0'};
        char* const argv[] = {const_cast<char*>(QZF_PROGRAM), const_cast<char*>("src"),
                              const_cast<char*>("dst"), const_cast<char*>(mode_), nullptr};
        char* const envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
        execve(QZF_PROGRAM, argv, envp);
        // Reached only when execve fails. Like 126 above, 127 arrives as the status, so a failed
        // start shows up as a mismatch with the expected code.
        _exit(127);
    }
    int wstatus = 0;
    // The destination may be looked at only once the program has ended.
    waitpid(pid, &wstatus, 0);
    Outcome o;
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    // Kept apart from the bytes because an empty destination and an absent one would both give
    // empty bytes.
    o.written = qzf::testing::fileExists(dir.file("dst"));
    if (o.written)
        o.bytes = qzf::testing::readFile(dir.file("dst"));
    return o;
}

std::vector<std::pair<std::string, Bytes>> sources()
{
    std::vector<std::pair<std::string, Bytes>> s = {
        {"one 00", hexBytes("00")},
        {"one 41", hexBytes("41")},
        {"41 42", hexBytes("41 42")},
        {"one 1B", hexBytes("1B")},
        {"one FF", hexBytes("FF")},
        {"a hundred 41", repeat(0x41, 100)},
        {"ten bytes with the signature", hexBytes("51 5A 46 61 62 63 64 65 66 67")},
        {"ten with the signature and an escape", hexBytes("51 5A 46 61 1B 63 64 65 66 67")},
        {"every value", {}},
        {"511 bytes", qzf::testing::noRuns(511)},
        {"512 bytes", qzf::testing::noRuns(512)},
        {"513 bytes", qzf::testing::noRuns(513)},
        {"70000 escapes", repeat(0x1B, 70000)},
        {"long run then a byte", repeat(0x00, 300000) + hexBytes("01")},
        {"text", testing::textCorpus(400000, 11)},
        {"runs", testing::runsCorpus(300000, 12)},
        {"skewed", testing::skewedCorpus(200000, 13)},
        {"skewed over every value", testing::skewedCorpus(300000, 15, true)},
        {"random", qzf::testing::randomBytes(150000, 14)},
    };
    // Fills the "every value" row with 00 to FF, 256 bytes. The row is found by its position, so a
    // row inserted before it must move this index.
    for (int v = 0; v < 256; ++v)
        s[8].second.push_back(static_cast<uint8_t>(v));
    // Random bytes that end in a run of 1B as long as the seed: seed 6 gives 222 random bytes and
    // six 1B.
    for (uint32_t seed = 1; seed <= 6; ++seed)
        s.emplace_back("small " + std::to_string(seed),
                       qzf::testing::randomBytes(seed * 37, seed) + repeat(0x1B, seed));
    return s;
}

TEST(Program, PackGivesTheProgramsBytes)
{
    for (const auto& [name, src] : sources()) {
        SCOPED_TRACE(name);
        const Outcome program = runProgram(src, 'c');
        // A failed ASSERT ends the whole test, so the sources after this one are not tried; the
        // EXPECT lines below let the loop go on.
        ASSERT_EQ(program.status, 0);
        ASSERT_TRUE(program.written);
        Failure failure = Failure::None;
        EXPECT_EQ(testing::packBytes(src, &failure), program.bytes);
        EXPECT_EQ(failure, Failure::None);
    }
}

TEST(Program, PackRefusesAsTheProgramDoes)
{
    const Bytes packed = testing::packBytes(hexBytes("41"));
    const Bytes damaged(packed.begin(), packed.begin() + 12);
    // In turn: no input, a whole member, the first 12 bytes of one, and a bare 11-byte header
    // whose bit count is 0.
    for (const Bytes& src :
         {Bytes{}, packed, damaged, hexBytes("51 5A 46 00 00 00 00 00 00 00 00")}) {
        SCOPED_TRACE(qzf::testing::toHex(src));
        const Outcome program = runProgram(src, 'c');
        Failure failure = Failure::None;
        EXPECT_TRUE(testing::packBytes(src, &failure).empty());
        // Compares the enumerator's number with the exit status, so the values of Failure must
        // stay equal to the program's codes.
        EXPECT_EQ(static_cast<int>(failure), program.status);
        EXPECT_FALSE(program.written);
    }
}

TEST(Program, UnpackGivesTheProgramsBytesAndCodes)
{
    std::vector<Bytes> inputs;
    for (const auto& [name, src] : sources()) {
        const Bytes packed = testing::packBytes(src);
        inputs.push_back(packed);
        inputs.push_back(Bytes(packed.begin(), packed.end() - 1));  // cut short
        Bytes flipped = packed;
        flipped[flipped.size() / 2] ^= 0x10;  // damaged, or decoded otherwise
        inputs.push_back(flipped);
        inputs.push_back(packed + hexBytes("99"));
        // Two members back to back, which decode to the source twice when both are read.
        inputs.push_back(packed + packed);
    }
    inputs.push_back({});
    // The bit count is 0x7FFFFFFF, which stands for 268435456 bytes, while the input has 13.
    inputs.push_back(hexBytes("51 5A 46 01 00 00 00 FF FF FF 7F 6A AA"));
    // A bit count of 16 is less than the 88 bits of the header itself.
    inputs.push_back(hexBytes("51 5A 46 01 00 00 00 10 00 00 00"));
    // 91 bits are the 88 of the header and 3 more, so the member takes 12 bytes.
    inputs.push_back(testing::member(1, 91, testing::tokens("3") + "0"));
    inputs.push_back(testing::member(1, 200, testing::tokens("12 02 3") + "0"));
    // A last code that ends in the byte after the member.
    inputs.push_back(testing::member(6, 112, testing::tokens("002 012 12 3") + "111110") +
                     hexBytes("80 99"));
    for (const Bytes& in : inputs) {
        // Shows at most 16 bytes of the input in a failure message; the minimum keeps the range
        // inside shorter inputs, the empty one included.
        SCOPED_TRACE(qzf::testing::toHex(Bytes(
            in.begin(),
            in.begin() + std::min<std::ptrdiff_t>(16, static_cast<std::ptrdiff_t>(in.size())))));
        const Outcome program = runProgram(in, 'd');
        const testing::Decoded d = testing::decodeOneShot(in);
        EXPECT_EQ(d.damaged ? 6 : 0, program.status);
        EXPECT_EQ(program.written, !d.damaged);
        // For damaged input the decoder may have delivered bytes before the damage showed, while
        // the program is expected to leave no destination, so there is nothing to compare.
        if (!d.damaged) {
            EXPECT_EQ(d.bytes, program.bytes);
        }
    }
}

}  // namespace
}  // namespace qzf::codec
