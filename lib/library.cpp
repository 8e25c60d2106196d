// lib/library.cpp
// The library's own calls: the two passes and the packed-file reader behind
// the interface of lib/library.h, each call starting from a clean
// failure state and giving back the failure code the program exits with.

#include <new>
#include <utility>

#include "lib/library.h"
#include "lib/threads.h"
#include "packedfile/packed_file.h"
#include "passes/passes.h"
#include "platform/files.h"
#include "platform/system.h"

namespace qzf::library {

struct ReaderState {
    RunContext run;              // the failure state of the reader's calls
    PackedFile file{run};        // the record, open for reading
    bool started = false;        // nextMember has reached the first member
    uint8_t firstLoadError = 0;  // what loading the first member (at open) set
};

namespace {

// A clean start for every call: no failure code, and no status an earlier
// call or operation left pending (it would count against this call). The
// run keeps how its names bind.
void startClean(RunContext& run)
{
    run.error = ERR_NONE;
    run.io.take();
}

// Runs call with the passes' runs, made in this thread meanwhile, binding
// names as names says.
template <typename Call> auto withNames(Names names, Call call) -> decltype(call())
{
    if (names == Names::Host) {
        const platform::HostNameScope scope;
        return call();
    }
    return call();
}

// What the call that just ran failed with: the failure byte, else a status
// that a block read left pending, counted as closing the file counts it
// (103 gives 4, any other 255). The status is taken either way, so that the
// next call starts without it.
uint8_t failureOfCall(RunContext& run)
{
    if (run.error != ERR_NONE)
        run.io.take();
    else
        checkClose(run);
    return run.error;
}

// A stream is read to its end once reading stops, so that its size is known
// and its writer is never cut off.
void drainStream(PackedFile& f)
{
    if (f.handle.state == platform::FileState::Reading && f.physicalSize == platform::UNKNOWN_SIZE)
        learnEnd(f, platform::UNKNOWN_SIZE);
}

}  // namespace

int packFile(const std::string& source, const std::string& destination, bool verbose)
{
    return packFile(source, destination, verbose, nullptr, Names::Program);
}

int packFile(const std::string& source, const std::string& destination, bool verbose, Names names)
{
    return packFile(source, destination, verbose, nullptr, names);
}

int packFile(const std::string& source, const std::string& destination, bool verbose,
             PackSizes* sizes, Names names)
{
    PackedSizes written;
    const uint8_t code = withNames(names, [&] {
        return compressFile(source, destination, verbose, &written, runThreadCount());
    });
    if (code == ERR_NONE && sizes != nullptr) {
        sizes->storedSize = written.original;
        sizes->packedSize = written.packed;
    }
    return code;
}

int unpackFile(const std::string& source, const std::string& destination, bool verbose)
{
    return unpackFile(source, destination, verbose, Names::Program);
}

int unpackFile(const std::string& source, const std::string& destination, bool verbose, Names names)
{
    return withNames(
        names, [&] { return decompressFile(source, destination, verbose, runThreadCount()); });
}

// ---- Reader ---------------------------------------------------------------------
// Every call starts clean and ends by taking what it failed with, so that a
// block read that failed counts against the call that made it.

Reader::Reader() noexcept = default;

Reader::~Reader()
{
    if (state_)
        abandonPacked(state_->file);
}

Reader::Reader(Reader&& other) noexcept
    : state_(std::move(other.state_)), member_(other.member_), error_(other.error_)
{
}

Reader& Reader::operator=(Reader&& other) noexcept
{
    if (this != &other) {
        if (state_)
            abandonPacked(state_->file);
        state_ = std::move(other.state_);
        member_ = other.member_;
        error_ = other.error_;
    }
    return *this;
}

int Reader::open(const std::string& path, Names names)
{
    return openFile(path, names, false);
}

int Reader::openKeepingAccessTime(const std::string& path, Names names)
{
    return openFile(path, names, true);
}

int Reader::openFile(const std::string& path, Names names, bool keepAccessTime)
{
    if (state_)
        abandonPacked(state_->file);
    state_.reset();
    member_ = MemberInfo{};
    error_ = RESULT_OK;
    std::unique_ptr<ReaderState> state(new (std::nothrow) ReaderState);
    if (!state) {
        error_ = RESULT_OTHER;
        return error_;
    }
    state->run.io.setBinding(names == Names::Host ? platform::NameBinding::Host
                                                  : platform::NameBinding::Dos);
    assignPacked(state->file, path);
    state->file.handle.keepAccessTime = keepAccessTime;
    openRead(state->file);
    if (state->file.handle.state == platform::FileState::Closed) {
        error_ = state->run.error != ERR_NONE ? state->run.error : ERR_OTHER;
        return error_;
    }
    // Open: what remains possible is damage (or a failed read) met while
    // loading the first member, which counts once nextMember reaches it.
    state->firstLoadError = failureOfCall(state->run);
    state_ = std::move(state);
    return RESULT_OK;
}

bool Reader::nextMember()
{
    if (!state_) {
        if (error_ == RESULT_OK)
            error_ = RESULT_NOT_OPEN;
        return false;
    }
    RunContext& run = state_->run;
    startClean(run);
    PackedFile& f = state_->file;
    if (error_ != RESULT_OK) {
        drainStream(f);
        run.io.take();
        return false;
    }
    const auto describe = [&](int64_t offset) {
        member_.offset = offset;
        member_.packed = f.isPacked;
        // Plain data in a stream: its length shows only at the stream's end.
        const bool open = !f.isPacked && f.physicalSize == platform::UNKNOWN_SIZE;
        member_.storedSize = open ? -1 : f.originalSize;
        member_.bitCount = open ? -1 : f.totalBits;
    };
    if (!state_->started) {
        state_->started = true;
        if (!f.isPacked && f.originalSize == 0)
            return false;  // an empty file: no member at all
        describe(0);
        error_ = state_->firstLoadError;
        return true;
    }
    if (!f.isPacked) {
        drainStream(f);
        return false;  // plain data runs to the end of the file
    }
    // What is left of the member is decoded and dropped: only its last bit
    // tells where the next member begins, and damage in it counts.
    uint8_t sink[4096];
    while (!atMemberEnd(f)) {
        readBytes(f, sink, sizeof sink, false);
        if (const uint8_t failure = failureOfCall(run); failure != ERR_NONE) {
            error_ = failure;
            drainStream(f);
            run.io.take();
            return false;
        }
    }
    if (atFileEnd(f))
        return false;
    // The next member begins at the first byte holding none of this one's
    // bits, where the record's own step to it goes.
    const int64_t offset = currentOffset(f) + (f.bitsLeft != 8 ? 1 : 0);
    ::qzf::nextMember(f);
    describe(offset);
    error_ = failureOfCall(run);
    return true;
}

const MemberInfo& Reader::member() const noexcept
{
    return member_;
}

std::size_t Reader::read(uint8_t* out, std::size_t max)
{
    if (!state_) {
        if (error_ == RESULT_OK)
            error_ = RESULT_NOT_OPEN;
        return 0;
    }
    startClean(state_->run);
    if (error_ != RESULT_OK || !state_->started || out == nullptr || max == 0)
        return 0;
    const std::size_t n = readBytes(state_->file, out, max, false);
    error_ = failureOfCall(state_->run);
    // The read that meets damage still hands out a byte, which no data gave:
    // it is not delivered.
    if (error_ == ERR_DAMAGED && n > 0 && state_->file.damaged)
        return n - 1;
    return n;
}

int Reader::error() const noexcept
{
    return error_;
}

int64_t Reader::fileSize() const noexcept
{
    if (!state_)
        return 0;
    const int64_t size = state_->file.physicalSize;
    return size == platform::UNKNOWN_SIZE ? -1 : size;
}

bool Reader::isOpen() const noexcept
{
    return state_ != nullptr;
}

int Reader::close()
{
    if (!state_)
        return error_;
    startClean(state_->run);
    closePacked(state_->file);
    if (error_ == RESULT_OK)
        error_ = state_->run.error;
    abandonPacked(state_->file);
    state_.reset();
    return error_;
}

}  // namespace qzf::library
