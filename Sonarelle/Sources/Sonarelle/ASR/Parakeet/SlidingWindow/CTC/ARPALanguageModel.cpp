#include "ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CTC/ARPAError.h"
#include "Foundation/FileError.h"
#include "Foundation/FileHandle.h"
#include "Foundation/NumberParsing.h"
#include "Foundation/UnicodeText.h"
#include "Shared/AppLogger.h"

namespace sonarelle {

namespace {

namespace fs = std::filesystem;

// Bytes read at a time. A data line is a probability, two words and a back-off; none needs more
// than a chunk, so a longer line is refused and the reader holds at most the unread rest of one
// chunk and the next.
constexpr std::size_t kChunkBytes = 65536;
constexpr std::size_t kMaxLineBytes = kChunkBytes;
// Bigram models of tens of millions of pairs stay well below this.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{4} << 30;
// The most entries reserved ahead from the header's counts, which a file may state freely.
constexpr std::uint64_t kMaxReservedEntries = std::uint64_t{1} << 22;

const AppLogger& logger() {
  static const AppLogger* const instance = new AppLogger("ARPALanguageModel");
  return *instance;
}

bool isASCIIWhitespaceOrNewline(char byte) {
  return byte == ' ' || byte == '\t' || (byte >= '\n' && byte <= '\r');
}

bool isASCII(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & 0x8080808080808080u) != 0) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

// ARPALineReader hands out the lines of one regular file in place, reading it in chunks of
// kChunkBytes. A line is the text before a line feed, trimmed of white space and line breaks; a
// line that is not UTF-8 ends the reading.
class ARPALineReader {
 public:
  // A reader of the file at `path`, or none when it cannot be opened for reading or is not a
  // regular file (a FIFO would block, a device never end).
  static std::optional<ARPALineReader> open(const fs::path& path) {
    try {
      return ARPALineReader(platform::FileHandle::forReadingRegularFile(path), path);
    } catch (const platform::FileError&) {
      return std::nullopt;
    }
  }

  // The file's size when it was opened.
  std::uint64_t size() const { return size_; }
  // The number of the line readLine returned last, from 1.
  std::size_t lineNumber() const { return lineNumber_; }

  // The next line, valid until the next call; none at the end. Throws ARPAError for a line over
  // kMaxLineBytes or a file that grew past kMaxFileBytes, FileError when a read fails.
  std::optional<std::string_view> readLine() {
    while (!finished_) {
      const char* begin = buffer_.data() + start_;
      const char* end = buffer_.data() + end_;
      const char* searchFrom = buffer_.data() + std::max(start_, scanned_);
      const auto* feed = searchFrom < end
                             ? static_cast<const char*>(std::memchr(
                                   searchFrom, '\n', static_cast<std::size_t>(end - searchFrom)))
                             : nullptr;
      if (feed != nullptr) {
        ++lineNumber_;
        const std::string_view line(begin, static_cast<std::size_t>(feed - begin));
        if (line.size() > kMaxLineBytes) tooLong();
        start_ = static_cast<std::size_t>(feed - buffer_.data()) + 1;
        return decoded(line);
      }
      if (end_ - start_ > kMaxLineBytes) {
        ++lineNumber_;
        tooLong();
      }
      if (eof_) {
        if (start_ == end_) break;
        ++lineNumber_;
        const std::string_view rest(begin, static_cast<std::size_t>(end - begin));
        start_ = end_;
        return decoded(rest);
      }
      fill();
    }
    finished_ = true;
    return std::nullopt;
  }

 private:
  ARPALineReader(platform::FileHandle fileHandle, const fs::path& path)
      : fileHandle_(std::move(fileHandle)), path_(path.string()) {
    struct stat info {};
    if (::fstat(fileHandle_.fileDescriptor(), &info) == 0) {
      size_ = static_cast<std::uint64_t>(info.st_size);
    }
    buffer_.resize(kMaxLineBytes + kChunkBytes);
  }

  [[noreturn]] void tooLong() const {
    throw ARPAError::invalidLine(path_, lineNumber_,
                                 "longer than " + std::to_string(kMaxLineBytes) + " bytes");
  }

  // Moves the bytes not handed out (at most kMaxLineBytes) to the front, then appends the next
  // chunk or notes the end.
  void fill() {
    const std::size_t rest = end_ - start_;
    std::memmove(buffer_.data(), buffer_.data() + start_, rest);
    start_ = 0;
    end_ = rest;
    scanned_ = rest;
    const std::vector<std::uint8_t> chunk = fileHandle_.read(kChunkBytes);
    if (chunk.empty()) {
      eof_ = true;
      return;
    }
    bytesRead_ += chunk.size();
    if (bytesRead_ > kMaxFileBytes) throw ARPAError::tooLarge(path_, kMaxFileBytes);
    std::memcpy(buffer_.data() + end_, chunk.data(), chunk.size());
    end_ += chunk.size();
  }

  std::optional<std::string_view> decoded(std::string_view line) {
    const bool ascii = isASCII(line);
    if (!ascii && !platform::UnicodeText::isValidUTF8(line)) {
      finished_ = true;
      return std::nullopt;
    }
    std::size_t first = 0;
    std::size_t last = line.size();
    while (first < last && isASCIIWhitespaceOrNewline(line[first])) ++first;
    while (last > first && isASCIIWhitespaceOrNewline(line[last - 1])) --last;
    line = line.substr(first, last - first);
    const bool mayEndInOtherSpace =
        !ascii && !line.empty() &&
        (static_cast<unsigned char>(line.front()) >= 0x80 ||
         static_cast<unsigned char>(line.back()) >= 0x80);
    if (!mayEndInOtherSpace) return line;
    trimmed_ = platform::UnicodeText::trimmingCharacters(
        line, platform::UnicodeText::CharacterSet::whitespacesAndNewlines);
    return std::string_view(trimmed_);
  }

  platform::FileHandle fileHandle_;
  std::string path_;
  std::uint64_t size_ = 0;
  std::uint64_t bytesRead_ = 0;
  std::vector<char> buffer_;
  std::size_t start_ = 0;    // bytes of buffer_ before this were handed out
  std::size_t end_ = 0;      // bytes of buffer_ from this on hold nothing read
  std::size_t scanned_ = 0;  // bytes of buffer_ before this hold no line feed past start_
  std::size_t lineNumber_ = 0;
  bool eof_ = false;
  bool finished_ = false;
  std::string trimmed_;  // a line trimmed of non-ASCII white space
};

// The first tab-separated fields of a line (consecutive tabs give empty fields) and how many
// there are in all.
struct Fields {
  static constexpr std::size_t kept = 4;
  std::array<std::string_view, kept> field;
  std::size_t count = 0;

  explicit Fields(std::string_view line) {
    std::size_t start = 0;
    while (true) {
      const std::size_t tab = line.find('\t', start);
      const std::string_view text =
          line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
      if (count < kept) field[count] = text;
      ++count;
      if (tab == std::string_view::npos) return;
      start = tab + 1;
    }
  }
};

enum class Section { none, unigrams, bigrams, other };

}  // namespace

ARPALanguageModel ARPALanguageModel::load(const fs::path& path) {
  std::optional<ARPALineReader> reader = ARPALineReader::open(path);
  if (!reader) throw ARPAError::cannotOpen(path.string());
  if (reader->size() > kMaxFileBytes) throw ARPAError::tooLarge(path.string(), kMaxFileBytes);
  const auto refuse = [&](std::string_view what, std::string_view text, std::string_view rule) {
    throw ARPAError::invalidLine(path.string(), reader->lineNumber(),
                                 std::string(what) + " \"" + std::string(text) + "\" is not " +
                                     std::string(rule));
  };
  // A log10 probability is finite and at most 0; a back-off only finite.
  const auto probabilityOf = [&](std::string_view text, float value) {
    const float logProb = value * log10ToNat;
    if (!std::isfinite(logProb) || value > 0) {
      refuse("log10 probability", text, "a finite number of at most 0");
    }
    return logProb;
  };
  const auto backoffOf = [&](const Fields& fields, std::size_t index) {
    if (fields.count <= index) return 0.0f;
    const std::optional<float> value = platform::NumberParsing::parseFloat(fields.field[index]);
    if (!value) return 0.0f;
    const float backoff = *value * log10ToNat;
    if (!std::isfinite(backoff)) refuse("log10 back-off", fields.field[index], "a finite number");
    return backoff;
  };

  ARPALanguageModel model;
  Section section = Section::none;
  std::uint64_t unigramCount = 0;
  while (const std::optional<std::string_view> next = reader->readLine()) {
    const std::string_view line = *next;
    if (line.empty() || line.starts_with("\\data\\")) continue;
    if (line == "\\end\\") break;
    if (line.starts_with('\\')) {
      section = line == "\\1-grams:"   ? Section::unigrams
                : line == "\\2-grams:" ? Section::bigrams
                                        : Section::other;
      continue;
    }
    if (line.starts_with("ngram ")) {
      // "ngram <order>=<count>": room for the entries, within what the file could hold.
      const std::size_t equals = line.find('=');
      const std::optional<std::int64_t> count =
          equals == std::string_view::npos
              ? std::nullopt
              : platform::NumberParsing::parseInteger(line.substr(equals + 1));
      if (count && *count > 0) {
        const std::uint64_t room = std::min<std::uint64_t>(
            {static_cast<std::uint64_t>(*count), reader->size() / 8, kMaxReservedEntries});
        const std::string_view order = line.substr(6, equals - 6);
        if (order == "1") {
          unigramCount = room;
          model.unigrams.reserve(room);
        } else if (order == "2") {
          model.bigrams.reserve(unigramCount > 0 ? std::min(room, unigramCount) : room);
        }
      }
      continue;
    }

    const Fields fields(line);
    const std::optional<float> probability = platform::NumberParsing::parseFloat(fields.field[0]);
    if (!probability) {
      logger().warning("Skipping malformed ARPA line: " + std::string(line));
      continue;
    }
    if (section == Section::unigrams && fields.count >= 2) {
      const Entry entry{probabilityOf(fields.field[0], *probability), backoffOf(fields, 2)};
      model.unigrams.insert_or_assign(std::string(fields.field[1]), entry);
    } else if (section == Section::bigrams && fields.count >= 3) {
      const Entry entry{probabilityOf(fields.field[0], *probability), backoffOf(fields, 3)};
      auto previous = model.bigrams.find(fields.field[1]);
      if (previous == model.bigrams.end()) {
        previous = model.bigrams.emplace(std::string(fields.field[1]), WordEntries{}).first;
      }
      previous->second.insert_or_assign(std::string(fields.field[2]), entry);
    }
  }
  return model;
}

float ARPALanguageModel::score(std::string_view word, std::optional<std::string_view> prev) const {
  float backoff = 0;
  if (prev) {
    if (const auto following = bigrams.find(*prev); following != bigrams.end()) {
      if (const auto bigram = following->second.find(word); bigram != following->second.end()) {
        return bigram->second.logProb;
      }
    }
    if (const auto previous = unigrams.find(*prev); previous != unigrams.end()) {
      backoff = previous->second.backoff;
    }
  }
  if (const auto unigram = unigrams.find(word); unigram != unigrams.end()) {
    return backoff + unigram->second.logProb;
  }
  return backoff + unkLogProb;
}

}  // namespace sonarelle
