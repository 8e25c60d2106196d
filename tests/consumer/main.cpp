// tests/consumer/main.cpp
// A C++ client of the installed library, through the wrappers of
// qzf/qzf.hpp: packs a buffer and a file and unpacks them again, decodes the
// packed bytes in pieces, then reads two packed files and a plain tail
// stored one after another member by member, and checks every byte and
// member against what it wrote.
//
//   qzf_consumer WORK_DIR      prints "consumer ok <version>", exit 0

#include <qzf/qzf.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Failures are counted rather than ending the run, so later checks still report; main returns 1 if
// any were counted.
int failures = 0;

void check(bool ok, const std::string& what)
{
    if (!ok) {
        std::fprintf(stderr, "consumer: FAILED: %s\n", what.c_str());
        ++failures;
    }
}

void writeFile(const std::string& path, const Bytes& bytes)
{
    // Errors are not reported here. A file that could not be written shows up in the later checks
    // that read or pack it. The stream's destructor flushes and closes the file before the
    // function returns.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // istreambuf_iterator hands over the raw bytes, whereas istream_iterator would skip
    // whitespace. A file that cannot be opened gives an empty result.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Text, runs (escape bytes among them) and a stretch of every byte value.
Bytes sample(unsigned seed)
{
    Bytes data;
    const std::string text = "qzf consumer round trip\n";
    for (int i = 0; i < 40; ++i)
        data.insert(data.end(), text.begin(), text.end());
    data.insert(data.end(), 900, 0x1B);
    data.insert(data.end(), 300, 0x00);
    unsigned x = seed;
    for (int i = 0; i < 3000; ++i) {
        // The multiplication wraps as unsigned arithmetic does, so equal seeds give equal bytes.
        // The whole sample is 40 * 24 + 900 + 300 + 3000 = 5160 bytes.
        x = x * 1103515245u + 12345u;
        data.push_back(static_cast<uint8_t>(x >> 16));
    }
    return data;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: qzf_consumer WORK_DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const Bytes first = sample(1);
    // A different seed changes only the last 3000 bytes, which is enough for the content checks to
    // notice if the two members were swapped.
    const Bytes second = sample(2);
    writeFile(dir + "/first", first);
    writeFile(dir + "/second", second);

    // Buffers and the decoder.
    qzf::Buffer packed;
    check(qzf::pack(first.data(), first.size(), packed) == QZF_OK, "pack buffer");
    qzf::Buffer unpacked;
    check(qzf::unpack(packed.data(), packed.size(), unpacked) == QZF_OK, "unpack buffer");
    check(Bytes(unpacked.begin(), unpacked.end()) == first, "buffer round trip");
    qzf::Buffer refused;
    check(qzf::pack(packed.data(), packed.size(), refused) == QZF_ALREADY_PACKED && refused.empty(),
          "packed data is refused with 2");
    qzf::Decoder decoder;
    check(static_cast<bool>(decoder), "decoder");
    Bytes decoded;
    uint8_t piece[11];
    for (std::size_t taken = 0;;) {
        // The template argument is spelled out because 13 is an int and the other operand a
        // size_t, so std::min could not deduce one type. The input step of 13 and the output piece
        // of 11 force many partial calls.
        const std::size_t give = std::min<std::size_t>(packed.size() - taken, 13);
        const bool last = taken + give == packed.size();
        std::size_t used = 0;
        std::size_t produced = 0;
        const int status =
            decoder.update(packed.data() + taken, give, used, piece, sizeof piece, produced, last);
        // Advance by what was used, not by what was offered: if 6 of 13 bytes were used, the next
        // call starts at the seventh. The rest is offered again.
        taken += used;
        decoded.insert(decoded.end(), piece, piece + produced);
        // Running out of input is not the end, since output may still be waiting. The loop goes on
        // with last set, even with nothing left to give, until a call produces no bytes.
        if (status != QZF_OK || (last && produced == 0))
            break;
    }
    check(decoded == first, "decoder");

    // Whole files.
    check(qzf::packFile((dir + "/first").c_str(), (dir + "/first.qzf").c_str()) == QZF_OK,
          "pack first");
    check(qzf::packFile((dir + "/second").c_str(), (dir + "/second.qzf").c_str()) == QZF_OK,
          "pack second");
    check(qzf::unpackFile((dir + "/first.qzf").c_str(), (dir + "/first.out").c_str()) == QZF_OK,
          "unpack");
    check(readFile(dir + "/first.out") == first, "round trip gives the bytes back");
    check(readFile(dir + "/first.qzf") == Bytes(packed.begin(), packed.end()),
          "the packed file holds the packed buffer's bytes");
    check(qzf::packFile((dir + "/missing").c_str(), (dir + "/x.qzf").c_str()) == QZF_OPEN_FAILED,
          "a missing source gives 3");

    // Member by member: first.qzf, second.qzf, then plain bytes.
    const Bytes packedFirst = readFile(dir + "/first.qzf");
    const Bytes packedSecond = readFile(dir + "/second.qzf");
    const Bytes tail = {'e', 'n', 'd'};
    // A copy is extended, so packedFirst keeps its own length, which the offset checks below use.
    Bytes joined = packedFirst;
    joined.insert(joined.end(), packedSecond.begin(), packedSecond.end());
    joined.insert(joined.end(), tail.begin(), tail.end());
    writeFile(dir + "/joined", joined);

    qzf::Reader reader;
    check(reader.open((dir + "/joined").c_str()) == QZF_OK, "open joined");
    std::vector<qzf::Member> members;
    std::vector<Bytes> contents;
    uint8_t buffer[1000];
    qzf::Member member{};
    while (reader.nextMember(member)) {
        members.push_back(member);
        // The empty entry is added before reading, so contents[i] belongs to members[i] even for a
        // member without bytes.
        contents.emplace_back();
        // n is declared in the condition, and 0 ends the member. A read gives at most 1000 bytes,
        // so a 5160-byte sample takes at least six.
        while (const std::size_t n = reader.read(buffer, sizeof buffer))
            contents.back().insert(contents.back().end(), buffer, buffer + n);
    }
    check(reader.fileSize() == static_cast<int64_t>(joined.size()), "file size");
    check(reader.close() == QZF_OK, "close joined");
    check(members.size() == 3, "three members");
    // Guards the indexing below; a wrong count has already been reported by the check above.
    // contents grows together with members, so the one test covers both.
    if (members.size() == 3) {
        // For a packed member stored_size is compared with the original length, 5160 here, not
        // with the space it takes in the file. That space shows in the offset of the member after
        // it.
        check(members[0].offset == 0 && members[0].packed &&
                  members[0].stored_size == static_cast<int64_t>(first.size()),
              "first member");
        check(members[1].offset == static_cast<int64_t>(packedFirst.size()) && members[1].packed &&
                  members[1].stored_size == static_cast<int64_t>(second.size()),
              "second member");
        // The tail starts where both packed files end, and its 3 bytes must be reported as not
        // packed and passed through unchanged.
        check(members[2].offset == static_cast<int64_t>(packedFirst.size() + packedSecond.size()) &&
                  !members[2].packed && members[2].stored_size == 3,
              "plain tail");
        check(contents[0] == first && contents[1] == second && contents[2] == tail,
              "member contents");
    }
    if (failures != 0)
        return 1;
    std::printf("consumer ok %s\n", qzf::version());
    return 0;
}
