// passes/decompress.cpp
// The decompression pass: every member of the source, decoded or copied as
// it is, written one byte at a time into the destination.

#include <memory>
#include <new>

#include "passes/passes.h"
#include "passes/progress.h"

namespace qzf {

namespace {

// The pass's failure state, its records and its batch, kept off the stack.
struct Work {
    RunContext run;
    PackedFile source{run};
    PackedFile destination{run};
    // Bytes move in batches; a batch ends right after a byte that calls for
    // the progress line, so the screen shows what byte-by-byte copying shows.
    uint8_t batch[16 * 1024];
};

void decompress(Work* work, std::string_view sourceName, std::string_view destinationName,
                bool verbose)
{
    const uint8_t& error = work->run.error;
    PackedFile& source = work->source;
    PackedFile& destination = work->destination;
    uint8_t* const batch = work->batch;
    if (verbose)
        platform::writeLine("Starting decompression...");
    assignPacked(source, sourceName);
    openRead(source);
    if (error != ERR_NONE) {
        abandonPacked(source);  // a member that proved damaged on loading
        return;
    }
    assignPacked(destination, destinationName);
    openWrite(destination);
    if (error != ERR_NONE) {
        closePacked(source);
        abandonPacked(source);
        return;
    }
    // Updates nobody can see are left out; what is written stays the same.
    const bool progress = verbose && platform::progressShown();
    while (!atFileEnd(source)) {
        while (!atMemberEnd(source)) {
            const std::size_t n = readBytes(source, batch, sizeof work->batch, progress);
            writeBytes(destination, batch, n);
            if (progress && n > 0 && progressDue(source.byteCount))
                showProgress(source.byteCount, destination.byteCount);
        }
        if (!atFileEnd(source))
            nextMember(source);
    }
    closePacked(source);
    closePacked(destination);
    // After a failure the records are let go: the destination stays as it was.
    abandonPacked(source);
    abandonPacked(destination);
    if (verbose)
        platform::clearToLineEnd();
}

}  // namespace

uint8_t decompressFile(std::string_view sourceName, std::string_view destinationName, bool verbose)
{
    const std::unique_ptr<Work> work(new (std::nothrow) Work);
    if (!work)
        return ERR_OTHER;
    decompress(work.get(), sourceName, destinationName, verbose);
    return work->run.error;
}

}  // namespace qzf
