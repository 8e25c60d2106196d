// passes/compress_test.cpp
// Tests that compressFile writes the exact packed bytes, round-trips through
// decompressFile, refuses what it must without touching the destination,
// places its intermediate file by TEMP, TMP or the current directory and
// never leaves it behind, and shows its console screen.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/bit_writer.h"
#include "codec/buffer.h"
#include "codec/huffman_code.h"
#include "codec/run_length.h"
#include "packedfile/packed_file.h"
#include "passes/passes.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/system.h"
#include "tests/support/test_support.h"

namespace qzf {
namespace {

using testing::Bytes;
using testing::PipeSource;
using testing::repeat;
using testing::operator+;  // NOLINT(misc-unused-using-decls): used as a + b
using testing::hexBytes;
using testing::noRuns;
using testing::packBits;
using testing::SavedVariable;
using testing::toHex;

// The token 2 of n values that do not occur.
std::string absent(int n)
{
    // The token goes in once per value, so a run of n values costs 2n bits; absent(64) is 128
    // bits. Zero gives an empty string. The space after a token only makes the tables readable.
    std::string bits;
    for (int i = 0; i < n; ++i)
        bits += "10 ";
    return bits;
}

// Reads a 32-bit header field lowest byte first: 31 01 00 00 gives 0x131, or 305. The bytes are
// gathered unsigned, so shifting the top one by 24 cannot overflow a signed type. at() throws when
// the file is too short, so a truncated packed file makes the test fail instead of reading past
// the end.
int32_t fieldAt(const Bytes& file, std::size_t offset)
{
    uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(file.at(offset + i)) << (8 * i);
    return static_cast<int32_t>(v);
}

// Every test packs with TEMP naming a directory of its own, which must be
// empty again afterwards.
class CompressTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // nextRow runs this again in the middle of a test, so each step must bear repeating. The
        // result of mkdir is ignored because the directory already exists the second time.
        passError = 0;
        platform::resetConsole();
        mkdir(tempDir.c_str(), 0700);
        setenv("TEMP", tempDir.c_str(), 1);
        // TMP is cleared so that a test depends on TEMP alone, whatever the environment it was
        // started from holds.
        unsetenv("TMP");
    }
    void TearDown() override
    {
        // The record handed to startRecording is a local of the test body and is gone by now, so
        // recording has to end here even when the body was left early.
        platform::stopRecording();
        platform::resetConsole();
        // nextRow does not come through here. In a test with many rows this one check covers the
        // files left by all of them, so the row to blame is known only where the row itself looks
        // at tempDir.
        EXPECT_EQ(testing::listDir(tempDir), std::vector<std::string>{})
            << "an intermediate file was left behind";
    }

    // A fresh start for the next row of a table: the failure state and the
    // screen are reset.
    void nextRow()
    {
        SetUp();
    }

    // Packs bytes from "source" into "packed"; gives the packed file.
    Bytes pack(const Bytes& bytes, bool verbose = false)
    {
        // The packed file is read back whatever the pass returned. After a failed pass the bytes
        // may be those of an earlier row, so callers check passError before they trust the result.
        testing::writeFile(sourcePath, bytes);
        passError = compressFile(sourcePath, packedPath, verbose);
        return testing::readFile(packedPath);
    }

    Bytes unpack()
    {
        // Overwrites the failure code that pack left, so a test must check that one before it
        // calls this. It reads packedPath, and therefore needs a pack into that path first.
        passError = decompressFile(packedPath, unpackedPath, false);
        return testing::readFile(unpackedPath);
    }

    // The two saved variables are built before SetUp changes TEMP and TMP, and destroyed after
    // TearDown has run. The order of the members below matters as well: the paths are initialised
    // from dir, so dir must stay above them.
    SavedVariable savedTemp{"TEMP"};
    SavedVariable savedTmp{"TMP"};
    testing::ScratchDir dir;
    const std::string tempDir = dir.file("temp");
    const std::string sourcePath = dir.file("source");
    const std::string packedPath = dir.file("packed");
    const std::string unpackedPath = dir.file("unpacked");
    uint8_t passError = 0;  // the failure code of the last pass run
};

// One source with its packed form written out by hand. The expected bytes do not come from the
// codec, so a mistake shared by packing and unpacking still shows.
struct PackCase {
    const char* name;
    Bytes source;
    // Take a hundred 41, whose stream is 1B 63 41. The description has 27 absent values, a leaf
    // for 1B, 37 absent, a leaf for 41, 33 absent, a leaf for 63 and the end: 106 tokens, or 212
    // bits. The payload codes 0, 10 and 11 add 5 and the header 88, so totalBits is 305, stored as
    // 31 01 00 00, and the file takes 39 bytes.
    Bytes expected;
    std::size_t size;  // of the packed file
};

// Header: signature, originalSize and totalBits (little-endian). Then the
// tree description in 2-bit tokens (00/01 a step, 10 a leaf, 11 the end),
// the payload and the zero fill.
const std::vector<PackCase>& packCases()
{
    // A tree needs two leaves, so a source of one distinct value gets a dummy second one: 00, or
    // 01 when the source itself is 00. For 41 the description is 69 tokens, 138 bits; with 88
    // header bits and 1 payload bit that makes 227, or E3, and 29 bytes. The end token is left out
    // when value FF has a leaf, since all 256 values are then described. The refusal test uses the
    // first row as a valid packed file, so keep such a row in front.
    static const std::vector<PackCase> cases = {
        {"one byte 41: dummy value 00", hexBytes("41"),
         hexBytes("51 5A 46  01 00 00 00  E3 00 00 00") +
             packBits("01 10 " + absent(64) + "00 10  11  0"),
         29},
        {"one byte 00: dummy value 01", hexBytes("00"),
         hexBytes("51 5A 46  01 00 00 00  63 00 00 00") + packBits("01 10  00 10  11  1"), 13},
        {"41 42", hexBytes("41 42"),
         hexBytes("51 5A 46  02 00 00 00  E6 00 00 00") +
             packBits(absent(65) + "01 10  00 10  11  1 0"),
         29},
        {"a hundred 41: stream 1B 63 41", repeat(0x41, 100),
         hexBytes("51 5A 46  64 00 00 00  31 01 00 00") +
             packBits(absent(27) + "00 10 " + absent(37) + "01 01 10 " + absent(33) +
                      "01 00 10  11  0 10 11"),
         39},
        {"256 x 41: stream 1B FF 41, no end token", repeat(0x41, 256),
         hexBytes("51 5A 46  00 01 00 00  67 02 00 00") +
             packBits(absent(27) + "00 10 " + absent(37) + "01 01 10 " + absent(189) +
                      "01 00 10  0 10 11"),
         77},
        {"one byte FF: maxSym 255", hexBytes("FF"),
         hexBytes("51 5A 46  01 00 00 00  5D 02 00 00") +
             packBits("01 10 " + absent(254) + "00 10  0"),
         76},
        {"payload ends on a byte boundary", hexBytes("00 01 00 01 00 01"),
         hexBytes("51 5A 46  06 00 00 00  68 00 00 00") + packBits("01 10  00 10  11  10 10 10"),
         13},
    };
    return cases;
}

// The size is asserted before the bit count is compared with it, and the first code is checked
// before unpack replaces it. The bit count is widened to 64 bits so that adding 7 cannot overflow.
TEST_F(CompressTest, WritesTheExactPackedFile)
{
    for (const PackCase& c : packCases()) {
        SCOPED_TRACE(c.name);
        nextRow();
        const Bytes packed = pack(c.source);
        EXPECT_EQ(passError, 0);
        EXPECT_EQ(toHex(packed), toHex(c.expected));
        ASSERT_EQ(packed.size(), c.size);
        // The file is exactly as long as its bit count asks.
        EXPECT_EQ((int64_t{fieldAt(packed, 7)} + 7) / 8, static_cast<int64_t>(packed.size()));
        EXPECT_EQ(unpack(), c.source);
        EXPECT_EQ(passError, 0);
    }
}

TEST_F(CompressTest, BitCountOfAByteAlignedPayloadIsEightTimesTheSize)
{
    // The 88 header bits, 10 description bits and 6 payload bits come to 104, exactly 13 bytes.
    // Nothing is filled, so a writer that added a byte at the end of a full one would be caught
    // here.
    const Bytes packed = pack(hexBytes("00 01 00 01 00 01"));
    ASSERT_EQ(passError, 0);
    EXPECT_EQ(fieldAt(packed, 7), 8 * static_cast<int32_t>(packed.size()));
}

// The source is ten bytes, so plain; its run-length form is eleven and
// begins with the signature. The intermediate file must still be read as the
// bytes it holds.
TEST_F(CompressTest, IntermediateFileThatLooksPackedIsReadAsPlainData)
{
    const Bytes source = hexBytes("51 5A 46 01 02 03 04 05 06 1B");
    const Bytes packed = pack(source);
    ASSERT_EQ(passError, 0);
    ASSERT_GE(packed.size(), 11u);
    // The stored size must be the ten bytes of the source, not the eleven of the run-length form
    // that the Huffman pass reads.
    EXPECT_EQ(fieldAt(packed, 3), 10);
    EXPECT_EQ(unpack(), source);
    EXPECT_EQ(passError, 0);
}

// Builds named sources around the places where the formats change shape. The random ones use fixed
// seeds, so a failure can be repeated from its name.
std::vector<std::pair<std::string, Bytes>> roundTripSources()
{
    std::vector<std::pair<std::string, Bytes>> sources;
    // The count byte holds the run's length less one, as in 63 for a hundred and FF for 256.
    // Lengths around 256 and 512 therefore test a run that must be split, and the short ones test
    // where a run begins to pay. 1B is included because it is the escape byte itself.
    for (const uint8_t v : {uint8_t{0x00}, uint8_t{0x1B}, uint8_t{0x41}, uint8_t{0xFF}})
        for (const std::size_t n : {1, 2, 3, 4, 5, 255, 256, 257, 258, 259, 260, 511, 512, 513})
            sources.emplace_back("run of " + std::to_string(n) + " x " + std::to_string(v),
                                 repeat(v, n));
    Bytes all;
    for (int v = 0; v < 256; ++v)
        all.push_back(static_cast<uint8_t>(v));
    sources.emplace_back("all 256 values", all);
    Bytes allRuns;
    // Lengths go through 1 to 7 as v falls: 255 % 7 is 3, so value 255 comes four times.
    // Neighbouring runs differ in value, so none of them merge.
    for (int v = 255; v >= 0; --v)
        allRuns = allRuns + repeat(static_cast<uint8_t>(v), static_cast<std::size_t>(v % 7 + 1));
    sources.emplace_back("all 256 values in short runs", allRuns);
    // Sizes 10 and 11 lie on either side of the header's length, the others around 512 and 1024.
    // The size also serves as the seed.
    for (const std::size_t n : {10, 11, 511, 512, 513, 1023, 1024, 1025, 5000})
        sources.emplace_back("random " + std::to_string(n),
                             testing::randomBytes(n, static_cast<uint32_t>(n)));
    const std::string text =
        "The quick brown fox jumps over the lazy dog.\n    Indented line,   spaces.\n";
    Bytes textLike;
    while (textLike.size() < 3000)
        textLike.insert(textLike.end(), text.begin(), text.end());
    sources.emplace_back("text", textLike);
    Bytes escapes;
    const Bytes noise = testing::randomBytes(4000, 7);
    for (std::size_t i = 0; i < noise.size(); ++i) {
        const uint8_t r = noise[i];
        // About two bytes in five become 1B and as many FF, so escapes, full count bytes and short
        // runs of both meet in many orders. The rest stay between 200 and 255.
        escapes.push_back(r < 100 ? uint8_t{0x1B} : r < 200 ? uint8_t{0xFF} : r);
    }
    sources.emplace_back("heavy in 1B and FF", escapes);
    Bytes longRuns;
    // The remainder keeps each run between 1 and 700 bytes, so some need one count byte and others
    // several.
    for (std::size_t i = 0; i < 40; ++i)
        longRuns = longRuns + repeat(noise[i], 1 + (noise[i + 1] * 7u + i * 31u) % 700);
    sources.emplace_back("long runs", longRuns);
    sources.emplace_back("seventy thousand equal", repeat(0x1B, 70000));
    return sources;
}

// The expected bytes are not known here, so the header is checked against the source and the file
// size, and the payload by unpacking it. The least size is 12: the 11-byte header and at least one
// byte after it.
TEST_F(CompressTest, RoundTripsGeneratedSources)
{
    for (const auto& [name, source] : roundTripSources()) {
        SCOPED_TRACE(name);
        nextRow();
        const Bytes packed = pack(source);
        ASSERT_EQ(passError, 0);
        ASSERT_GE(packed.size(), 12u);
        EXPECT_EQ(toHex(Bytes(packed.begin(), packed.begin() + 3)), "51 5A 46");
        EXPECT_EQ(fieldAt(packed, 3), static_cast<int32_t>(source.size()));
        EXPECT_EQ((int64_t{fieldAt(packed, 7)} + 7) / 8, static_cast<int64_t>(packed.size()));
        EXPECT_EQ(unpack(), source);
        EXPECT_EQ(passError, 0);
    }
}

// A number as the screen shows it: right-aligned in 7 columns.
std::string column7(int64_t n)
{
    // The width is tested before the subtraction because both sides are unsigned: for eight digits
    // 7 - 8 would wrap to a huge count. Longer numbers are given unpadded; 1919 gets three spaces
    // in front.
    std::string s = std::to_string(n);
    return std::string(s.size() < 7 ? 7 - s.size() : 0, ' ') + s;
}

// The packed bytes and the screen of a packing, worked out a byte at a time
// with the codec's run-length encoder, code construction and bit writer:
// the run-length pass shows its count after every 1024 source bytes, the
// Huffman pass its count and the packed bytes so far after every 1024 bytes
// of the intermediate file.
struct Packing {
    Bytes packed;
    std::vector<std::string> lines;
    std::vector<std::string> pushes;
};

// Gives the reference that the buffered pass is compared with. The run-length stream is finished
// first, because its counts decide the code and the code decides the bit count in the header.
// Description and payload then go through one bit writer, so the payload starts at the bit where
// the description ends.
Packing packByteByByte(const Bytes& source, bool verbose)
{
    Packing p;
    codec::RunLengthEncoder encoder;
    Bytes stream;
    uint8_t out[codec::runLengthBound(1)];
    for (std::size_t i = 0; i < source.size(); ++i) {
        const std::size_t n = encoder.encode(&source[i], 1, out);
        stream.insert(stream.end(), out, out + n);
        if ((i + 1) % 1024 == 0)
            p.pushes.push_back(column7(static_cast<int64_t>(i + 1)));
    }
    // The encoder can still be holding a run when the source ends. The counts are read after this
    // so that they include the bytes released here.
    const std::size_t last = encoder.finish(out);
    stream.insert(stream.end(), out, out + last);
    uint64_t counts[256];
    encoder.counts(counts);
    codec::HuffmanCode code;
    EXPECT_TRUE(codec::buildCode(counts, code));
    const int64_t bits = codec::memberBits(counts, code);
    p.packed.resize(codec::HEADER_SIZE);
    codec::writeHeader(static_cast<int32_t>(source.size()), static_cast<int32_t>(bits),
                       p.packed.data());
    codec::BitWriter writer;
    std::vector<uint8_t> room(8192);
    std::size_t n = codec::writeDescription(code, writer, room.data());
    p.packed.insert(p.packed.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::size_t i = 0; i < stream.size(); ++i) {
        n = writer.encode(code, &stream[i], 1, room.data());
        p.packed.insert(p.packed.end(), room.begin(),
                        room.begin() + static_cast<std::ptrdiff_t>(n));
        // The size shown is that of the whole bytes written so far, header included; bits still
        // waiting in the writer are not in it. That is why the figure rounds down and the last
        // size, taken after the flush, rounds up.
        if ((i + 1) % 1024 == 0)
            p.pushes.push_back(column7(static_cast<int64_t>(i + 1)) + " -> " +
                               column7(static_cast<int64_t>(p.packed.size())));
    }
    n = writer.flush(room.data());
    p.packed.insert(p.packed.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(n));
    // The bit count covers the header too, so it must agree with the full length once the last
    // byte is filled.
    EXPECT_EQ(static_cast<int64_t>(p.packed.size()), (bits + 7) / 8);
    // The progress was collected in either mode; a quiet packing expects an empty screen, so it is
    // dropped and the lines are left empty.
    if (!verbose) {
        p.pushes.clear();
        return p;
    }
    const auto size = [](std::size_t v) { return column7(static_cast<int64_t>(v)); };
    p.lines = {"Starting RLE compression...",
               "Size before    : " + size(source.size()),
               "Size afterwards: " + size(stream.size()),
               "Starting Huffman compression...",
               "Size before    : " + size(stream.size()),
               "Size afterwards: " + size(p.packed.size())};
    return p;
}

// The pass, a stretch of a buffer at a time, gives the bytes and the screen
// of the codec's byte-at-a-time operations, verbose or not.
TEST_F(CompressTest, PacksAsTheByteAtATimeCodecPacks)
{
    // The random source of 70000 is added for this test to have a long stream that does not
    // shrink, next to the 70000 equal bytes that shrink to very little.
    auto sources = roundTripSources();
    sources.emplace_back("random 70000", testing::randomBytes(70000, 3));
    for (const auto& [name, source] : sources) {
        SCOPED_TRACE(name);
        for (const bool verbose : {false, true}) {
            SCOPED_TRACE(verbose ? "verbose" : "quiet");
            nextRow();
            const Packing expected = packByteByByte(source, verbose);
            platform::ConsoleRecord screen;
            platform::startRecording(screen);
            const Bytes packed = pack(source, verbose);
            platform::stopRecording();
            ASSERT_EQ(passError, 0);
            ASSERT_EQ(toHex(packed), toHex(expected.packed));
            EXPECT_EQ(screen.lines, expected.lines);
            EXPECT_EQ(screen.pushes, expected.pushes);
        }
    }
}

// Each row has a directory of its own, so its listing shows stray files beside the destination as
// well as in tempDir.
TEST_F(CompressTest, RefusalsLeaveTheDestinationAlone)
{
    struct Row {
        const char* name;
        std::optional<Bytes> source;  // nullopt: the source does not exist
        bool destinationFolderMissing;
        uint8_t error;
    };
    // Eleven bytes beginning with the signature are refused even when their size or bit count is
    // zero, so the refusal does not depend on the other fields. The ten-byte source of the test
    // above begins the same way and is packed.
    const Row rows[] = {
        {"empty source", Bytes{}, false, ERR_EMPTY_SOURCE},
        {"packed source", packCases()[0].expected, false, ERR_ALREADY_PACKED},
        {"packed source whose stored size is 0", hexBytes("51 5A 46 00 00 00 00 63 00 00 00 62 E0"),
         false, ERR_ALREADY_PACKED},
        {"packed source that is damaged", hexBytes("51 5A 46 00 00 00 00 00 00 00 00"), false,
         ERR_ALREADY_PACKED},
        {"missing source", std::nullopt, false, ERR_OPEN},
        {"destination in a missing folder", noRuns(100), true, ERR_OPEN},
    };
    const Bytes previous = hexBytes("70 72 65 76 69 6F 75 73");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing::ScratchDir here;
        nextRow();
        std::vector<std::string> names;
        if (row.source) {
            testing::writeFile(here.file("source"), *row.source);
            names.push_back("source");
        }
        std::string destination = here.file("missing/packed");
        if (!row.destinationFolderMissing) {
            destination = here.file("packed");
            testing::writeFile(destination, previous);
            names.push_back("packed");
        }
        passError = compressFile(here.file("source"), destination, false);
        EXPECT_EQ(passError, row.error);
        if (!row.destinationFolderMissing) {
            EXPECT_EQ(testing::readFile(destination), previous);
        }
        // The names were added source first, while the listing is compared in sorted order.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(testing::listDir(here.path()), names) << "a stray file was left";
        EXPECT_EQ(testing::listDir(tempDir), std::vector<std::string>{});
    }
}

// The intermediate file goes to TEMP, else TMP, else the current directory.
// A folder that does not exist in the place consulted makes the pass fail
// with 3; one that exists gets no file left in it.
TEST_F(CompressTest, IntermediateFileLocation)
{
    enum Place { UNSET, EMPTY, GOOD, GOOD_SLASH, GOOD_BACKSLASH, MISSING };
    struct Row {
        const char* name;
        Place temp;
        Place tmp;
        bool currentDirectoryGone;
        uint8_t error;
    };
    const Row rows[] = {
        {"TEMP", GOOD, UNSET, false, 0},
        {"TEMP ending in a slash", GOOD_SLASH, UNSET, false, 0},
        {"TEMP ending in a backslash", GOOD_BACKSLASH, UNSET, false, 0},
        {"TEMP wins over TMP", GOOD, MISSING, false, 0},
        {"TEMP missing, TMP not consulted", MISSING, GOOD, false, ERR_OPEN},
        {"TEMP unset: TMP", UNSET, GOOD, false, 0},
        {"TEMP empty: TMP", EMPTY, GOOD, false, 0},
        {"TEMP empty, TMP missing", EMPTY, MISSING, false, ERR_OPEN},
        {"neither: current directory", UNSET, EMPTY, false, 0},
        {"neither, current directory gone", EMPTY, UNSET, true, ERR_OPEN},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        nextRow();
        testing::ScratchDir here;
        const std::string good = here.file("good");
        const std::string cwd = here.file("cwd");
        mkdir(good.c_str(), 0700);
        mkdir(cwd.c_str(), 0700);
        auto setPlace = [&](const char* name, Place place) {
            switch (place) {
            case UNSET:
                unsetenv(name);
                break;
            case EMPTY:
                setenv(name, "", 1);
                break;
            case GOOD:
                setenv(name, good.c_str(), 1);
                break;
            case GOOD_SLASH:
                setenv(name, (good + "/").c_str(), 1);
                break;
            case GOOD_BACKSLASH:
                setenv(name, (good + "\\").c_str(), 1);
                break;
            case MISSING:
                setenv(name, here.file("missing").c_str(), 1);
                break;
            }
        };
        setPlace("TEMP", row.temp);
        setPlace("TMP", row.tmp);
        testing::writeFile(here.file("source"), noRuns(2000));
        {
            const testing::CurrentDir back(cwd);
            ASSERT_TRUE(back.ok());
            if (row.currentDirectoryGone) {
                ASSERT_EQ(rmdir(cwd.c_str()), 0);
            }
            passError = compressFile(here.file("source"), here.file("packed"), false);
        }
        EXPECT_EQ(passError, row.error);
        EXPECT_EQ(testing::fileExists(here.file("packed")), row.error == 0);
        EXPECT_EQ(testing::listDir(good), std::vector<std::string>{});
        if (!row.currentDirectoryGone) {
            EXPECT_EQ(testing::listDir(cwd), std::vector<std::string>{});
        }
        EXPECT_FALSE(testing::fileExists(here.file("missing")));
        if (row.error == 0) {
            passError = decompressFile(here.file("packed"), here.file("unpacked"), false);
            EXPECT_EQ(testing::readFile(here.file("unpacked")), noRuns(2000));
        }
        setenv("TEMP", tempDir.c_str(), 1);
        unsetenv("TMP");
    }
}

// Eight values of equal count code in 3 bits each; 'a'..'h' is 0x61..0x68, so
// the description is 97 absent values, 8 leaves of 4 tokens and the end
// token: 260 bits. With the header the destination holds 348 + 3n bits after
// n payload bytes.
int64_t packedBytesAfter(int64_t n)
{
    // The division rounds down, as the screen counts finished bytes: after 1024 payload bytes 3420
    // bits make 427 bytes and 4 bits are waiting.
    return (348 + 3 * n) / 8;
}

// The source has no runs, so the run-length pass leaves its size at 5000 and both passes report at
// the same counts. The final size rounds up: 15348 bits take 1919 bytes.
TEST_F(CompressTest, ScreenOfAVerbosePacking)
{
    platform::ConsoleRecord record;
    platform::startRecording(record);
    const Bytes packed = pack(noRuns(5000), true);
    platform::stopRecording();
    ASSERT_EQ(passError, 0);
    ASSERT_EQ(static_cast<int64_t>(packed.size()), (348 + 3 * 5000 + 7) / 8);
    EXPECT_EQ(record.lines, (std::vector<std::string>{
                                "Starting RLE compression...",
                                "Size before    :    5000",
                                "Size afterwards:    5000",
                                "Starting Huffman compression...",
                                "Size before    :    5000",
                                "Size afterwards:    1919",
                            }));
    std::vector<std::string> pushes = {"   1024", "   2048", "   3072", "   4096"};
    // The counts from 1024 to 4096 have four digits, so three spaces are enough to fill the
    // column. The run-length pass has finished before the first of these lines, so they follow the
    // four plain counts.
    for (int64_t n = 1024; n < 5000; n += 1024) {
        std::string right = std::to_string(packedBytesAfter(n));
        right.insert(0, 7 - right.size(), ' ');
        pushes.push_back("   " + std::to_string(n) + " -> " + right);
    }
    EXPECT_EQ(record.pushes, pushes);
    // A literal figure beside the computed ones, so that an error in packedBytesAfter cannot hide.
    EXPECT_EQ(pushes[4], "   1024 ->     427");
}

// One byte short of 1024 shows no progress at all, and exactly 1024 shows one count from each
// pass, even though nothing follows that byte.
TEST_F(CompressTest, ProgressFromTheFirst1024Bytes)
{
    struct Row {
        std::size_t size;
        std::vector<std::string> pushes;
    };
    const Row rows[] = {
        {1023, {}},
        {1024, {"   1024", "   1024 ->     427"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        nextRow();
        platform::ConsoleRecord record;
        platform::startRecording(record);
        pack(noRuns(row.size), true);
        platform::stopRecording();
        EXPECT_EQ(passError, 0);
        EXPECT_EQ(record.pushes, row.pushes);
        ASSERT_EQ(record.lines.size(), 6u);
        // Both sizes come to 428 bytes: 3417 and 3420 bits round up to the same byte. The three
        // digits are why five spaces stand in the expected line.
        const std::string afterwards = std::to_string((348 + 3 * row.size + 7) / 8);
        EXPECT_EQ(record.lines[5], "Size afterwards:     " + afterwards);
    }
}

TEST_F(CompressTest, QuietPackingWritesNothing)
{
    platform::ConsoleRecord record;
    platform::startRecording(record);
    pack(noRuns(5000), false);
    platform::stopRecording();
    EXPECT_EQ(passError, 0);
    EXPECT_TRUE(record.lines.empty());
    EXPECT_TRUE(record.pushes.empty());
}

// ---- Sources cut into several members ---------------------------------------------

// A packed file's members: the original size and the bit count each header
// stores, walked from member to member by the bit counts.
struct Member {
    int32_t stored;
    // Counts the header of its own member as well as its description and payload.
    int32_t bits;
};

// A member is filled to a whole byte before the next begins, so the bit count rounded up is the
// distance to the next header. The walk ends when less than a header is left.
std::vector<Member> membersOf(const Bytes& packed)
{
    std::vector<Member> members;
    for (std::size_t at = 0; at + codec::HEADER_SIZE <= packed.size();) {
        const Member m{fieldAt(packed, at + 3), fieldAt(packed, at + 7)};
        members.push_back(m);
        // A count of zero would keep the walk on the same header for good. The bad member is
        // already in the list, so a comparison with the expected sizes shows it.
        if (m.bits <= 0)
            break;
        at += static_cast<std::size_t>((int64_t{m.bits} + 7) / 8);
    }
    return members;
}

// The run-length stream's length for bytes, as the pass writes it.
std::size_t runLengthSize(const uint8_t* p, std::size_t n)
{
    // A new encoder for each call, since a run does not carry over from one member to the next.
    codec::RunLengthEncoder encoder;
    // The room for finish is added to the bound because its bytes go behind those of encode in the
    // same buffer.
    std::vector<uint8_t> out(codec::runLengthBound(n) + codec::RUN_LENGTH_FINISH_BOUND);
    std::size_t size = encoder.encode(p, n, out.data());
    size += encoder.finish(out.data() + size);
    return size;
}

// The expected bytes for the file pass come from packing the same source in memory under the same
// limits.
Bytes bufferPacking(const Bytes& source, const codec::MemberLimits& limits)
{
    codec::MallocBuffer out;
    codec::Failure failure = codec::Failure::None;
    EXPECT_TRUE(codec::pack(source.data(), source.size(), out, failure, limits));
    EXPECT_EQ(failure, codec::Failure::None);
    return Bytes(out.data(), out.data() + out.size());
}

struct CutCase {
    const char* name;
    Bytes source;
    // The longest stretch of source that a member may take, then the bits that it may cost.
    codec::MemberLimits limits;
    std::vector<int32_t> stored;  // the original size of each member
};

const std::vector<CutCase>& cutCases()
{
    // With the bit limit this high, the stretch limit alone decides where these rows are cut.
    const int64_t anyBits = MAX_TOTAL_BITS;
    // Halving rounds down and starts again from all that is left: 4100 goes to 2050 and 1025, the
    // remaining 3075 to 1537 and 768, then 2307 to 1153, and the last 1154 fit. In the last row a
    // single 41 already costs 227 bits against a limit of 100; one byte cannot be halved, so it is
    // written all the same.
    static const std::vector<CutCase> cases = {
        {"one member at the stretch limit", noRuns(1000), {1000, anyBits}, {1000}},
        {"cut exactly at the limit", noRuns(2000), {1000, anyBits}, {1000, 1000}},
        {"one byte over the limit", noRuns(1001), {1000, anyBits}, {1000, 1}},
        {"a run across the cut",
         noRuns(900) + repeat(0x41, 300) + noRuns(500),
         {1000, anyBits},
         {1000, 700}},
        {"escapes across the cut",
         noRuns(995) + repeat(0x1B, 10) + noRuns(7),
         {1000, anyBits},
         {1000, 12}},
        // Random bytes cost about 8 bits each, and their tree some thousands:
        // each member halves what is left until it is within 16000 bits.
        {"halved by the bit count",
         testing::randomBytes(4100, 5),
         {1 << 20, 16000},
         {1025, 768, 1153, 1154}},
        {"halved down to single bytes", hexBytes("41 42 43"), {1000, 100}, {1, 1, 1}},
    };
    return cases;
}

// A pipe cannot be read a second time, yet halving needs part of a stretch again, so the same cuts
// are required from both kinds of source.
TEST_F(CompressTest, CutsIntoMembersWhereTheBufferPackingCuts)
{
    for (const CutCase& c : cutCases()) {
        for (const bool fromPipe : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fromPipe ? ", from a pipe" : ", from a file"));
            nextRow();
            testing::writeFile(sourcePath, c.source);
            PackedSizes sizes;
            if (fromPipe) {
                // The pipe must live until the pass has returned, which the block ensures.
                const PipeSource pipe(c.source);
                passError = compressFile(pipe.name(), packedPath, false, &sizes, c.limits);
            } else {
                passError = compressFile(sourcePath, packedPath, false, &sizes, c.limits);
            }
            ASSERT_EQ(passError, 0);
            const Bytes packed = testing::readFile(packedPath);
            EXPECT_EQ(toHex(packed), toHex(bufferPacking(c.source, c.limits)));
            std::vector<int32_t> stored;
            for (const Member& m : membersOf(packed))
                stored.push_back(m.stored);
            EXPECT_EQ(stored, c.stored);
            EXPECT_EQ(sizes.original, static_cast<int64_t>(c.source.size()));
            EXPECT_EQ(sizes.packed, static_cast<int64_t>(packed.size()));
            EXPECT_EQ(unpack(), c.source);
            EXPECT_EQ(passError, 0);
        }
    }
}

// The screen of a run of several members: the lines of one member's packing
// with the sizes of the whole run, and one progress counter, the source
// bytes through the run-length pass, rising at each multiple of 1024 and
// never shown twice, though halving reads a stretch again.
TEST_F(CompressTest, ScreenOfAPackingIntoSeveralMembers)
{
    // The random part forces halving and the long run makes the stream much shorter than the
    // source, so the two sizes on the screen cannot be confused.
    const Bytes source = testing::randomBytes(2500, 9) + repeat(0x41, 2600);
    const codec::MemberLimits limits{2048, 16000};
    testing::writeFile(sourcePath, source);
    platform::ConsoleRecord record;
    platform::startRecording(record);
    passError = compressFile(sourcePath, packedPath, true, nullptr, limits);
    platform::stopRecording();
    ASSERT_EQ(passError, 0);
    const Bytes packed = testing::readFile(packedPath);
    ASSERT_EQ(toHex(packed), toHex(bufferPacking(source, limits)));
    const std::vector<Member> members = membersOf(packed);
    ASSERT_GT(members.size(), 2u);
    EXPECT_EQ(members[0].stored, 1024);  // 2048 random bytes pass 16000 bits
    std::size_t intermediate = 0;
    std::size_t at = 0;
    for (const Member& m : members) {
        // Members are encoded separately, so a run cut between two of them counts as two runs.
        // Encoding the whole source at once could give a smaller sum than the pass reports.
        intermediate += runLengthSize(source.data() + at, static_cast<std::size_t>(m.stored));
        at += static_cast<std::size_t>(m.stored);
    }
    ASSERT_EQ(at, source.size());
    const auto size = [](std::size_t v) { return column7(static_cast<int64_t>(v)); };
    EXPECT_EQ(record.lines, (std::vector<std::string>{
                                "Starting RLE compression...",
                                "Size before    : " + size(source.size()),
                                "Size afterwards: " + size(intermediate),
                                "Starting Huffman compression...",
                                "Size before    : " + size(intermediate),
                                "Size afterwards: " + size(packed.size()),
                            }));
    // The source has 5100 bytes, 20 short of a fifth multiple. The first stretch of 2048 is halved
    // to 1024, so bytes are read again after the counter has passed them, and the list would show
    // a repeat.
    EXPECT_EQ(record.pushes,
              (std::vector<std::string>{"   1024", "   2048", "   3072", "   4096"}));
}

// A failure while a later member is written, or while its stretch is read,
// leaves the old destination as it was and no scratch file.
TEST_F(CompressTest, FailureInALaterMemberLeavesTheDestination)
{
    // At 1000 bytes a member the source makes six, and random bytes hardly shrink, so the offsets
    // below are reached after earlier members have been completed.
    const Bytes source = testing::randomBytes(6000, 4);
    const codec::MemberLimits limits{1000, MAX_TOTAL_BITS};
    const Bytes old = {'o', 'l', 'd'};
    struct Row {
        const char* name;
        platform::FaultPlan plan;
        uint8_t code;
    };
    platform::FaultPlan write;
    write.pathEnd = "/packed";
    write.failWritesFrom = 4000;  // in the fourth member
    write.writeErrno = ENOSPC;
    platform::FaultPlan read;
    read.pathEnd = "/source";
    // Lies in the fifth stretch, bytes 4000 to 4999.
    read.failReadsFrom = 4500;
    read.readErrno = EIO;
    platform::FaultPlan shrink;
    shrink.pathEnd = "/source";
    // Both figures fall in the fourth stretch, bytes 3000 to 3999, so the source ends well before
    // the 6000 bytes it began with.
    shrink.shrinkAfter = 3500;
    shrink.shrinkTo = 3600;
    const Row rows[] = {
        {"a full disk", write, ERR_SHORT_WRITE},
        {"a failed read", read, ERR_OTHER},
        {"a source that shrinks", shrink, ERR_OTHER},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        nextRow();
        testing::writeFile(sourcePath, source);
        testing::writeFile(packedPath, old);
        // The plan is in force only around the pass, because the set-up and the checks touch the
        // same paths. It is handed over by address and must outlive the call, which the rows array
        // does.
        platform::injectFaults(&row.plan);
        passError = compressFile(sourcePath, packedPath, false, nullptr, limits);
        platform::injectFaults(nullptr);
        EXPECT_EQ(passError, row.code);
        EXPECT_EQ(testing::readFile(packedPath), old);
        // The whole directory is compared, so a scratch file placed next to the destination would
        // be found too.
        EXPECT_EQ(testing::listDir(dir.path()),
                  (std::vector<std::string>{"packed", "source", "temp"}));
        EXPECT_EQ(testing::listDir(tempDir), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace qzf
