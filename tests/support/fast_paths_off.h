// tests/support/fast_paths_off.h
// A guard that turns the bulk operations' fast paths off for its lifetime, so
// that a test can compare them with the single-byte operations.
#pragma once

#include "packedfile/packed_file.h"

namespace qzf::testing {

class ByteByByte {
  public:
    ByteByByte() : saved_(useFastPaths)
    {
        useFastPaths = false;
    }
    ~ByteByByte()
    {
        useFastPaths = saved_;
    }
    ByteByByte(const ByteByByte&) = delete;
    ByteByByte& operator=(const ByteByByte&) = delete;

  private:
    bool saved_;
};

}  // namespace qzf::testing
