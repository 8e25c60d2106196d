// passes/run_length.cpp
// The run-length pass: the source's runs of equal bytes, written in the
// escape grammar to the intermediate file.

#include "passes/passes.h"
#include "passes/progress.h"

namespace qzf {

void emitRun(PackedFile& destination, uint8_t value, int64_t count)
{
    for (int64_t pieces = count >> 8; pieces > 0; --pieces) {
        writeByte(destination, RUN_ESCAPE);
        writeByte(destination, RUN_LONG);
        writeByte(destination, value);
    }
    const auto rest = static_cast<uint8_t>(count & 0xFF);
    if (value == RUN_ESCAPE) {
        // An escape never stands for itself: 1B 00, 1B 01, then 1B (r - 1) 1B.
        if (rest == 0)
            return;
        writeByte(destination, RUN_ESCAPE);
        writeByte(destination, static_cast<uint8_t>(rest - 1));
        if (rest >= 3)
            writeByte(destination, RUN_ESCAPE);
        return;
    }
    if (rest <= 3) {  // up to three copies are cheaper as they are
        for (uint8_t i = 0; i < rest; ++i)
            writeByte(destination, value);
        return;
    }
    writeByte(destination, RUN_ESCAPE);
    writeByte(destination, static_cast<uint8_t>(rest - 1));
    writeByte(destination, value);
}

void runLengthPass(std::string_view sourceName, std::string_view destinationName,
                   PackedFile& source, PackedFile& destination, bool verbose)
{
    if (verbose)
        platform::writeLine("Starting RLE compression...");
    assignPacked(source, sourceName);
    openRead(source);
    if (lastError != ERR_NONE)
        return;
    if (verbose)
        writeSizeLine(SIZE_BEFORE, originalSize(source));
    if (originalSize(source) == 0) {
        closePacked(source);
        lastError = ERR_EMPTY_SOURCE;
        return;
    }
    assignPacked(destination, destinationName);
    openWrite(destination);
    if (lastError != ERR_NONE) {
        closePacked(source);
        return;
    }

    uint8_t current = 0;
    readSymbol(source, current);
    int64_t count = 1;
    while (!atFileEnd(source)) {
        uint8_t next = 0;
        readSymbol(source, next);
        if (next == current) {
            ++count;
        } else {
            emitRun(destination, current, count);
            current = next;
            count = 1;
        }
        if (verbose && progressDue(source.byteCount))
            showProgress(source.byteCount);
    }
    emitRun(destination, current, count);
    closePacked(source);
    closePacked(destination);

    // The size report reads the intermediate file back as the raw stream it is.
    assignPacked(destination, destinationName);
    openReadPlain(destination);
    if (verbose)
        writeSizeLine(SIZE_AFTERWARDS, originalSize(destination));
    closePacked(destination);
}

}  // namespace qzf
