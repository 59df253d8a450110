// Fuzzes both decoders with arbitrary streams fed in arbitrary pieces and checks them against a
// plain whole-stream reading built on the JSON document parser.
//   input[0]: piece size - 1; input[1]: maxBytes (0 means 65,536); the rest: the stream.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "NativeMessagingCore/JSONLineDecoder.h"
#include "NativeMessagingCore/NativeMessageDecoder.h"
#include "NativeMessagingCore/NativeMessageEncoder.h"
#include "NativeMessagingCore/NativeMessagingError.h"

namespace {

using sablewick::NativeMessagingError;
using Bytes = std::vector<std::uint8_t>;
using Kind = NativeMessagingError::Kind;

struct Outcome {
  std::vector<Bytes> messages;
  std::optional<Kind> error;
};

void check(bool condition) {
  if (!condition) std::abort();
}

bool isContainer(std::span<const std::uint8_t> bytes) {
  const nlohmann::json document = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  return document.is_object() || document.is_array();
}

Outcome readFramesWhole(std::span<const std::uint8_t> stream, std::size_t maxBytes) {
  Outcome outcome;
  while (stream.size() >= 4) {
    const std::size_t length = stream[0] | stream[1] << 8 | stream[2] << 16 |
                               static_cast<std::size_t>(stream[3]) << 24;
    if (length > maxBytes) return {outcome.messages, Kind::frameTooLarge};
    if (stream.size() - 4 < length) break;
    const auto payload = stream.subspan(4, length);
    if (!isContainer(payload)) return {outcome.messages, Kind::invalidJSON};
    outcome.messages.emplace_back(payload.begin(), payload.end());
    stream = stream.subspan(4 + length);
  }
  return outcome;
}

Outcome readLinesWhole(std::span<const std::uint8_t> stream, std::size_t maxBytes) {
  Outcome outcome;
  for (;;) {
    std::size_t end = 0;
    while (end < stream.size() && stream[end] != '\n') ++end;
    if (end == stream.size()) break;
    const auto line = stream.first(end);
    if (line.size() > maxBytes) return {outcome.messages, Kind::frameTooLarge};
    if (!isContainer(line)) return {outcome.messages, Kind::invalidJSON};
    outcome.messages.emplace_back(line.begin(), line.end());
    stream = stream.subspan(end + 1);
  }
  if (stream.size() > maxBytes) outcome.error = Kind::frameTooLarge;
  return outcome;
}

template <typename Decoder>
Outcome readInPieces(Decoder decoder, std::span<const std::uint8_t> stream, std::size_t piece) {
  Outcome outcome;
  try {
    while (!stream.empty()) {
      const auto chunk = stream.first(std::min(piece, stream.size()));
      for (Bytes& message : decoder.append(chunk)) outcome.messages.push_back(std::move(message));
      stream = stream.subspan(chunk.size());
    }
  } catch (const NativeMessagingError& error) {
    outcome.error = error.kind();
    if constexpr (std::is_same_v<Decoder, sablewick::NativeMessageDecoder>) {
      // The refused frame stays in front, so the decoder refuses it again.
      try {
        decoder.append({});
        check(false);
      } catch (const NativeMessagingError& again) {
        check(again.kind() == error.kind());
      }
    }
  }
  return outcome;
}

// The line decoder stays usable after a refused line. Fed on past every error, each line it
// returns must still be one of the stream's lines, in order, and a valid message.
void checkLinesAfterErrors(std::span<const std::uint8_t> stream, std::size_t maxBytes,
                           std::size_t piece) {
  std::vector<Bytes> streamLines;
  Bytes current;
  for (std::uint8_t byte : stream) {
    if (byte != '\n') {
      current.push_back(byte);
      continue;
    }
    streamLines.push_back(current);
    current.clear();
  }
  sablewick::JSONLineDecoder decoder(maxBytes);
  std::size_t next = 0;  // index into streamLines of the earliest line still to come
  while (!stream.empty()) {
    const auto chunk = stream.first(std::min(piece, stream.size()));
    stream = stream.subspan(chunk.size());
    std::vector<Bytes> lines;
    try {
      lines = decoder.append(chunk);
    } catch (const NativeMessagingError&) {
      continue;
    }
    for (const Bytes& line : lines) {
      check(line.size() <= maxBytes && isContainer(line));
      while (next < streamLines.size() && streamLines[next] != line) ++next;
      check(next < streamLines.size());
      ++next;
    }
  }
}

// Pieces may lose the messages completed in the call that fails, so they give a prefix.
void checkAgrees(const Outcome& pieces, const Outcome& whole) {
  check(pieces.error == whole.error);
  check(pieces.messages.size() <= whole.messages.size());
  if (!pieces.error) check(pieces.messages.size() == whole.messages.size());
  for (std::size_t index = 0; index < pieces.messages.size(); ++index) {
    check(pieces.messages[index] == whole.messages[index]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = std::size_t(data[0]) + 1;
  const std::size_t maxBytes = data[1] == 0 ? 65536 : data[1];
  const std::span<const std::uint8_t> stream(data + 2, size - 2);

  const Outcome frames =
      readInPieces(sablewick::NativeMessageDecoder(maxBytes), stream, piece);
  checkAgrees(frames, readFramesWhole(stream, maxBytes));
  for (const Bytes& payload : frames.messages) {
    sablewick::NativeMessageDecoder again(maxBytes);
    const auto decoded = again.append(sablewick::NativeMessageEncoder::frame(payload, maxBytes));
    check(decoded.size() == 1 && decoded[0] == payload);
  }

  checkAgrees(readInPieces(sablewick::JSONLineDecoder(maxBytes), stream, piece),
              readLinesWhole(stream, maxBytes));
  checkLinesAfterErrors(stream, maxBytes, piece);
  return 0;
}
