/*
 * Turns text into token ids and back with the byte-level BPE rules of a tokenizer.json. The
 * constructor parses the file through TokenizerDocument and fills the vocabulary, merge ranks,
 * added tokens and byte tables; after that only cache_ changes. encode cuts added tokens out of
 * the text, splits the rest with the regular expression, maps each piece's bytes to printable
 * characters and merges them by rank. It writes cache_ without a lock, so encodes on one tokenizer
 * must not overlap. decode runs the byte mapping backwards and only reads the tables.
 */
#include "ASR/LFM3Audio/LFM3AudioTokenizer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "ASR/LFM3Audio/LFM3AudioError.h"
#include "ASR/Shared/BpeMerges.h"
#include "Foundation/JSONCoding.h"
#include "Foundation/Data.h"
#include "Foundation/Error.h"
#include "Foundation/RegularExpression.h"
#include "Foundation/UnicodeText.h"

namespace sonarelle {

namespace {

using nlohmann::json;

// Published tokenizer files run to tens of megabytes; anything near this is not one.
constexpr std::size_t kMaxTokenizerBytes = 256 * 1024 * 1024;
// Room the maps are made with, so that loading does not rehash.
constexpr std::size_t kExtraVocabularyRoom = 200;
constexpr std::size_t kMergeRoom = 300'000;

// A JSON number that is a whole number within 32 bits.
std::optional<std::int32_t> int32Value(const json& value) {
  // Unsigned comes first because nlohmann's is_number_integer is true for unsigned numbers too,
  // and reading a huge one as int64 would wrap: 18446744073709551615 would come out as -1 and pass
  // the range test.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > std::uint64_t(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(number);
  }
  if (value.is_number_float()) {
    // A float counts when it has no fraction, so 5.0 gives 5 and 5.5 gives nothing. The range test
    // must come before the cast, since converting a double outside the int32 range is undefined.
    const double number = value.get<double>();
    if (number != std::trunc(number) || number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(number);
  }
  return std::nullopt;
}

// The parsed file: a document of everything, except that the model's vocabulary is kept as its
// entries in file order (later entries win where two pieces share an id), which a parsed object
// would lose.
class TokenizerDocument {
 public:
  using string_t = json::string_t;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using binary_t = json::binary_t;

  json root;
  std::vector<std::pair<std::string, std::int32_t>> vocabulary;
  // False once a vocabulary value is not a 32-bit id.
  bool vocabularyIsIds = true;

  bool null() { return scalar(json()); }
  bool boolean(bool value) { return scalar(value); }
  bool number_integer(number_integer_t value) { return scalar(value); }
  bool number_unsigned(number_unsigned_t value) { return scalar(value); }
  bool number_float(number_float_t value, const string_t&) { return scalar(value); }
  bool string(string_t& value) { return scalar(std::move(value)); }
  bool binary(binary_t&) { return false; }

  bool key(string_t& name) {
    if (vocabularyDepth_ == 1) {
      piece_ = name;
    } else if (vocabularyDepth_ == 0) {
      key_ = name;
    }
    return true;
  }

  bool start_object(std::size_t) {
    if (vocabularyDepth_ > 0) return enterNested();
    // The root gets an empty object in the vocabulary's place, which lets the constructor see that
    // one was there, while the entries go to the vector. Nothing is pushed on stack_, so close
    // lowers vocabularyDepth_ and does not pop. Clearing first makes a repeated "vocab" member
    // replace the earlier one.
    if (isVocabularyPosition()) {
      insert(json::object());
      vocabulary.clear();
      vocabularyIsIds = true;
      vocabularyDepth_ = 1;
      return true;
    }
    open(json::object());
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    if (vocabularyDepth_ > 0) return enterNested();
    open(json::array());
    return true;
  }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // Whether the object about to open is the value of "vocab" in the root's "model" object.
  bool isVocabularyPosition() const {
    // The two open containers are the root and "model". The is_object test matters because key_
    // goes stale inside arrays: if "model" were an array whose first element is {"vocab": 1}, key_
    // would still read "vocab" when the second element opens.
    return stack_.size() == 2 && keys_[1] == "model" && stack_[1]->is_object() && key_ == "vocab";
  }

  bool enterNested() {
    if (vocabularyDepth_ == 1) vocabularyIsIds = false;
    ++vocabularyDepth_;
    return true;
  }

  // Values at depth 1 are ids and at depth 0 ordinary document values; deeper ones are dropped. A
  // bad id only clears the flag, so the constructor can report an invalid model and not a JSON
  // error.
  bool scalar(json value) {
    if (vocabularyDepth_ == 1) {
      const std::optional<std::int32_t> id = int32Value(value);
      if (id) {
        vocabulary.emplace_back(piece_, *id);
      } else {
        vocabularyIsIds = false;
      }
      return true;
    }
    if (vocabularyDepth_ == 0) insert(std::move(value));
    return true;
  }

  // The returned pointer goes on stack_ when the value is a container. It stays valid while that
  // container is open, because a parent gets its next child only after this one is closed, and
  // only then can an array move its elements.
  json* insert(json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    json& container = *stack_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    json& slot = container[key_];
    slot = std::move(value);
    return &slot;
  }

  void open(json container) {
    std::string name = !stack_.empty() && stack_.back()->is_object() ? key_ : std::string();
    stack_.push_back(insert(std::move(container)));
    keys_.push_back(std::move(name));
  }

  bool close() {
    if (vocabularyDepth_ > 0) {
      --vocabularyDepth_;
      return true;
    }
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }

  std::vector<json*> stack_;
  std::vector<std::string> keys_;  // the member name each open container has in its parent
  std::string key_;
  std::string piece_;
  int vocabularyDepth_ = 0;  // inside the vocabulary: 1 for its own members
};

TokenizerDocument parsed(const platform::Data& contents) {
  TokenizerDocument document;
  // The handler's parse_error returns false and does not throw, so malformed JSON surfaces here as
  // the platform's error, not as an nlohmann exception.
  if (!json::sax_parse(contents.begin(), contents.end(), &document)) {
    throw platform::jsonReadCorruptError();
  }
  return document;
}

// Gives null both for a missing member and for a value that is no object, so callers need no
// separate type test. The pointer leads into object and lasts no longer than it.
const json* member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// Merge ranks by "left right" key. A key listed twice keeps its later rank; an entry that gives
// no pair keeps its place in the numbering.
std::unordered_map<std::string, int> mergeRanks(const json* merges) {
  std::unordered_map<std::string, int> ranks;
  ranks.reserve(kMergeRoom);
  const auto entries = merges ? BpeMerges::read(*merges) : std::nullopt;
  if (!entries) return ranks;
  for (std::size_t rank = 0; rank < entries->size(); ++rank) {
    if (const auto& merge = (*entries)[rank]) {
      ranks.insert_or_assign(merge->first + " " + merge->second, static_cast<int>(rank));
    }
  }
  return ranks;
}

// The last Split step's pattern of a sequence of pre-tokenizers, else the default.
std::string splitPattern(const json& root) {
  std::string pattern(LFM3AudioTokenizer::kDefaultPattern);
  const json* preTokenizer = member(root, "pre_tokenizer");
  const json* steps = preTokenizer ? member(*preTokenizer, "pretokenizers") : nullptr;
  if (steps == nullptr || !steps->is_array()) return pattern;
  for (const json& step : *steps) {
    const json* type = member(step, "type");
    const json* split = member(step, "pattern");
    const json* regex = split ? member(*split, "Regex") : nullptr;
    if (type && *type == "Split" && regex && regex->is_string()) pattern = regex->get<std::string>();
  }
  return pattern;
}

// Bytes that stand for themselves; the others take the code points from 256 on.
bool isPrintableByte(int byte) {
  return (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || (byte >= 174 && byte <= 255);
}

// Two bytes are enough, as the mapping never goes beyond code point 323: 68 of the 256 bytes are
// not printable and take 256 to 323. The space, byte 32, becomes 288, written as C4 A0.
std::string utf8(char32_t scalar) {
  std::string text;
  if (scalar < 0x80) {
    text.push_back(static_cast<char>(scalar));
  } else {
    text.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
    text.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  }
  return text;
}

bool isContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

LFM3AudioTokenizer::LFM3AudioTokenizer(const std::filesystem::path& file) {
  const TokenizerDocument document =
      parsed(platform::Data::contentsOfRegularFile(file, kMaxTokenizerBytes));
  const json* model = member(document.root, "model");
  const json* vocabulary = model ? member(*model, "vocab") : nullptr;
  if (vocabulary == nullptr || !vocabulary->is_object() || !document.vocabularyIsIds) {
    throw LFM3AudioError::invalidModel(file.filename().string() + " is not a BPE tokenizer.json");
  }

  vocab_.reserve(document.vocabulary.size() + kExtraVocabularyRoom);
  idToToken_.reserve(document.vocabulary.size() + kExtraVocabularyRoom);
  for (const auto& [piece, id] : document.vocabulary) {
    vocab_.insert_or_assign(piece, id);
    idToToken_.insert_or_assign(id, piece);
  }
  ranks_ = mergeRanks(member(*model, "merges"));

  const json* addedTokens = member(document.root, "added_tokens");
  if (addedTokens && addedTokens->is_array()) {
    for (const json& entry : *addedTokens) {
      const json* content = member(entry, "content");
      const json* idValue = member(entry, "id");
      const std::optional<std::int32_t> id = idValue ? int32Value(*idValue) : std::nullopt;
      if (content == nullptr || !content->is_string() || !id) continue;
      const std::string text = content->get<std::string>();
      added_.push_back({text, *id});
      // Runs after the vocabulary is stored, so that an added token wins over a vocabulary piece
      // with the same text or id.
      vocab_.insert_or_assign(text, *id);
      idToToken_.insert_or_assign(*id, text);
      const json* special = member(entry, "special");
      if (special && special->is_boolean() && special->get<bool>()) specialIds_.insert(*id);
    }
  }

  charToByte_.fill(-1);
  char32_t nextSubstitute = 256;
  for (int byte = 0; byte < 256; ++byte) {
    const char32_t character = isPrintableByte(byte) ? static_cast<char32_t>(byte) : nextSubstitute++;
    byteToChar_[byte] = utf8(character);
    charToByte_[character] = static_cast<std::int16_t>(byte);
  }

  // encode takes the first token in this order when several start at the same place, so the
  // longest must lead: for "ab" and "abc" in "xabc", both are found at 1 and "abc" wins. The
  // stable sort leaves tokens of equal length in file order.
  std::stable_sort(added_.begin(), added_.end(), [](const AddedToken& a, const AddedToken& b) {
    return platform::UnicodeText::characterCount(a.content) >
           platform::UnicodeText::characterCount(b.content);
  });
  for (const AddedToken& token : added_) addedIds_.insert(token.id);

  regex_ = std::make_unique<platform::RegularExpression>(splitPattern(document.root));
  const json* ignoreMerges = member(*model, "ignore_merges");
  ignoreMerges_ = ignoreMerges && ignoreMerges->is_boolean() && ignoreMerges->get<bool>();
}

LFM3AudioTokenizer::~LFM3AudioTokenizer() = default;

std::vector<std::int32_t> LFM3AudioTokenizer::encode(std::string_view text) {
  std::vector<std::int32_t> ids;
  // Where each added token next occurs at or after the position searched from; the first
  // occurrence from an earlier position stays the first as long as it lies ahead.
  constexpr std::size_t kNotSearched = std::string_view::npos - 1;
  std::vector<std::size_t> next(added_.size(), kNotSearched);
  std::size_t position = 0;
  while (position < text.size()) {
    std::size_t earliest = std::string_view::npos;
    std::size_t earliestToken = 0;
    for (std::size_t i = 0; i < added_.size(); ++i) {
      // Empty content would be found at position itself with length 0, and the loop would never
      // advance.
      if (added_[i].content.empty()) continue;
      // A stored hit is searched again only when it lies behind position, either used or
      // overlapped by another token. npos is final, since a token absent from here on is absent
      // from any later start too.
      if (next[i] == kNotSearched || (next[i] != std::string_view::npos && next[i] < position)) {
        next[i] = text.find(added_[i].content, position);
      }
      if (next[i] < earliest) {
        earliest = next[i];
        earliestToken = i;
      }
    }
    if (earliest == std::string_view::npos) {
      encodeOrdinary(text.substr(position), ids);
      break;
    }
    // For "hi<e>yo" with the added token "<e>", "hi" is encoded here, the token's id follows and
    // position moves to 5; the next search finds nothing, and "yo" is encoded as the rest.
    if (earliest > position) encodeOrdinary(text.substr(position, earliest - position), ids);
    ids.push_back(added_[earliestToken].id);
    position = earliest + added_[earliestToken].content.size();
  }
  return ids;
}

// The expression works on UTF-16, so its match ranges count 16-bit units and would be wrong as
// offsets into text. Characters that no match covers give no ids.
void LFM3AudioTokenizer::encodeOrdinary(std::string_view text, std::vector<std::int32_t>& ids) {
  const std::u16string units = platform::UnicodeText::utf16(text);
  for (const platform::RegularExpression::Match& match : regex_->matches(std::u16string_view(units))) {
    const std::vector<std::int32_t> pieceIds =
        encodePiece(platform::RegularExpression::substring(units, match.range()));
    ids.insert(ids.end(), pieceIds.begin(), pieceIds.end());
  }
}

std::vector<std::int32_t> LFM3AudioTokenizer::encodePiece(const std::string& piece) {
  if (const auto cached = cache_.find(piece); cached != cache_.end()) return cached->second;
  std::string mapped;
  mapped.reserve(piece.size() * 2);
  for (unsigned char byte : piece) mapped += byteToChar_[byte];
  std::vector<std::int32_t> ids;
  const auto whole = ignoreMerges_ ? vocab_.find(mapped) : vocab_.end();
  if (whole != vocab_.end()) {
    ids.push_back(whole->second);
  } else {
    ids = bpe(mapped);
  }
  // The key is the raw piece, not its mapped form. Nothing is evicted: once the limit is reached,
  // new pieces are worked out at each use.
  if (cache_.size() < kCacheLimit) cache_.emplace(piece, ids);
  return ids;
}

// Each round joins the pair with the lowest rank, the leftmost on a tie, until no neighbours form
// a known pair. With ranks "l o" 5, "o w" 7 and "lo w" 9, "low" starts as l, o, w; 5 beats 7 and
// gives lo, w, and then rank 9 gives low. Every round shortens the list, so the loop ends.
std::vector<std::int32_t> LFM3AudioTokenizer::bpe(std::string_view word) const {
  std::vector<std::string> symbols = symbolsOf(word);
  std::string key;
  std::vector<std::string> merged;
  while (symbols.size() >= 2) {
    int bestRank = std::numeric_limits<int>::max();
    std::size_t best = symbols.size();
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      key.assign(symbols[i]).append(" ").append(symbols[i + 1]);
      const auto rank = ranks_.find(key);
      if (rank != ranks_.end() && rank->second < bestRank) {
        bestRank = rank->second;
        best = i;
      }
    }
    if (best == symbols.size()) break;
    const std::string left = symbols[best];
    const std::string right = symbols[best + 1];
    merged.clear();
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      // All occurrences of the pair are joined in one pass, and skipping the right half keeps
      // overlaps apart: a, a, a becomes aa, a.
      if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
        merged.push_back(left + right);
        ++i;
      } else {
        merged.push_back(std::move(symbols[i]));
      }
    }
    std::swap(symbols, merged);
  }
  std::vector<std::int32_t> ids;
  ids.reserve(symbols.size());
  for (const std::string& symbol : symbols) {
    const auto id = vocab_.find(symbol);
    // A symbol the vocabulary lacks gives id 0, so there is one id per symbol.
    ids.push_back(id == vocab_.end() ? 0 : id->second);
  }
  return ids;
}

std::vector<std::string> LFM3AudioTokenizer::symbolsOf(std::string_view word) const {
  // A word of mapped characters splits at every scalar, since none of them joins its neighbour
  // into one character; anything else takes the full character rules.
  std::vector<std::string> symbols;
  for (std::size_t start = 0; start < word.size();) {
    std::size_t end = start + 1;
    while (end < word.size() && isContinuationByte(word[end])) ++end;
    std::string_view symbol = word.substr(start, end - start);
    if (byteOf(symbol) < 0) return platform::UnicodeText::characters(word);
    symbols.emplace_back(symbol);
    start = end;
  }
  return symbols;
}

// Undoes utf8 and the byte mapping: C4 A0 gives (4 << 6) | 32 = 288, which the table turns into
// byte 32, a space. Longer forms give -1, as no mapped character needs three bytes.
int LFM3AudioTokenizer::byteOf(std::string_view character) const {
  char32_t scalar = 0;
  if (character.size() == 1) {
    scalar = static_cast<unsigned char>(character[0]);
  } else if (character.size() == 2 && (static_cast<unsigned char>(character[0]) & 0xE0) == 0xC0 &&
             isContinuationByte(character[1])) {
    scalar = ((static_cast<unsigned char>(character[0]) & 0x1F) << 6) |
             (static_cast<unsigned char>(character[1]) & 0x3F);
    if (scalar < 0x80) return -1;  // an overlong form is not a character
  } else {
    return -1;
  }
  return scalar < charToByte_.size() ? charToByte_[scalar] : -1;
}

std::string LFM3AudioTokenizer::decode(const std::vector<std::int32_t>& ids, bool skipSpecial) const {
  // Bytes are collected over all ids and decoded once at the end, because a character may be split
  // between tokens: é is C3 A9, and each byte may come from a different id.
  std::string bytes;
  for (std::int32_t id : ids) {
    if (skipSpecial && specialIds_.contains(id)) continue;
    const auto piece = idToToken_.find(id);
    if (piece == idToToken_.end()) continue;
    // Added tokens are stored as plain text, so mapping them back would damage them: a real space,
    // for one, is not a mapped character and would be dropped.
    if (addedIds_.contains(id)) {
      bytes += piece->second;
      continue;
    }
    for (const std::string& character : symbolsOf(piece->second)) {
      const int byte = byteOf(character);
      if (byte >= 0) bytes.push_back(static_cast<char>(byte));
    }
  }
  return platform::UnicodeText::decodingUTF8Lossy(bytes);
}

}  // namespace sonarelle
