// frontend/qzf_info.cpp
// qzf-info: lists the members of a packed file, or tests that it decodes,
// through the library's member-by-member reader. It never writes a file.
//
//   qzf-info [--porcelain] FILE    one line per member, then a summary
//   qzf-info --test FILE           decode everything, print nothing on success
//   qzf-info --version | --help
//
// Exit status: 0, or the library's failure code (3 the file cannot be
// opened, 6 a packed member is damaged, 4 or 255 other failures), 64 for a
// wrong command line.
//
// --porcelain output, fields separated by one tab, numbers in decimal, no
// heading and no alignment; this form stays as it is:
//   member <offset> <kind> <stored size> <bit count> <decoded bytes> <state>
//     offset         offset of the member's first byte in FILE
//     kind           "packed" or "plain"
//     stored size    packed: the original size in its header; plain: "-"
//     bit count      packed: the bit count in its header; plain: "-"
//     decoded bytes  the bytes the member decodes to (plain: its length;
//                    damaged: the bytes decoded before the damage)
//     state          "ok", or "damaged" for the damaged member (the last one
//                    listed: reading stops there)
//   total <members> <file size> <decoded bytes> <state>
//     members        the number of member lines
//     file size      the size of FILE in bytes
//     decoded bytes  the bytes the whole file unpacks to
//     state          "ok", "damaged", or "failed" (another failure)
// An empty file has no members: "total 0 0 0 ok" alone.

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "qzf/qzf.h"

namespace {

constexpr int EXIT_USAGE = 64;

const char* const USAGE = "Usage: qzf-info [--porcelain] FILE\n"
                          "       qzf-info --test FILE\n"
                          "       qzf-info --version\n";

const char* const HELP = "Lists the members of a qzf packed file, or tests that it decodes.\n"
                         "Writes no file.\n"
                         "\n"
                         "  --porcelain  the listing as tab-separated fields, for scripts\n"
                         "  --test       decode every member and print nothing; exit status 0,\n"
                         "               or 6 when a packed member is damaged\n"
                         "  --version    print the version and exit\n"
                         "  --help       print this help and exit\n"
                         "\n"
                         "Exit status: 0 success, 3 FILE cannot be opened, 6 damaged packed data,\n"
                         "64 a wrong command line, 4 or 255 other failures.\n";

// A name as shown: control characters become '?'.
std::string shown(const std::string& name)
{
    std::string out = name;
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127)
            c = '?';
    }
    return out;
}

const char* describeFailure(int code)
{
    switch (code) {
    case qzf::RESULT_OPEN_FAILED:
        return "cannot be opened";
    case qzf::RESULT_DAMAGED:
        return "a packed member is damaged";
    case qzf::RESULT_NOT_OPEN:
        return "the file was not open";
    default:
        return "reading failed";
    }
}

int fail(const std::string& name, int code)
{
    std::fprintf(stderr, "qzf-info: %s: %s\n", shown(name).c_str(), describeFailure(code));
    return code;
}

struct Listed {
    qzf::MemberInfo info;
    int64_t decoded = 0;
    bool damaged = false;
};

void printMember(const Listed& m, bool porcelain)
{
    const char* kind = m.info.packed ? "packed" : "plain";
    const char* state = m.damaged ? "damaged" : "ok";
    char size[24] = "-";
    char bits[24] = "-";
    if (m.info.packed) {
        std::snprintf(size, sizeof size, "%" PRId64, m.info.storedSize);
        std::snprintf(bits, sizeof bits, "%" PRId64, m.info.bitCount);
    }
    if (porcelain) {
        std::printf("member\t%" PRId64 "\t%s\t%s\t%s\t%" PRId64 "\t%s\n", m.info.offset, kind, size,
                    bits, m.decoded, state);
        return;
    }
    std::printf("%12" PRId64 "  %-6s  %12s  %12s  %12" PRId64 "%s\n", m.info.offset, kind, size,
                bits, m.decoded, m.damaged ? "  damaged" : "");
}

// Reads FILE member by member; lists the members unless quiet. Returns the
// exit status.
int inspect(const std::string& name, bool quiet, bool porcelain)
{
    qzf::Reader reader;
    if (const int opened = reader.open(name); opened != qzf::RESULT_OK)
        return fail(name, opened);
    if (!quiet && !porcelain)
        std::printf("%12s  %-6s  %12s  %12s  %12s\n", "offset", "kind", "stored size", "bit count",
                    "decoded");
    static uint8_t buffer[64 * 1024];
    int64_t members = 0;
    int64_t total = 0;
    while (reader.nextMember()) {
        Listed m;
        m.info = reader.member();
        while (const std::size_t n = reader.read(buffer, sizeof buffer))
            m.decoded += static_cast<int64_t>(n);
        m.damaged = reader.error() == qzf::RESULT_DAMAGED;
        ++members;
        total += m.decoded;
        if (!quiet)
            printMember(m, porcelain);
    }
    const int64_t fileSize = reader.fileSize();
    const int status = reader.close();
    if (!quiet) {
        const char* state = status == qzf::RESULT_OK        ? "ok"
                            : status == qzf::RESULT_DAMAGED ? "damaged"
                                                            : "failed";
        if (porcelain) {
            std::printf("total\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%s\n", members, fileSize,
                        total, state);
        } else {
            std::printf("%" PRId64 " member%s, %" PRId64 " byte%s, unpacking to %" PRId64
                        " byte%s%s\n",
                        members, members == 1 ? "" : "s", fileSize, fileSize == 1 ? "" : "s", total,
                        total == 1 ? "" : "s", status == qzf::RESULT_OK ? "" : " (incomplete)");
        }
    }
    std::fflush(stdout);
    if (status != qzf::RESULT_OK)
        return fail(name, status);
    return 0;
}

int usageError(const char* problem, const char* word)
{
    std::fprintf(stderr, "qzf-info: %s%s\n%s", problem, shown(word).c_str(), USAGE);
    return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv)
{
    bool test = false;
    bool porcelain = false;
    bool optionsEnd = false;
    const char* file = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (!optionsEnd && word[0] == '-' && word[1] != '\0') {
            if (std::strcmp(word, "--") == 0) {
                optionsEnd = true;
            } else if (std::strcmp(word, "--help") == 0) {
                std::printf("%s\n%s", USAGE, HELP);
                return 0;
            } else if (std::strcmp(word, "--version") == 0) {
                std::printf("qzf-info %s\n", qzf::version());
                return 0;
            } else if (std::strcmp(word, "--test") == 0) {
                test = true;
            } else if (std::strcmp(word, "--porcelain") == 0) {
                porcelain = true;
            } else {
                return usageError("unknown option ", word);
            }
            continue;
        }
        if (file != nullptr)
            return usageError("more than one FILE: ", word);
        file = word;
    }
    if (file == nullptr)
        return usageError("no FILE given", "");
    return inspect(file, test, porcelain);
}
