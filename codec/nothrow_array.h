// codec/nothrow_array.h
// A resizable array whose memory comes from new (std::nothrow), so that the
// codec reports exhausted memory as a result rather than by an exception.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace qzf::codec {

template <typename T> class NothrowArray {
  public:
    // Makes room for n elements, value-initialised when new memory is
    // taken (the old contents are then dropped). False when memory is
    // exhausted; the array is then empty.
    bool resize(std::size_t n)
    {
        if (n > capacity_) {
            data_.reset(new (std::nothrow) T[n]());
            capacity_ = data_ != nullptr ? n : 0;
            if (data_ == nullptr) {
                size_ = 0;
                return false;
            }
        }
        size_ = n;
        return true;
    }

    std::size_t size() const
    {
        return size_;
    }
    T* data()
    {
        return data_.get();
    }
    const T* data() const
    {
        return data_.get();
    }
    T& operator[](std::size_t i)
    {
        return data_[i];
    }
    const T& operator[](std::size_t i) const
    {
        return data_[i];
    }

  private:
    std::unique_ptr<T[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace qzf::codec
