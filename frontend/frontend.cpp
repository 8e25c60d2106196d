// frontend/frontend.cpp
// Checks the command line, expands and compares the two paths, runs one pass
// through the library and writes the closing report.

#include "frontend/frontend.h"

#include "platform/console.h"
#include "platform/system.h"
#include "qzf/qzf.h"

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
    return code != RESULT_OK ? code : RESULT_OTHER;
}

// The percentage line after a packing, from the stored original size and the
// packed file's size.
int reportCompression(const std::string& destination)
{
    Reader report;
    const int opened = report.open(destination);
    if (opened != RESULT_OK)
        return failure(opened);
    report.nextMember();
    const int64_t original = report.member().storedSize;
    const int64_t packedSize = report.fileSize();
    const int status = report.close();
    if (status != RESULT_OK || original <= 0)
        return failure(status);  // never a percentage of nothing
    const double percentage =
        static_cast<double>(packedSize) / static_cast<double>(original) * 100.0;
    platform::writeText("File compressed to ");
    platform::writeFixed(percentage, 5, 2);
    platform::writeLine("% of its original size.");
    return EXIT_OK;
}

}  // namespace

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
    if (source == destination) {
        platform::writeLine("***Sorry, source and destination files must be different!");
        return EXIT_USAGE;
    }
    if (mode == 'D') {
        platform::writeLine("Just a moment, I'll decompress file " + source + " to file " +
                            destination);
        if (const int status = unpackFile(source, destination, true); status != RESULT_OK)
            return failure(status);
        platform::writeLine("Done!");
        return EXIT_OK;
    }
    platform::writeLine("Just a moment, I'll compress file " + source + " to file " + destination);
    if (const int status = packFile(source, destination, true); status != RESULT_OK)
        return failure(status);
    platform::writeLine("Done!");
    return reportCompression(destination);
}

}  // namespace qzf
