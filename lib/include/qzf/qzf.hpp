// qzf/qzf.hpp
// C++ wrappers over the C interface of qzf/qzf.h, in the header alone (the
// library exports nothing for them): memory and objects that free
// themselves, the same calls and the same failure codes, no exceptions.
// C++17 or later. Everything qzf/qzf.h says about the calls holds here.
//
//     qzf::Buffer packed;
//     if (qzf::pack(data, size, packed) != QZF_OK) ...
//     qzf::Decoder decoder;                     // check it: false when out of memory
//     decoder.update(in, inSize, inUsed, out, outCapacity, outSize, atEnd);
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "qzf/qzf.h"

namespace qzf {

inline const char* version() noexcept
{
    return qzf_version();
}

inline const char* errorString(int code) noexcept
{
    return qzf_error_string(code);
}

// Memory the library gave out, freed with qzf_free when the Buffer goes.
// Move-only; empty (data() null, size() 0) when new or moved from.
class Buffer {
  public:
    Buffer() noexcept = default;
    ~Buffer()
    {
        qzf_free(data_);
    }
    Buffer(Buffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0))
    {
    }
    Buffer& operator=(Buffer&& other) noexcept
    {
        if (this != &other) {
            qzf_free(data_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    const uint8_t* data() const noexcept
    {
        return static_cast<const uint8_t*>(data_);
    }
    std::size_t size() const noexcept
    {
        return size_;
    }
    bool empty() const noexcept
    {
        return size_ == 0;
    }
    const uint8_t* begin() const noexcept
    {
        return data();
    }
    const uint8_t* end() const noexcept
    {
        return data() + size_;
    }
    // Hands the memory over to the caller, who frees it with qzf_free.
    void* release() noexcept
    {
        size_ = 0;
        return std::exchange(data_, nullptr);
    }

  private:
    friend int pack(const void*, std::size_t, Buffer&) noexcept;
    friend int unpack(const void*, std::size_t, Buffer&) noexcept;

    void* data_ = nullptr;
    std::size_t size_ = 0;
};

// qzf_pack_buffer into out (whatever out held is freed first; empty on
// failure). Returns 0 or the failure code.
inline int pack(const void* src, std::size_t size, Buffer& out) noexcept
{
    out = Buffer();
    return qzf_pack_buffer(src, size, &out.data_, &out.size_);
}

// qzf_unpack_buffer into out, as pack does.
inline int unpack(const void* src, std::size_t size, Buffer& out) noexcept
{
    out = Buffer();
    return qzf_unpack_buffer(src, size, &out.data_, &out.size_);
}

inline int packFile(const char* source, const char* destination) noexcept
{
    return qzf_pack_file(source, destination);
}

inline int unpackFile(const char* source, const char* destination) noexcept
{
    return qzf_unpack_file(source, destination);
}

// A qzf_decoder that frees itself. Move-only; false (and update gives 255)
// when memory ran out at its making, or once moved from.
class Decoder {
  public:
    Decoder() noexcept : d_(qzf_decoder_create()) {}
    ~Decoder()
    {
        qzf_decoder_free(d_);
    }
    Decoder(Decoder&& other) noexcept : d_(std::exchange(other.d_, nullptr)) {}
    Decoder& operator=(Decoder&& other) noexcept
    {
        if (this != &other) {
            qzf_decoder_free(d_);
            d_ = std::exchange(other.d_, nullptr);
        }
        return *this;
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    explicit operator bool() const noexcept
    {
        return d_ != nullptr;
    }

    // qzf_decoder_update.
    int update(const void* in, std::size_t inSize, std::size_t& inUsed, void* out,
               std::size_t outCapacity, std::size_t& outSize, bool atEnd) noexcept
    {
        return qzf_decoder_update(d_, in, inSize, &inUsed, out, outCapacity, &outSize,
                                  atEnd ? 1 : 0);
    }

  private:
    qzf_decoder* d_;
};

using Member = qzf_member;

// A qzf_reader that closes itself. Move-only.
//
//     qzf::Reader reader;
//     if (reader.open(path) != QZF_OK) ...
//     qzf::Member m;
//     while (reader.nextMember(m))
//         while (std::size_t n = reader.read(buffer, sizeof buffer)) ...
//     int status = reader.close();
class Reader {
  public:
    Reader() noexcept = default;
    ~Reader()
    {
        qzf_reader_close(r_);
    }
    Reader(Reader&& other) noexcept : r_(std::exchange(other.r_, nullptr)) {}
    Reader& operator=(Reader&& other) noexcept
    {
        if (this != &other) {
            qzf_reader_close(r_);
            r_ = std::exchange(other.r_, nullptr);
        }
        return *this;
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // qzf_reader_open, closing a file this reader has open first.
    int open(const char* path) noexcept
    {
        qzf_reader_close(std::exchange(r_, nullptr));
        return qzf_reader_open(path, &r_);
    }
    bool isOpen() const noexcept
    {
        return r_ != nullptr;
    }
    bool nextMember(Member& member) noexcept
    {
        return qzf_reader_next_member(r_, &member) != 0;
    }
    std::size_t read(void* out, std::size_t max) noexcept
    {
        return qzf_reader_read(r_, out, max);
    }
    // The reader's first failure; 0 when no file is open.
    int error() const noexcept
    {
        return r_ != nullptr ? qzf_reader_error(r_) : QZF_OK;
    }
    int64_t fileSize() const noexcept
    {
        return qzf_reader_file_size(r_);
    }
    // qzf_reader_close; 0 when no file is open.
    int close() noexcept
    {
        return qzf_reader_close(std::exchange(r_, nullptr));
    }

  private:
    qzf_reader* r_ = nullptr;
};

}  // namespace qzf
