// ByteCountFormatter writes a byte count for people: "16 GB", "1.5 MB", "512 bytes". The memory
// style counts in binary multiples (1 KB = 1024 bytes) and shows as many fraction digits as the
// unit warrants: none for bytes and KB, one for MB, two from GB up, without trailing zeros.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

class ByteCountFormatter {
 public:
  enum class CountStyle { memory };

  // The count in the largest unit that keeps the number at least 1, for example
  // 17179869184 -> "16 GB", 1 -> "1 byte", 0 -> "Zero KB". Negative counts carry a minus sign.
  static std::string stringFromByteCount(std::int64_t byteCount,
                                         CountStyle countStyle = CountStyle::memory);
};

}  // namespace platform
