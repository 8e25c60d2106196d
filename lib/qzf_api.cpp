// lib/qzf_api.cpp
// The C interface of qzf/qzf.h: the buffer and decoder calls over the codec
// core, the file and reader calls over the library's own calls
// (lib/library.h), which take the paths as host paths.
//
// This is the one place that catches exceptions: the standard library below
// reports exhausted memory by throwing, and nothing may be thrown into a C
// caller, so every call ends in 255 (or NULL) instead.

#include "qzf/qzf.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "codec/buffer.h"
#include "codec/decoder.h"
#include "codec/format.h"
#include "lib/library.h"
#include "lib/threads.h"

#ifndef QZF_VERSION
#error "QZF_VERSION (the project version) must come from the build"
#endif

// qzf/qzf.h is plain C and stands alone, so it writes its codes out; each
// is the code of the failure list's row of its name (codec/format.h), and
// every row has its QZF_ name.
#define QZF_CHECK_PUBLIC_CODE(name, NAME, value, text)                                             \
    static_assert(QZF_##NAME == (value), "qzf.h's QZF_" #NAME " is not the failure list's code");
QZF_FAILURE_LIST(QZF_CHECK_PUBLIC_CODE)
#undef QZF_CHECK_PUBLIC_CODE

struct qzf_decoder {
    qzf::codec::Decoder decoder;
    bool ended = false;       // at_end was given: no input follows
    std::size_t untaken = 0;  // once ended: the input the last call left, to be given again
};

struct qzf_reader {
    qzf::library::Reader reader;
    bool exhausted = false;  // memory ran out in a call: 255 from then on

    int error() const
    {
        return exhausted ? QZF_OTHER : reader.error();
    }
};

namespace {

// A piece [p, p + n) that lies in the address space: p given whenever n is
// not 0, and no wrap past its end.
bool validPiece(const void* p, std::size_t n)
{
    if (n == 0)
        return true;
    return p != nullptr && n <= static_cast<std::size_t>(PTRDIFF_MAX) &&
           reinterpret_cast<uintptr_t>(p) <= UINTPTR_MAX - n;
}

// Hands a codec result to the caller: on success the memory (shrunk to its
// content; NULL for no bytes), else NULL and 0.
int deliver(bool ok, qzf::codec::Failure failure, qzf::codec::MallocBuffer& out, void** dst,
            std::size_t* dstSize)
{
    if (!ok)
        return QZF_OTHER;
    if (failure != qzf::codec::Failure::None)
        return static_cast<int>(failure);
    const std::size_t size = out.size();
    if (size == 0)
        return QZF_OK;  // out is freed with itself
    void* p = out.release();
    if (void* shrunk = std::realloc(p, size))
        p = shrunk;
    *dst = p;
    *dstSize = size;
    return QZF_OK;
}

using BufferCall = bool (*)(const uint8_t*, std::size_t, qzf::codec::MallocBuffer&,
                            qzf::codec::Failure&);

int bufferCall(BufferCall call, const void* src, std::size_t srcSize, void** dst,
               std::size_t* dstSize)
{
    if (dst == nullptr || dstSize == nullptr)
        return QZF_OTHER;
    *dst = nullptr;
    *dstSize = 0;
    if (!validPiece(src, srcSize))
        return QZF_OTHER;
    // A pointer for an empty piece, so that no offset is added to NULL.
    static const uint8_t NOTHING = 0;
    const auto* bytes = srcSize == 0 ? &NOTHING : static_cast<const uint8_t*>(src);
    try {
        qzf::codec::MallocBuffer out;
        qzf::codec::Failure failure = qzf::codec::Failure::None;
        const bool ok = call(bytes, srcSize, out, failure);
        return deliver(ok, failure, out, dst, dstSize);
    } catch (...) {
        return QZF_OTHER;
    }
}

// qzf_pack_buffer on the library's thread count; a buffer too small to
// share out is packed on the calling thread, with the same bytes, and no
// threads are started for it. (Unpacking a buffer stays on the calling
// thread: on threads it is slower for a buffer of one member.)
constexpr std::size_t THREADED_BUFFER_SIZE = std::size_t{1} << 20;

bool packOnThreads(const uint8_t* src, std::size_t n, qzf::codec::MallocBuffer& out,
                   qzf::codec::Failure& failure)
{
    return qzf::codec::pack(src, n, out, failure,
                            n < THREADED_BUFFER_SIZE ? 1 : qzf::runThreadCount());
}

using FileCall = int (*)(const std::string&, const std::string&, bool, qzf::library::Names);

int fileCall(FileCall call, const char* srcPath, const char* dstPath)
{
    if (srcPath == nullptr || dstPath == nullptr)
        return QZF_OTHER;
    try {
        return call(srcPath, dstPath, false, qzf::library::Names::Host);
    } catch (...) {
        return QZF_OTHER;
    }
}

}  // namespace

extern "C" {

const char* qzf_version(void)
{
    return QZF_VERSION;
}

const char* qzf_error_string(int code)
{
    return qzf::codec::failureText(code);
}

int qzf_pack_buffer(const void* src, size_t src_size, void** dst, size_t* dst_size)
{
    return bufferCall(packOnThreads, src, src_size, dst, dst_size);
}

int qzf_unpack_buffer(const void* src, size_t src_size, void** dst, size_t* dst_size)
{
    return bufferCall(qzf::codec::unpack, src, src_size, dst, dst_size);
}

void qzf_free(void* p)
{
    std::free(p);
}

int qzf_pack_file(const char* src_path, const char* dst_path)
{
    return fileCall(
        [](const std::string& source, const std::string& destination, bool verbose,
           qzf::library::Names names) {
            return qzf::library::packFile(source, destination, verbose, names);
        },
        src_path, dst_path);
}

int qzf_unpack_file(const char* src_path, const char* dst_path)
{
    return fileCall(qzf::library::unpackFile, src_path, dst_path);
}

qzf_decoder* qzf_decoder_create(void)
{
    try {
        return new (std::nothrow) qzf_decoder;
    } catch (...) {
        return nullptr;
    }
}

int qzf_decoder_update(qzf_decoder* d, const void* in, size_t in_size, size_t* in_used, void* out,
                       size_t out_capacity, size_t* out_size, int at_end)
{
    if (in_used != nullptr)
        *in_used = 0;
    if (out_size != nullptr)
        *out_size = 0;
    if (d == nullptr || in_used == nullptr || out_size == nullptr || !validPiece(in, in_size) ||
        !validPiece(out, out_capacity))
        return QZF_OTHER;
    static const uint8_t NOTHING_IN = 0;
    uint8_t nothingOut = 0;
    const auto* from = in_size == 0 ? &NOTHING_IN : static_cast<const uint8_t*>(in);
    auto* to = out_capacity == 0 ? &nothingOut : static_cast<uint8_t*>(out);
    // After the end, fewer bytes than were left would be taken for the end
    // of the input: a misuse, refused (damage found before stays what it is).
    if (d->ended && in_size < d->untaken && d->decoder.failure() == qzf::codec::Failure::None)
        return QZF_OTHER;
    d->ended = d->ended || at_end != 0;
    const qzf::codec::Decoder::Status status =
        d->decoder.update(from, in_size, *in_used, to, out_capacity, *out_size, d->ended);
    if (d->ended)
        d->untaken = in_size - *in_used;
    return status == qzf::codec::Decoder::Status::Damaged ? QZF_DAMAGED : QZF_OK;
}

void qzf_decoder_free(qzf_decoder* d)
{
    delete d;
}

int qzf_reader_open(const char* path, qzf_reader** reader)
{
    if (reader == nullptr)
        return QZF_OTHER;
    *reader = nullptr;
    if (path == nullptr)
        return QZF_OTHER;
    try {
        auto* r = new (std::nothrow) qzf_reader;
        if (r == nullptr)
            return QZF_OTHER;
        errno = 0;
        const int status = r->reader.open(path, qzf::library::Names::Host);
        if (status != QZF_OK) {
            // What the failing open said, for the caller; a folder opens for
            // the system and is refused here.
            int why = errno;
            struct stat st {};
            if (why == 0 && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode))
                why = EISDIR;
            delete r;
            errno = why;
            return status;
        }
        *reader = r;
        return QZF_OK;
    } catch (...) {
        return QZF_OTHER;
    }
}

int qzf_reader_next_member(qzf_reader* reader, qzf_member* member)
{
    if (reader == nullptr)
        return 0;
    try {
        if (reader->exhausted || !reader->reader.nextMember())
            return 0;
    } catch (...) {
        reader->exhausted = true;
        return 0;
    }
    if (member != nullptr) {
        const qzf::library::MemberInfo& info = reader->reader.member();
        member->offset = info.offset;
        member->stored_size = info.storedSize;
        member->bit_count = info.bitCount;
        member->packed = info.packed ? 1 : 0;
    }
    return 1;
}

size_t qzf_reader_read(qzf_reader* reader, void* out, size_t max)
{
    if (reader == nullptr || out == nullptr)
        return 0;
    try {
        return reader->exhausted ? 0 : reader->reader.read(static_cast<uint8_t*>(out), max);
    } catch (...) {
        reader->exhausted = true;
        return 0;
    }
}

int qzf_reader_error(const qzf_reader* reader)
{
    return reader == nullptr ? QZF_OTHER : reader->error();
}

int64_t qzf_reader_file_size(const qzf_reader* reader)
{
    return reader == nullptr ? 0 : reader->reader.fileSize();
}

int qzf_reader_close(qzf_reader* reader)
{
    if (reader == nullptr)
        return QZF_OK;
    int status = QZF_OTHER;
    try {
        status = reader->reader.close();
    } catch (...) {
        reader->exhausted = true;
    }
    if (reader->exhausted)
        status = QZF_OTHER;
    delete reader;
    return status;
}

}  // extern "C"
