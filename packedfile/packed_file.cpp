// packedfile/packed_file.cpp
// The PackedFile record: open, close, block writes and refills of the buffer.
// Header detection and packed-mode reading are in packed_decode.cpp.

#include "packedfile/packed_file.h"

#include "packedfile/packed_input.h"

namespace qzf {

uint8_t lastError = ERR_NONE;

bool checkWrite(std::size_t written, std::size_t asked)
{
    const int status = platform::takeIoStatus();
    if (status == platform::STATUS_FILE_NOT_OPEN) {
        lastError = ERR_NOT_OPEN;
        return false;
    }
    if (written < asked || platform::statusMeansDiskFull(status)) {
        lastError = ERR_SHORT_WRITE;
        return false;
    }
    if (status != platform::STATUS_OK) {
        lastError = ERR_OTHER;
        return false;
    }
    return true;
}

bool checkClose()
{
    const int status = platform::takeIoStatus();
    if (status == platform::STATUS_FILE_NOT_OPEN) {
        lastError = ERR_NOT_OPEN;
        return false;
    }
    if (platform::statusMeansDiskFull(status)) {  // the last bytes found no room
        lastError = ERR_SHORT_WRITE;
        return false;
    }
    if (status != platform::STATUS_OK) {
        lastError = ERR_OTHER;
        return false;
    }
    return true;
}

namespace {

bool refusalIsShortWrite(const PackedFile& f, bool ok)
{
    if (!ok && lastError == ERR_OTHER && f.handle.failedAt >= 0)
        lastError = ERR_SHORT_WRITE;
    return ok;
}

}  // namespace

bool checkWriterWrite(const PackedFile& f, std::size_t written, std::size_t asked)
{
    return refusalIsShortWrite(f, checkWrite(written, asked));
}

bool checkWriterClose(const PackedFile& f)
{
    return refusalIsShortWrite(f, checkClose());
}

namespace {

void openReader(PackedFile& f, bool plainOnly)
{
    platform::openFileRead(f.handle);
    if (platform::takeIoStatus() != platform::STATUS_OK) {
        lastError = ERR_OPEN;
        return;
    }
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
    const int status = platform::takeIoStatus();
    if (status == platform::STATUS_FILE_NOT_FOUND) {
        lastError = ERR_OPEN;
        return;
    }
    if (status != platform::STATUS_OK) {
        lastError = ERR_OTHER;
        return;
    }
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
        lastError = ERR_OTHER;  // it shrank while read: what it held is gone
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

void flushWriter(PackedFile& f)
{
    if (f.mode == MODE_READ)
        return;
    if (f.bitsLeft != 8) {
        writeBits(f, 0, f.bitsLeft);
        ++f.byteCount;
    }
    const std::size_t asked = f.bufferIndex;
    std::size_t written = 0;
    platform::writeBlock(f.handle, f.buffer, asked, &written);
    f.bitsLeft = 8;
    if (!checkWriterWrite(f, written, asked))
        f.bufferIndex = 0;
}

void closePacked(PackedFile& f)
{
    if (f.handle.state == platform::FileState::Closed)
        return;  // never opened, or already closed: nothing to flush or dispose
    if (f.mode == MODE_WRITE)
        flushWriter(f);
    if (lastError != ERR_NONE)
        return;
    const bool writer = f.mode == MODE_WRITE;
    platform::closeFile(f.handle);
    if (!(writer ? checkWriterClose(f) : checkClose()))
        return;
    f.packed.reset();
}

void abandonPacked(PackedFile& f)
{
    if (f.handle.state != platform::FileState::Closed) {
        platform::discardFile(f.handle);
        platform::takeIoStatus();
    }
    f.packed.reset();
}

}  // namespace qzf
