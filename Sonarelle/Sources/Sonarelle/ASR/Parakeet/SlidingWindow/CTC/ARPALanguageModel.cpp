#include "ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.h"

#include <algorithm>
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

const AppLogger& logger() {
  static const AppLogger* const instance = new AppLogger("ARPALanguageModel");
  return *instance;
}

bool isASCIIWhitespaceOrNewline(char byte) {
  return byte == ' ' || byte == '\t' || (byte >= '\n' && byte <= '\r');
}

// ARPALineReader hands out the lines of one file, reading it in chunks of chunkSize bytes, so it
// holds at most the unread remainder of the last chunk plus one chunk (and a line longer than
// that). A line is the text before a line feed, trimmed of white space and line breaks; a line
// that is not UTF-8 ends the reading.
class ARPALineReader {
 public:
  // A reader of the file at `path`, or none when it cannot be opened for reading.
  static std::optional<ARPALineReader> open(const fs::path& path) {
    std::error_code error;
    if (fs::is_directory(path, error)) return std::nullopt;
    try {
      return ARPALineReader(platform::FileHandle::forReadingFrom(path));
    } catch (const platform::FileError&) {
      return std::nullopt;
    }
  }

  // The next line, valid until the next call; none at the end. Throws FileError when a read
  // fails.
  std::optional<std::string_view> readLine() {
    while (!finished_) {
      const auto* begin = buffer_.data() + start_;
      const auto* end = buffer_.data() + buffer_.size();
      const auto* searchFrom = buffer_.data() + std::max(start_, scanned_);
      const auto* feed = searchFrom < end
                             ? static_cast<const std::uint8_t*>(std::memchr(
                                   searchFrom, '\n', static_cast<std::size_t>(end - searchFrom)))
                             : nullptr;
      if (feed != nullptr) {
        const std::string_view line(reinterpret_cast<const char*>(begin),
                                    static_cast<std::size_t>(feed - begin));
        start_ = static_cast<std::size_t>(feed - buffer_.data()) + 1;
        return decoded(line);
      }
      if (eof_) {
        if (start_ == buffer_.size()) break;
        const std::string_view rest(reinterpret_cast<const char*>(begin),
                                    static_cast<std::size_t>(end - begin));
        start_ = buffer_.size();
        return decoded(rest);
      }
      fill();
    }
    finished_ = true;
    return std::nullopt;
  }

 private:
  explicit ARPALineReader(platform::FileHandle fileHandle) : fileHandle_(std::move(fileHandle)) {}

  // Drops the bytes already handed out, then appends the next chunk or notes the end.
  void fill() {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
    scanned_ = buffer_.size();
    const std::vector<std::uint8_t> chunk = fileHandle_.read(chunkSize);
    if (chunk.empty()) {
      eof_ = true;
      return;
    }
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  }

  std::optional<std::string_view> decoded(std::string_view line) {
    if (!platform::UnicodeText::isValidUTF8(line)) {
      finished_ = true;
      return std::nullopt;
    }
    std::size_t first = 0;
    std::size_t last = line.size();
    while (first < last && isASCIIWhitespaceOrNewline(line[first])) ++first;
    while (last > first && isASCIIWhitespaceOrNewline(line[last - 1])) --last;
    line = line.substr(first, last - first);
    const bool mayEndInOtherSpace =
        !line.empty() && (static_cast<unsigned char>(line.front()) >= 0x80 ||
                          static_cast<unsigned char>(line.back()) >= 0x80);
    if (!mayEndInOtherSpace) return line;
    trimmed_ = platform::UnicodeText::trimmingCharacters(
        line, platform::UnicodeText::CharacterSet::whitespacesAndNewlines);
    return std::string_view(trimmed_);
  }

  static constexpr std::size_t chunkSize = 65536;

  platform::FileHandle fileHandle_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;    // bytes of buffer_ before this were handed out
  std::size_t scanned_ = 0;  // bytes of buffer_ before this hold no line feed past start_
  bool eof_ = false;
  bool finished_ = false;
  std::string trimmed_;  // a line trimmed of non-ASCII white space
};

// The tab-separated fields of `line`; consecutive tabs give empty fields.
void splitFields(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return;
    }
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

float backoffOf(const std::vector<std::string_view>& fields, std::size_t index) {
  if (fields.size() <= index) return 0;
  return ARPALanguageModel::log10ToNat *
         platform::NumberParsing::parseFloat(fields[index]).value_or(0.0f);
}

}  // namespace

ARPALanguageModel ARPALanguageModel::load(const fs::path& path) {
  std::optional<ARPALineReader> reader = ARPALineReader::open(path);
  if (!reader) throw ARPAError::cannotOpen(path.string());

  ARPALanguageModel model;
  std::string section;
  std::vector<std::string_view> fields;
  while (const std::optional<std::string_view> next = reader->readLine()) {
    const std::string_view line = *next;
    if (line.empty() || line.starts_with("\\data\\")) continue;
    if (line == "\\end\\") break;
    if (line.starts_with('\\')) {
      section = line;
      continue;
    }
    if (line.starts_with("ngram ")) continue;

    splitFields(line, fields);
    const std::optional<float> probability = platform::NumberParsing::parseFloat(fields[0]);
    if (!probability) {
      logger().warning("Skipping malformed ARPA line: " + std::string(line));
      continue;
    }
    const float logProb = *probability * log10ToNat;
    if (section == "\\1-grams:" && fields.size() >= 2) {
      model.unigrams.insert_or_assign(std::string(fields[1]), Entry{logProb, backoffOf(fields, 2)});
    } else if (section == "\\2-grams:" && fields.size() >= 3) {
      auto previous = model.bigrams.find(fields[1]);
      if (previous == model.bigrams.end()) {
        previous = model.bigrams.emplace(std::string(fields[1]), WordEntries{}).first;
      }
      previous->second.insert_or_assign(std::string(fields[2]),
                                        Entry{logProb, backoffOf(fields, 3)});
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
