// tests/consumer/main.cpp
// A client of the installed library: packs a file and unpacks it again,
// then reads two packed files and a plain tail stored one after another
// member by member, and checks every byte and member against what it wrote.
//
//   qzf_consumer WORK_DIR      prints "consumer ok <version>", exit 0

#include <qzf/qzf.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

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
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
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
    const Bytes second = sample(2);
    writeFile(dir + "/first", first);
    writeFile(dir + "/second", second);

    // Whole files.
    check(qzf::packFile(dir + "/first", dir + "/first.qzf") == qzf::RESULT_OK, "pack first");
    check(qzf::packFile(dir + "/second", dir + "/second.qzf") == qzf::RESULT_OK, "pack second");
    check(qzf::unpackFile(dir + "/first.qzf", dir + "/first.out") == qzf::RESULT_OK, "unpack");
    check(readFile(dir + "/first.out") == first, "round trip gives the bytes back");
    check(qzf::packFile(dir + "/missing", dir + "/x.qzf") == qzf::RESULT_OPEN_FAILED,
          "a missing source gives 3");
    check(qzf::unpackFile(dir + "/first", dir + "/first.copy") == qzf::RESULT_OK,
          "plain data unpacks to itself");
    check(readFile(dir + "/first.copy") == first, "plain copy");

    // Member by member: first.qzf, second.qzf, then plain bytes.
    const Bytes packedFirst = readFile(dir + "/first.qzf");
    const Bytes packedSecond = readFile(dir + "/second.qzf");
    const Bytes tail = {'e', 'n', 'd'};
    Bytes joined = packedFirst;
    joined.insert(joined.end(), packedSecond.begin(), packedSecond.end());
    joined.insert(joined.end(), tail.begin(), tail.end());
    writeFile(dir + "/joined", joined);

    qzf::Reader reader;
    check(reader.open(dir + "/joined") == qzf::RESULT_OK, "open joined");
    check(reader.fileSize() == static_cast<int64_t>(joined.size()), "file size");
    std::vector<qzf::MemberInfo> members;
    std::vector<Bytes> contents;
    uint8_t buffer[1000];
    while (reader.nextMember()) {
        members.push_back(reader.member());
        contents.emplace_back();
        while (const std::size_t n = reader.read(buffer, sizeof buffer))
            contents.back().insert(contents.back().end(), buffer, buffer + n);
    }
    check(reader.close() == qzf::RESULT_OK, "close joined");
    check(members.size() == 3, "three members");
    if (members.size() == 3) {
        check(members[0].offset == 0 && members[0].packed &&
                  members[0].storedSize == static_cast<int64_t>(first.size()),
              "first member");
        check(members[1].offset == static_cast<int64_t>(packedFirst.size()) && members[1].packed &&
                  members[1].storedSize == static_cast<int64_t>(second.size()),
              "second member");
        check(members[2].offset == static_cast<int64_t>(packedFirst.size() + packedSecond.size()) &&
                  !members[2].packed && members[2].storedSize == 3,
              "plain tail");
        check(contents[0] == first && contents[1] == second && contents[2] == tail,
              "member contents");
    }
    if (failures != 0)
        return 1;
    std::printf("consumer ok %s\n", qzf::version());
    return 0;
}
