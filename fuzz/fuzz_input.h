// Reads typed values off a fuzzer's input, front to back. Once the input is
// used up every read yields zero, so any input is a valid program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return offset_ >= size_; }
  size_t remaining() const { return empty() ? 0 : size_ - offset_; }

  uint8_t Byte() { return empty() ? 0 : data_[offset_++]; }
  bool Bool() { return (Byte() & 1) != 0; }

  // A value in [0, bound); 0 when bound is 0.
  uint32_t Below(uint32_t bound) {
    if (bound == 0) return 0;
    if (bound <= 256) return Byte() % bound;
    return U32() % bound;
  }

  uint32_t U32() {
    uint32_t value = 0;
    Bytes(&value, sizeof(value));
    return value;
  }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  uint16_t U16() {
    uint16_t value = 0;
    Bytes(&value, sizeof(value));
    return value;
  }

  // An integer that is small and interesting more often than not: one of a
  // few edge values, a small number, or anything.
  int32_t Int() {
    switch (Byte() % 4) {
      case 0: {
        static const int32_t kEdges[] = {0,  1,   -1,  2,         7,        11,
                                         12, 255, 256, INT32_MIN, INT32_MAX};
        return kEdges[Byte() % (sizeof(kEdges) / sizeof(kEdges[0]))];
      }
      case 1:
        return static_cast<int8_t>(Byte());
      default:
        return I32();
    }
  }

  // Copies up to `size` bytes into `out`, zero-filling what the input lacks.
  void Bytes(void* out, size_t size) {
    const size_t n = size < remaining() ? size : remaining();
    if (n > 0) memcpy(out, data_ + offset_, n);
    if (n < size) memset(static_cast<uint8_t*>(out) + n, 0, size - n);
    offset_ += n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

}  // namespace fuzz
