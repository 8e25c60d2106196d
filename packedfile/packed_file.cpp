// packedfile/packed_file.cpp
// The PackedFile record: open, close, block writes and refills of the buffer.
// Header detection and packed-mode reading are in packed_decode.cpp.

#include "packedfile/packed_file.h"

#include "packedfile/packed_input.h"
#include "platform/replace.h"

namespace qzf {

uint8_t failureCode(int status, IoStep step, bool shortCount, bool refused)
{
    if (status == platform::STATUS_OK)
        return step == IoStep::Transfer && shortCount ? ERR_SHORT_WRITE : ERR_NONE;
    switch (step) {
    case IoStep::OpenRead:
        return ERR_OPEN;
    case IoStep::Create:
        return status == platform::STATUS_FILE_NOT_FOUND ? ERR_OPEN : ERR_OTHER;
    case IoStep::Transfer:
        break;
    }
    if (status == platform::STATUS_FILE_NOT_OPEN)
        return ERR_NOT_OPEN;
    if (shortCount || refused || platform::statusMeansDiskFull(status))
        return ERR_SHORT_WRITE;
    return ERR_OTHER;
}

bool takeStatus(RunContext& run, IoStep step, bool shortCount, bool refused)
{
    const uint8_t code = failureCode(run.io.take(), step, shortCount, refused);
    if (code == ERR_NONE)
        return true;
    run.error = code;
    return false;
}

bool checkClose(RunContext& run)
{
    return takeStatus(run, IoStep::Transfer);
}

bool checkWriterWrite(const PackedFile& f, std::size_t written, std::size_t asked)
{
    return takeStatus(*f.run, IoStep::Transfer, written < asked, f.handle.failedAt >= 0);
}

bool checkWriterClose(const PackedFile& f)
{
    return takeStatus(*f.run, IoStep::Transfer, false, f.handle.failedAt >= 0);
}

namespace {

void openReader(PackedFile& f, bool plainOnly)
{
    platform::openFileRead(f.handle);
    if (!takeStatus(*f.run, IoStep::OpenRead))
        return;
    f.mode = MODE_READ;
    f.plainOnly = plainOnly;
    f.physicalSize = platform::fileSize(f.handle);
    loadHeader(f);
}

}  // namespace

void assignPacked(PackedFile& f, std::string_view name)
{
    platform::assignFile(f.handle, name);
}

void openRead(PackedFile& f)
{
    openReader(f, false);
}

void openReadPlain(PackedFile& f)
{
    openReader(f, true);
}

void openWrite(PackedFile& f)
{
    platform::createFile(f.handle);
    if (!takeStatus(*f.run, IoStep::Create))
        return;
    f.mode = MODE_WRITE;
    f.isPacked = false;
    f.plainOnly = false;
    f.damaged = false;
    f.originalSize = 0;
    f.totalBits = 0;
    f.bitPos = 0;
    f.byteCount = 0;
    f.physicalSize = 0;
    f.bufferIndex = 0;
    f.bitsLeft = 8;
}

bool writeFullBlock(PackedFile& f)
{
    std::size_t written = 0;
    platform::writeBlock(f.handle, f.buffer, BLOCK_SIZE, &written);
    f.bufferIndex = 0;
    return checkWriterWrite(f, written, BLOCK_SIZE);
}

void syncPhysicalSize(PackedFile& f)
{
    const int64_t size = platform::fileSize(f.handle);
    if (size == f.physicalSize || f.handle.state != platform::FileState::Reading)
        return;
    if (f.physicalSize != platform::UNKNOWN_SIZE)
        f.run->error = ERR_OTHER;  // it shrank while read: what it held is gone
    if (!f.isPacked)
        f.originalSize -= f.physicalSize - size;  // a plain member runs to the end
    f.physicalSize = size;
}

void learnEnd(PackedFile& f, int64_t end)
{
    if (f.physicalSize == platform::UNKNOWN_SIZE) {
        platform::readAheadTo(f.handle, end);
        syncPhysicalSize(f);
    }
}

void refillBuffer(PackedFile& f)
{
    const bool atEnd = platform::atEndOfFile(f.handle);
    if (!atEnd) {
        f.bufferFill = static_cast<uint16_t>(platform::readBlock(f.handle, f.buffer, BLOCK_SIZE));
        f.bufferIndex = 0;
    }
    // A stream tells its size at its end; a file that shrank, where it ends.
    syncPhysicalSize(f);
    // At the end nothing is read: bufferIndex stays at BLOCK_SIZE, so the
    // offset equals the size.
}

bool flushWriter(PackedFile& f)
{
    if (f.mode == MODE_READ)
        return true;
    if (f.bitsLeft != 8) {
        writeBits(f, 0, f.bitsLeft);
        ++f.byteCount;
    }
    const std::size_t asked = f.bufferIndex;
    std::size_t written = 0;
    platform::writeBlock(f.handle, f.buffer, asked, &written);
    platform::flushFile(f.handle);  // the last block: a refusal shows now
    f.bitsLeft = 8;
    if (checkWriterWrite(f, written, asked))
        return true;
    f.bufferIndex = 0;
    return false;
}

void closePacked(PackedFile& f)
{
    if (f.handle.state == platform::FileState::Closed)
        return;  // never opened, or already closed: nothing to flush or dispose
    if (f.mode == MODE_WRITE)
        flushWriter(f);
    if (f.run->error != ERR_NONE)
        return;
    platform::closeFile(f.handle);
    if (!checkWriterClose(f))  // a reader has no refused bytes: as checkClose
        return;
    f.packed.reset();
}

void abandonPacked(PackedFile& f)
{
    if (f.handle.state != platform::FileState::Closed) {
        platform::discardFile(f.handle);
        f.run->io.take();
    }
    f.packed.reset();
}

}  // namespace qzf
