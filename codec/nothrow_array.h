// codec/nothrow_array.h
// A resizable array whose memory comes from new (std::nothrow), so that the
// codec reports exhausted memory as a result rather than by an exception.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace qzf::codec {

template <typename T> class NothrowArray {
  public:
    // Makes the array n elements long, keeping the first min(n, size())
    // (moved when new memory is taken) and value-initialising the others.
    // False when memory is exhausted; the array is then unchanged.
    bool resize(std::size_t n)
    {
        if (n > capacity_) {
            const std::size_t grown = n > 2 * capacity_ ? n : 2 * capacity_;
            std::unique_ptr<T[]> fresh(new (std::nothrow) T[grown]());
            if (fresh == nullptr)
                return false;
            for (std::size_t i = 0; i < size_; ++i)
                fresh[i] = std::move(data_[i]);
            data_ = std::move(fresh);
            capacity_ = grown;
        }
        for (std::size_t i = size_; i < n; ++i)
            data_[i] = T();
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
