// frontend/frontend.cpp
// Checks the command line, expands and compares the two paths, runs one pass
// through the library and writes the closing report.

#include "frontend/frontend.h"

#include "lib/library.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/system.h"

namespace qzf {

namespace {

constexpr const char* FAILURE_LINE = "***Sorry, an error occured!";

char modeLetter(const std::string& word)
{
    const char c = word.empty() ? '\0' : word[0];
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The failure line; the exit status is the failure code (255 when a check
// failed without one).
int failure(int code)
{
    platform::writeLine(FAILURE_LINE);
    return code != library::RESULT_OK ? code : library::RESULT_OTHER;
}

// The percentage line after a packing, from the source's size and the packed
// file's size, as read back from a regular file (else as written). The
// reading leaves the access time the packing gave the file.
int reportCompression(const std::string& destination, const library::PackSizes& written)
{
    if (!platform::isRegularFile(destination)) {
        if (written.storedSize <= 0)
            return failure(library::RESULT_OTHER);
        writePercentage(written.packedSize, written.storedSize);
        return EXIT_OK;
    }
    library::Reader report;
    const int opened = report.openKeepingAccessTime(destination);
    if (opened != library::RESULT_OK)
        return failure(opened);
    report.nextMember();
    // The first member stores the source's size when it is the only one; a
    // source cut into several members has the whole size from the packing.
    const int64_t first = report.member().storedSize;
    const int64_t original = first > 0 && written.storedSize > first ? written.storedSize : first;
    const int64_t packedSize = report.fileSize();
    const int status = report.close();
    if (status != library::RESULT_OK || original <= 0)
        return failure(status);  // never a percentage of nothing
    writePercentage(packedSize, original);
    return EXIT_OK;
}

}  // namespace

void writePercentage(int64_t packedSize, int64_t originalSize)
{
    const double percentage =
        static_cast<double>(packedSize) / static_cast<double>(originalSize) * 100.0;
    platform::writeText("File compressed to ");
    platform::writeFixed(percentage, 5, 2);
    platform::writeLine("% of its original size.");
}

int runCommand(const std::vector<std::string>& words)
{
    const char mode = words.size() == 3 ? modeLetter(words[2]) : '\0';
    if (mode != 'C' && mode != 'K' && mode != 'D') {
        platform::writeLine("***Error! Syntax: " + platform::programPath() +
                            " oldFile newFile {c|d}");
        return EXIT_USAGE;
    }
    const std::string source = platform::expandPath(words[0]);
    const std::string destination = platform::expandPath(words[1]);
    // Equal names, or one file under two names (links followed).
    if (source == destination || platform::sameFile(source, destination)) {
        platform::writeLine("***Sorry, source and destination files must be different!");
        return EXIT_USAGE;
    }
    // Data written to standard output is kept free of the screen's lines.
    if (platform::isStandardOutput(destination))
        platform::screenToStandardError();
    if (mode == 'D') {
        platform::writeLine("Just a moment, I'll decompress file " + source + " to file " +
                            destination);
        if (const int status = library::unpackFile(source, destination, true);
            status != library::RESULT_OK)
            return failure(status);
        platform::writeLine("Done!");
        return EXIT_OK;
    }
    platform::writeLine("Just a moment, I'll compress file " + source + " to file " + destination);
    library::PackSizes written;
    if (const int status = library::packFile(source, destination, true, &written);
        status != library::RESULT_OK)
        return failure(status);
    platform::writeLine("Done!");
    return reportCompression(destination, written);
}

}  // namespace qzf
