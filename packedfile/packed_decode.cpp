// packedfile/packed_decode.cpp
// Loading a member (header detection; a packed member's header and tree
// read by the codec's decoder), packed-mode reading through that decoder,
// the end tests and the step to the next member.

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/format.h"
#include "packedfile/packed_input.h"

namespace qzf {

PackedFile::PackedFile(RunContext& context) : run(&context), handle(context.io) {}
PackedFile::~PackedFile() = default;

namespace {

// Ends the current member in an orderly way: nothing more is delivered from
// it and the file counts as ended.
void markDamaged(PackedFile& f)
{
    if (f.run->error != ERR_OTHER)  // data cut off by a file that shrank is no damage
        f.run->error = ERR_DAMAGED;
    f.damaged = true;
    f.runRemaining = 0;
}

// Reads on into the window, after moving what the decoder has not taken to
// its front. At the end of the file nothing more comes and atEnd is set.
void readInput(PackedFile& f)
{
    PackedInput& in = *f.packed;
    if (in.atEnd)
        return;
    if (in.start > 0) {
        std::memmove(in.window, in.window + in.start, in.fill - in.start);
        in.fill -= in.start;
        in.start = 0;
    }
    const std::size_t want = (f.handle.stream ? STREAM_WINDOW : INPUT_WINDOW) - in.fill;
    const std::size_t got = platform::readBlock(f.handle, in.window + in.fill, want);
    in.fill += got;
    if (got < want)
        in.atEnd = true;
    // A stream tells its size at its end; a file that shrank, where it ends.
    syncPhysicalSize(f);
}

// The record's fields from the decoder's state.
void takeDecoderState(PackedFile& f)
{
    const codec::Decoder& d = f.packed->decoder;
    f.bitPos = d.bitPosition();
    f.bitsLeft = static_cast<uint8_t>(8 - (f.bitPos & 7));
    f.byteCount = d.groupCount();
    f.runRemaining = static_cast<int16_t>(d.pendingRun());
    f.runByte = d.pendingByte();
}

// Decodes into out[0..max) until it is full, the member ends, damage, or
// (with stopAtProgress) right after a byte that leaves byteCount at a
// multiple of 1024. max 0 reads the header and the tree only.
std::size_t decode(PackedFile& f, uint8_t* out, std::size_t max, bool stopAtProgress)
{
    PackedInput& in = *f.packed;
    codec::Decoder& d = in.decoder;
    d.setProgressStops(stopAtProgress);
    uint8_t none = 0;
    uint8_t* const to = max == 0 ? &none : out;
    std::size_t n = 0;
    for (;;) {
        std::size_t used = 0;
        std::size_t produced = 0;
        const codec::Decoder::Status status = d.update(in.window + in.start, in.fill - in.start,
                                                       used, to + n, max - n, produced, in.atEnd);
        in.start += used;
        n += produced;
        if (status == codec::Decoder::Status::Damaged) {
            takeDecoderState(f);
            if (d.damagePlace() == codec::DamagePlace::EscapeGroup)
                ++f.byteCount;  // the group cut short counts, as its escape was read
            markDamaged(f);
            // Damage met in the payload leaves room for its byte: no item is
            // begun without room for its first byte.
            uint8_t filler = 0;
            if (codec::byteAtDamage(d.damagePlace(), filler) && n < max)
                out[n++] = filler;
            return n;
        }
        if (status == codec::Decoder::Status::Done)
            break;
        if (max == 0 ? !d.beforePayload() : n == max)
            break;
        if (stopAtProgress && produced > 0 && (d.groupCount() & 1023) == 0)
            break;
        // The decoder waits for input.
        if (in.atEnd && produced == 0 && used == 0)
            break;  // nothing more will come (the decoder ends itself at the end)
        readInput(f);
    }
    takeDecoderState(f);
    return n;
}

// Starts the decoder on the packed member whose first block is in the buffer,
// and lets it read the header and the tree.
void startPacked(PackedFile& f)
{
    if (!f.packed) {
        f.packed.reset(new (std::nothrow) PackedInput);
        if (!f.packed) {
            f.run->error = ERR_OTHER;
            f.damaged = true;
            return;
        }
    } else {
        f.packed->decoder.reset();
    }
    PackedInput& in = *f.packed;
    std::memcpy(in.window, f.buffer, f.bufferFill);
    in.start = 0;
    in.fill = f.bufferFill;
    in.atEnd = f.bufferFill < BLOCK_SIZE;  // a block is short only at the end
    decode(f, nullptr, 0, false);
}

}  // namespace

void loadHeader(PackedFile& f)
{
    if (platform::atEndOfFile(f.handle))
        f.bufferFill = 0;
    else
        f.bufferFill = static_cast<uint16_t>(platform::readBlock(f.handle, f.buffer, BLOCK_SIZE));
    f.isPacked = false;
    syncPhysicalSize(f);
    f.damaged = false;
    f.memberStart = platform::filePosition(f.handle) - f.bufferFill;
    const bool packed = !f.plainOnly && codec::looksPacked(f.buffer, f.bufferFill);
    if (packed) {
        f.isPacked = true;
        f.originalSize = codec::storedOriginalSize(f.buffer);
        f.totalBits = codec::storedBitCount(f.buffer);
        f.bufferIndex = HEADER_SIZE;
    } else {
        f.isPacked = false;
        f.originalSize = f.physicalSize - f.memberStart;
        f.totalBits = 8 * f.originalSize;
        f.bufferIndex = 0;
    }
    f.bitsLeft = 8;
    f.byteCount = 0;
    f.bitPos = 8 * int64_t{f.bufferIndex};
    f.runRemaining = 0;
    if (packed)
        startPacked(f);
}

void readPackedByte(PackedFile& f, uint8_t& value)
{
    if (!atMemberEnd(f))
        decode(f, &value, 1, false);
}

int decodeTreeNodes(const PackedFile& f)
{
    return f.isPacked && f.packed ? f.packed->decoder.treeNodes() : 0;
}

std::size_t readPackedBytes(PackedFile& f, uint8_t* out, std::size_t max, bool stopAtProgress)
{
    if (max == 0 || atMemberEnd(f))
        return 0;
    return decode(f, out, max, stopAtProgress);
}

int64_t currentOffset(PackedFile& f)
{
    if (f.isPacked)
        return f.memberStart + f.bitPos / 8;
    return platform::filePosition(f.handle) - f.bufferFill + f.bufferIndex;
}

bool atFileEnd(PackedFile& f)
{
    if (!f.isPacked) {
        learnEnd(f, currentOffset(f) + 1);
        return currentOffset(f) + 1 > f.physicalSize;
    }
    if (!atMemberEnd(f))
        return false;
    if (f.damaged)
        return true;
    // The first byte that holds none of the member's bits.
    const int64_t next = currentOffset(f) + (f.bitsLeft != 8 ? 1 : 0);
    learnEnd(f, next + 1);
    return next >= f.physicalSize;
}

void nextMember(PackedFile& f)
{
    int64_t target = currentOffset(f);
    if (f.bitsLeft != 8)
        ++target;  // the member's last byte also holds its fill bits
    platform::seekFile(f.handle, target);
    loadHeader(f);
}

}  // namespace qzf
