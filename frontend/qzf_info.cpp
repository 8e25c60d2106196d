// frontend/qzf_info.cpp
// qzf-info: lists the members of packed files, tests that they decode, or
// writes what they unpack to, through the library's member-by-member reader
// (the C interface, by way of its C++ wrappers).
// It never writes a file.
//
//   qzf-info [--porcelain] FILE...    one line per member, then a summary
//   qzf-info --test FILE...           decode everything, print nothing on success
//   qzf-info --cat [FILE...]          the unpacked bytes on standard output
//   qzf-info --version | --help
//
// FILE "-" is standard input; --cat without a FILE reads it too. Every
// failure is one line "qzf-info: NAME: reason" on standard error.
//
// Listing and --test judge a file alike, and more strictly than unpacking,
// which decodes by the bit counts alone: a packed member that decodes to
// another size than its header stores is damaged, and a file with no packed
// member (plain from its first byte, or empty) is not a packed file. Plain
// data after the last packed member is allowed; --test notes it on standard
// error. --cat writes what unpacking writes and judges as unpacking does.
//
// Exit status: 0; 1 not a packed file; else the library's failure code (3 a
// file cannot be opened, 6 a packed member is damaged, 4 or 255 other
// failures; 5 or 4 when --cat cannot write standard output); 64 for a wrong
// command line. With several files: the highest status of them all, for
// --cat that of the first file that failed.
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
//     state          "ok", or "damaged": a member whose data breaks off or
//                    cannot be read (the last one listed: reading stops
//                    there), or one that decodes in full to another size
//                    than its stored size (reading goes on)
//   total <members> <file size> <decoded bytes> <state>
//     members        the number of member lines
//     file size      the size of FILE in bytes
//     decoded bytes  the bytes the whole file unpacks to
//     state          "ok", "damaged", or "failed" (another failure, not a
//                    packed file included)
// An empty file has no members: "total 0 0 0 failed" alone. With several files,
// each file's lines follow a line "file <name>" (the name as given, control
// characters as '?'); a file that cannot be opened has that line alone.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qzf/qzf.hpp"

namespace {

// Status 1 is the library's code for an empty source, which qzf-info never
// gives: it packs nothing.
constexpr int EXIT_NOT_PACKED = 1;

const char* const NOT_PACKED = "not a packed file";

const char* const USAGE = "Usage: qzf-info [--porcelain] FILE...\n"
                          "       qzf-info --test FILE...\n"
                          "       qzf-info --cat [FILE...]\n"
                          "       qzf-info --version\n";

const char* const HELP =
    "Lists the members of qzf packed files, tests that they decode, or writes\n"
    "what they unpack to on standard output. Writes no file. FILE - is standard\n"
    "input.\n"
    "\n"
    "  --porcelain  the listing as tab-separated fields, for scripts\n"
    "  --test       decode every member and print nothing; exit status 0,\n"
    "               1 when FILE holds no packed member, 6 when a packed\n"
    "               member is damaged or decodes to another size than its\n"
    "               header stores (plain data after the last packed member\n"
    "               is allowed, and noted on standard error)\n"
    "  --cat        write the unpacked bytes of each FILE (standard input\n"
    "               when none is given) to standard output\n"
    "  --version    print the version and exit\n"
    "  --help       print this help and exit\n"
    "\n"
    "Exit status: 0 success, 1 not a packed file, 3 a FILE cannot be opened,\n"
    "6 damaged packed data, 5 or 4 standard output cannot be written, 64 a wrong\n"
    "command line, 4 or 255 other failures; with several files the highest\n"
    "(--cat: the first failure).\n";

// The name that stands for standard input, and how messages show it.
const char* const STDIN_NAME = "-";
const char* const STDIN_SHOWN = "(stdin)";
const char* const STDIN_PATH = "/dev/stdin";

enum class Mode { List, Porcelain, Test, Cat };

// A name as shown: control characters become '?'; in messages (not in
// porcelain output) "-" shows as standard input.
std::string shown(const std::string& name, bool inMessage = true)
{
    if (name == STDIN_NAME && inMessage)
        return STDIN_SHOWN;
    std::string out = name;
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127)
            c = '?';
    }
    return out;
}

// The reason a file could not be opened for reading, from the system: for
// standard input whether descriptor 0 is open, else the errno the library's
// open left (EISDIR for a folder), else what looking at the name here tells.
std::string openFailure(const std::string& name, int errnoOfOpen)
{
    struct stat st {};
    if (name == STDIN_NAME && ::fstat(0, &st) != 0)
        return std::strerror(errno);
    if (errnoOfOpen != 0)
        return std::strerror(errnoOfOpen);
    if (name != STDIN_NAME && ::stat(name.c_str(), &st) != 0)
        return std::strerror(errno);
    return qzf::errorString(QZF_OPEN_FAILED);
}

int fail(const std::string& name, int code, const std::string& reason)
{
    std::fflush(stdout);
    std::fprintf(stderr, "qzf-info: %s: %s\n", shown(name).c_str(), reason.c_str());
    return code;
}

int fail(const std::string& name, int code)
{
    return fail(name, code, qzf::errorString(code));
}

// A remark on FILE that is no failure.
void note(const std::string& name, const std::string& remark)
{
    std::fflush(stdout);
    std::fprintf(stderr, "qzf-info: %s: note: %s\n", shown(name).c_str(), remark.c_str());
}

std::string bytesInWords(int64_t n)
{
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

// Opens FILE ("-": standard input) for reading; on failure says why and
// returns the failure code.
int openReader(qzf::Reader& reader, const std::string& name)
{
    errno = 0;
    const int opened = reader.open(name == STDIN_NAME ? STDIN_PATH : name.c_str());
    const int errnoOfOpen = errno;
    if (opened == QZF_OK)
        return QZF_OK;
    if (opened == QZF_OPEN_FAILED)
        return fail(name, opened, openFailure(name, errnoOfOpen));
    return fail(name, opened);
}

struct Listed {
    qzf::Member info{};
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
        std::snprintf(size, sizeof size, "%" PRId64, m.info.stored_size);
        std::snprintf(bits, sizeof bits, "%" PRId64, m.info.bit_count);
    }
    if (porcelain) {
        std::printf("member\t%" PRId64 "\t%s\t%s\t%s\t%" PRId64 "\t%s\n", m.info.offset, kind, size,
                    bits, m.decoded, state);
        return;
    }
    std::printf("%12" PRId64 "  %-6s  %12s  %12s  %12" PRId64 "%s\n", m.info.offset, kind, size,
                bits, m.decoded, m.damaged ? "  damaged" : "");
}

uint8_t buffer[64 * 1024];

// What reading a file member by member found, besides the reader's failure.
struct Findings {
    int64_t members = 0;      // members reached
    int64_t packed = 0;       // packed members among them
    int64_t decoded = 0;      // the bytes they decoded to
    int64_t plainAfter = -1;  // the length of plain data after a packed member, or -1
    std::string sizeDiffers;  // the first member that decodes to another size than
                              // its header stores, in words; empty when none does
};

// Reads FILE member by member; lists the members unless quiet. Returns the
// exit status.
int inspect(const std::string& name, bool quiet, bool porcelain)
{
    qzf::Reader reader;
    if (const int opened = openReader(reader, name); opened != QZF_OK)
        return opened;
    if (!quiet && !porcelain)
        std::printf("%12s  %-6s  %12s  %12s  %12s\n", "offset", "kind", "stored size", "bit count",
                    "decoded");
    Findings found;
    Listed m;
    while (reader.nextMember(m.info)) {
        if (quiet && !m.info.packed && found.packed == 0)
            break;  // plain from the first byte: not a packed file, nothing to decode
        m.decoded = 0;
        while (const std::size_t n = reader.read(buffer, sizeof buffer))
            m.decoded += static_cast<int64_t>(n);
        const bool broken = reader.error() == QZF_DAMAGED;
        // Unpacking ends a member by its bit count alone; a member that
        // decodes in full to another size than its header stores is taken
        // as damaged here all the same.
        const bool sizeDiffers = m.info.packed && !broken && m.decoded != m.info.stored_size;
        m.damaged = broken || sizeDiffers;
        if (sizeDiffers && found.sizeDiffers.empty())
            found.sizeDiffers = "the member at offset " + std::to_string(m.info.offset) +
                                " decodes to " + bytesInWords(m.decoded) + ", its header stores " +
                                std::to_string(m.info.stored_size);
        if (m.info.packed)
            ++found.packed;
        else if (found.packed > 0)
            found.plainAfter = m.decoded;
        ++found.members;
        found.decoded += m.decoded;
        if (!quiet)
            printMember(m, porcelain);
    }
    const int64_t fileSize = reader.fileSize();
    const int readStatus = reader.close();
    int status = std::max<int>(readStatus, found.sizeDiffers.empty() ? QZF_OK : QZF_DAMAGED);
    if (status == QZF_OK && found.packed == 0)
        status = EXIT_NOT_PACKED;
    if (!quiet) {
        const char* state = status == QZF_OK ? "ok" : status == QZF_DAMAGED ? "damaged" : "failed";
        const char* remark = readStatus != QZF_OK        ? " (incomplete)"
                             : status == QZF_DAMAGED     ? " (damaged)"
                             : status == EXIT_NOT_PACKED ? " (not a packed file)"
                                                         : "";
        if (porcelain) {
            std::printf("total\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%s\n", found.members,
                        fileSize, found.decoded, state);
        } else {
            std::printf(
                "%" PRId64 " member%s, %" PRId64 " byte%s, unpacking to %" PRId64 " byte%s%s\n",
                found.members, found.members == 1 ? "" : "s", fileSize, fileSize == 1 ? "" : "s",
                found.decoded, found.decoded == 1 ? "" : "s", remark);
        }
    }
    std::fflush(stdout);
    if (quiet && found.plainAfter >= 0)
        note(name, bytesInWords(found.plainAfter) + " of plain data after the last packed member");
    if (!found.sizeDiffers.empty())
        fail(name, QZF_DAMAGED,
             std::string(qzf::errorString(QZF_DAMAGED)) + ": " + found.sizeDiffers);
    if (readStatus != QZF_OK)
        fail(name, readStatus);
    if (status == EXIT_NOT_PACKED)
        fail(name, status, NOT_PACKED);
    return status;
}

// Writes all of data to standard output. False, with errno set, when a
// write fails.
bool writeOut(const uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(1, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes the unpacked bytes of FILE to standard output: every member, up to
// damage (the bytes decoded before it included). Returns the file's status;
// outputFailed is set when standard output could not be written (then the
// status is 4 for a closed descriptor, else 5).
int cat(const std::string& name, bool& outputFailed)
{
    qzf::Reader reader;
    if (const int opened = openReader(reader, name); opened != QZF_OK)
        return opened;
    qzf::Member member;
    while (reader.nextMember(member)) {
        while (const std::size_t n = reader.read(buffer, sizeof buffer)) {
            if (!writeOut(buffer, n)) {
                const int err = errno;
                outputFailed = true;
                reader.close();
                std::fprintf(stderr, "qzf-info: standard output: %s\n", std::strerror(err));
                return err == EBADF ? QZF_NOT_OPEN : QZF_SHORT_WRITE;
            }
        }
    }
    if (const int status = reader.close(); status != QZF_OK)
        return fail(name, status);
    return 0;
}

int usageError(const char* problem, const char* word)
{
    std::fprintf(stderr, "qzf-info: %s%s\n%s", problem, shown(word).c_str(), USAGE);
    return QZF_USAGE;
}

}  // namespace

int main(int argc, char** argv)
{
    bool test = false;
    bool porcelain = false;
    bool catMode = false;
    bool optionsEnd = false;
    std::vector<std::string> files;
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
            } else if (std::strcmp(word, "--cat") == 0) {
                catMode = true;
            } else {
                return usageError("unknown option ", word);
            }
            continue;
        }
        files.emplace_back(word);
    }
    if (catMode && (test || porcelain))
        return usageError("--cat goes with no other option", "");
    const Mode mode = catMode     ? Mode::Cat
                      : test      ? Mode::Test
                      : porcelain ? Mode::Porcelain
                                  : Mode::List;
    if (files.empty()) {
        if (mode != Mode::Cat)
            return usageError("no FILE given", "");
        files.emplace_back(STDIN_NAME);
    }
    if (std::count(files.begin(), files.end(), STDIN_NAME) > 1)
        return usageError("standard input named more than once", "");

    int worst = 0;
    bool outputFailed = false;
    for (std::size_t i = 0; i < files.size() && !outputFailed; ++i) {
        const std::string& name = files[i];
        if (mode == Mode::Cat) {
            const int status = cat(name, outputFailed);
            if (worst == 0)
                worst = status;
            continue;
        }
        if (files.size() > 1 && mode == Mode::Porcelain)
            std::printf("file\t%s\n", shown(name, false).c_str());
        else if (files.size() > 1 && mode == Mode::List)
            std::printf("%s%s:\n", i == 0 ? "" : "\n", shown(name).c_str());
        worst = std::max(worst, inspect(name, mode == Mode::Test, mode == Mode::Porcelain));
    }
    return worst;
}
