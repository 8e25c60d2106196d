// fuzz/fuzz_reader.cpp
// libFuzzer target for the PackedFile reader. Any file is read member by
// member as the decompression pass reads it: byte by byte with readByte, and
// in batches with readBytes as the pass does (with the progress stops) and in
// small batches. Every reading must end with a bounded output, keep the
// record's indices in range and leave no tree node behind; the batch
// readings must deliver the same bytes, counters, end state and failure code
// as the byte-by-byte one, and stop exactly where the progress line is due.
// Read as plain data, the same file must come back byte for byte.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "packedfile/packed_file.h"
#include "platform/files.h"

namespace {

// Runs can make a small member expand 256-fold: the output is cut here.
constexpr std::size_t OUTPUT_LIMIT = std::size_t{1} << 20;

std::string inputPath;

void removeInput()
{
    if (!inputPath.empty())
        ::unlink(inputPath.c_str());
}

const std::string& scratchPath()
{
    if (inputPath.empty()) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qzf-fuzz-XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0)
            std::abort();
        ::close(fd);
        inputPath = pattern;
        std::atexit(removeInput);
    }
    return inputPath;
}

bool writeInput(const std::string& path, const uint8_t* data, std::size_t size)
{
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        return false;
    const bool ok = std::fwrite(data, 1, size, out) == size;
    return std::fclose(out) == 0 && ok;
}

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void checkRecord(const qzf::PackedFile& f)
{
    check(f.bufferIndex <= qzf::BLOCK_SIZE);
    check(f.bufferFill <= qzf::BLOCK_SIZE);
    check(f.bitsLeft >= 1 && f.bitsLeft <= 8);
    check(f.runRemaining >= 0);
    check(!f.damaged || f.run->error == qzf::ERR_DAMAGED);
}

// What a reading leaves: the bytes, each member's count and the end state.
struct Reading {
    std::vector<uint8_t> bytes;
    std::vector<int64_t> memberCounts;  // byteCount at each member's end
    uint8_t error = qzf::ERR_NONE;
    int64_t bitPos = 0;
    int64_t byteCount = 0;
    int64_t offset = 0;
    int16_t runRemaining = 0;
    uint8_t bitsLeft = 0;
    bool damaged = false;
    bool isPacked = false;
};

// The same reading, every byte compared: the byte a damaged member hands
// out last, which no data gave, is written to a stream destination too.
bool sameReading(const Reading& a, const Reading& b)
{
    return a.bytes == b.bytes && a.memberCounts == b.memberCounts && a.error == b.error &&
           a.bitPos == b.bitPos && a.byteCount == b.byteCount && a.offset == b.offset &&
           a.runRemaining == b.runRemaining && a.bitsLeft == b.bitsLeft && a.damaged == b.damaged &&
           a.isPacked == b.isPacked;
}

// Reads every member; readSome(f, out) appends at least one byte of the
// current member, and no more than the room left below OUTPUT_LIMIT.
template <class ReadSome> Reading readMembers(const std::string& path, ReadSome readSome)
{
    qzf::RunContext run;
    auto f = std::make_unique<qzf::PackedFile>(run);
    qzf::assignPacked(*f, path);
    qzf::openRead(*f);
    check(f->handle.state == qzf::platform::FileState::Reading);
    Reading r;
    while (!qzf::atFileEnd(*f) && r.bytes.size() < OUTPUT_LIMIT) {
        while (!qzf::atMemberEnd(*f) && r.bytes.size() < OUTPUT_LIMIT)
            readSome(*f, r.bytes);
        checkRecord(*f);
        check(qzf::currentOffset(*f) <= f->physicalSize);
        r.memberCounts.push_back(f->byteCount);
        if (r.bytes.size() < OUTPUT_LIMIT && !qzf::atFileEnd(*f))
            qzf::nextMember(*f);
    }
    checkRecord(*f);
    r.error = run.error;
    r.bitPos = f->bitPos;
    r.byteCount = f->byteCount;
    r.offset = qzf::currentOffset(*f);
    r.runRemaining = f->runRemaining;
    r.bitsLeft = f->bitsLeft;
    r.damaged = f->damaged;
    r.isPacked = f->isPacked;
    // Let go of the record as the passes do; nothing may stay.
    qzf::closePacked(*f);
    qzf::abandonPacked(*f);
    check(f->handle.state == qzf::platform::FileState::Closed);
    check(qzf::decodeTreeNodes(*f) == 0);
    return r;
}

void readAsPlainData(const std::string& path, const uint8_t* data, std::size_t size)
{
    qzf::RunContext run;
    auto f = std::make_unique<qzf::PackedFile>(run);
    qzf::assignPacked(*f, path);
    qzf::openReadPlain(*f);
    check(run.error == qzf::ERR_NONE);
    check(qzf::originalSize(*f) == static_cast<int64_t>(size));
    std::size_t i = 0;
    while (!qzf::atFileEnd(*f)) {
        check(i < size);
        uint8_t b = 0;
        qzf::readByte(*f, b);
        check(b == data[i]);
        ++i;
    }
    check(i == size && run.error == qzf::ERR_NONE);
    qzf::closePacked(*f);
    check(f->handle.state == qzf::platform::FileState::Closed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string& path = scratchPath();
    if (!writeInput(path, data, size))
        std::abort();

    // The reference: one readByte at a time, noting after which bytes the
    // counter stands at a multiple of 1024 (where the pass shows progress).
    std::vector<bool> progressAfter;
    const Reading reference = readMembers(path, [&](qzf::PackedFile& f, std::vector<uint8_t>& out) {
        uint8_t b = 0;
        qzf::readByte(f, b);
        out.push_back(b);
        progressAfter.push_back((f.byteCount & 1023) == 0);
    });

    std::vector<uint8_t> batch(16 * 1024);
    const auto batchReader = [&](std::size_t batchSize, bool stopAtProgress) {
        return [&batch, batchSize, stopAtProgress, &progressAfter](qzf::PackedFile& f,
                                                                   std::vector<uint8_t>& out) {
            const std::size_t max = std::min(batchSize, OUTPUT_LIMIT - out.size());
            const std::size_t n = qzf::readBytes(f, batch.data(), max, stopAtProgress);
            check(n > 0 && n <= max);
            if (stopAtProgress && out.size() + n <= progressAfter.size()) {
                // Stops right after a progress byte, and at no other byte
                // unless the batch is full or the member has ended.
                for (std::size_t i = 0; i + 1 < n; ++i)
                    check(!progressAfter[out.size() + i]);
                check(progressAfter[out.size() + n - 1] || n == max || qzf::atMemberEnd(f));
            }
            out.insert(out.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
        };
    };
    // As the decompression pass reads, and in batches too small for a run.
    check(sameReading(readMembers(path, batchReader(batch.size(), true)), reference));
    check(sameReading(readMembers(path, batchReader(5, false)), reference));

    readAsPlainData(path, data, size);
    return 0;
}
