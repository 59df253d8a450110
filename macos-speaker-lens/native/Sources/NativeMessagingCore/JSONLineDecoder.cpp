#include "JSONLineDecoder.h"

#include <algorithm>

#include "JSONMessage.h"
#include "NativeMessagingError.h"

namespace sablewick {

namespace {

constexpr std::uint8_t kLineFeed = 0x0A;

}  // namespace

std::vector<std::vector<std::uint8_t>> JSONLineDecoder::append(
    std::span<const std::uint8_t> chunk) {
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  std::vector<std::vector<std::uint8_t>> lines;
  std::size_t start = 0;  // first byte of the line being decoded
  // On a throw, bytes after the failing line may hold further line feeds: they count as unscanned.
  auto dropDecoded = [&] {
    buffer_.erase(buffer_.begin(), buffer_.begin() + start);
    scanned_ = 0;
  };

  for (;;) {
    const auto from = buffer_.begin() + std::max(start, scanned_);
    const auto lineFeed = std::find(from, buffer_.end(), kLineFeed);
    if (lineFeed == buffer_.end()) break;

    std::span<const std::uint8_t> line(buffer_.data() + start,
                                       static_cast<std::size_t>(lineFeed - buffer_.begin()) - start);
    start += line.size() + 1;
    if (line.size() > maxBytes_) {
      dropDecoded();
      throw NativeMessagingError(NativeMessagingError::Kind::frameTooLarge);
    }
    if (!isJSONMessage(line)) {  // the empty line included
      dropDecoded();
      throw NativeMessagingError(NativeMessagingError::Kind::invalidJSON);
    }
    lines.emplace_back(line.begin(), line.end());
  }
  dropDecoded();
  scanned_ = buffer_.size();  // what is left is a partial line
  if (buffer_.size() > maxBytes_) {
    throw NativeMessagingError(NativeMessagingError::Kind::frameTooLarge);
  }
  return lines;
}

}  // namespace sablewick
