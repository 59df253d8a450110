/*
 * Turns the JSON of a byte-pair tokenizer into lookup tables and uses them to encode text. Loading
 * checks the document from the outside in, copies the vocabulary, merges and added tokens out of
 * it, and hands them to the constructor, which derives a pair-to-rank table from the merge order.
 * Encoding prepares the text, then repeatedly asks that table for the best adjacent pair and joins
 * it, and finally maps each remaining symbol to an id. The tables are filled during construction
 * and only read by encoding.
 */
#include "ASR/Parakeet/SlidingWindow/CTC/BpeTokenizer.h"

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "ASR/Shared/BpeMerges.h"
#include "Foundation/Data.h"
#include "Foundation/FileManager.h"
#include "Foundation/JSONCoding.h"
#include "Foundation/UnicodeText.h"

namespace sonarelle {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kWordBoundary = "\u2581";
constexpr std::string_view kUnknownToken = "<unk>";

// Parsed non-negative integers are stored as unsigned, so that case is compared in unsigned form
// first; a huge value read as signed could wrap into range. 2147483647 is accepted, 2147483648
// gives nothing, and 3.0 gives nothing because it is stored as a float.
std::optional<int> integerId(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    const auto id = value.get<std::uint64_t>();
    if (id > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    return static_cast<int>(id);
  }
  const auto id = value.get<std::int64_t>();
  if (id < std::numeric_limits<int>::min() || id > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(id);
}

// The result points into `object`, so it may be used only while that document lives.
const Json* member(const Json& object, const char* name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// One unusable id fails the whole vocabulary, whereas a bad added token is merely passed over.
std::unordered_map<std::string, int> readVocab(const Json& model) {
  const Json* vocab = member(model, "vocab");
  if (vocab == nullptr || !vocab->is_object()) throw BpeTokenizer::Error::missingField("model.vocab");
  std::unordered_map<std::string, int> pieces;
  pieces.reserve(vocab->size());
  for (const auto& [piece, value] : vocab->items()) {
    const std::optional<int> id = integerId(value);
    if (!id) throw BpeTokenizer::Error::missingField("model.vocab");
    pieces[piece] = *id;
  }
  return pieces;
}

std::vector<std::pair<std::string, std::string>> readMerges(const Json& model) {
  const Json* merges = member(model, "merges");
  // An absent list and one that cannot be read both end up empty here and so raise the same error.
  const auto entries = merges ? BpeMerges::read(*merges) : std::nullopt;
  if (!entries) throw BpeTokenizer::Error::missingField("model.merges");
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(entries->size());
  for (const auto& entry : *entries) {
    // Dropping an entry closes the gap: if the second of three is skipped, the third moves from
    // position 2 to 1. Relative order, which is what merging compares, stays the same.
    if (entry) pairs.push_back(*entry);
  }
  return pairs;
}

std::unordered_map<std::string, int> readAddedTokens(const Json& root) {
  std::unordered_map<std::string, int> added;
  const Json* tokens = member(root, "added_tokens");
  if (tokens == nullptr || !tokens->is_array()) return added;
  for (const Json& entry : *tokens) {
    if (!entry.is_object()) continue;
    const Json* content = member(entry, "content");
    const Json* id = member(entry, "id");
    if (content == nullptr || !content->is_string() || id == nullptr) continue;
    if (const std::optional<int> value = integerId(*id)) {
      // When two entries share the same content, the later id replaces the earlier.
      added[content->get<std::string>()] = *value;
    }
  }
  return added;
}

}  // namespace

std::shared_ptr<BpeTokenizer> BpeTokenizer::load(const fs::path& folder) {
  const fs::path file = folder / "tokenizer.json";
  if (!platform::FileManager::fileExists(file)) {
    throw Error::fileNotFound(platform::URL::fileURL(file));
  }
  const platform::Data bytes = platform::Data::contentsOfRegularFile(file, maxFileBytes);
  // Parsed documents are built and walked recursively; refuse what nests deeper first.
  const Json root = platform::jsonNestsWithin(bytes.view())
                        ? Json::parse(bytes.view(), nullptr, false)
                        : Json(Json::value_t::discarded);
  // Parsing runs with exceptions off, so a syntax error arrives as a discarded value, the same
  // value used for excessive nesting.
  if (root.is_discarded()) {
    throw platform::DecodingError(platform::DecodingError::Kind::dataCorrupted,
                                  "The given data was not valid JSON.");
  }
  if (!root.is_object()) throw Error::invalidJSON("Root is not a dictionary");
  const Json* model = member(root, "model");
  if (model == nullptr || !model->is_object()) throw Error::missingField("model");
  const Json* type = member(*model, "type");
  if (type == nullptr || !type->is_string()) throw Error::missingField("model.type");
  if (type->get_ref<const std::string&>() != "BPE") {
    throw Error::unsupportedTokenizerType(type->get<std::string>());
  }
  std::unordered_map<std::string, int> vocab = readVocab(*model);
  std::vector<std::pair<std::string, std::string>> merges = readMerges(*model);
  return std::make_shared<BpeTokenizer>(std::move(vocab), std::move(merges), readAddedTokens(root));
}

BpeTokenizer::BpeTokenizer(std::unordered_map<std::string, int> vocab,
                           std::vector<std::pair<std::string, std::string>> merges,
                           std::unordered_map<std::string, int> addedTokens)
    : vocab_(std::move(vocab)), merges_(std::move(merges)), addedTokens_(std::move(addedTokens)) {
  ranks_.reserve(merges_.size());
  for (std::size_t position = 0; position < merges_.size(); ++position) {
    // try_emplace keeps the first position of a repeated pair: listed at 3 and again at 7, it has
    // rank 3. The body reads `merges_`, since the parameter has already been moved from.
    ranks_.try_emplace(merges_[position], position);
  }
}

// Mixing shifted copies of the left hash makes the order of the pieces count. A plain XOR would
// give (a, b) and (b, a) the same hash, and every pair of equal pieces zero.
std::size_t BpeTokenizer::PairHash::operator()(
    const std::pair<std::string, std::string>& pair) const {
  const std::size_t left = std::hash<std::string>()(pair.first);
  return left ^ (std::hash<std::string>()(pair.second) + 0x9e3779b97f4a7c15ULL + (left << 6) +
                 (left >> 2));
}

std::optional<std::size_t> BpeTokenizer::rank(const std::string& left,
                                              const std::string& right) const {
  const auto found = ranks_.find({left, right});
  if (found == ranks_.end()) return std::nullopt;
  return found->second;
}

// Both tables are searched for the symbol itself before either is searched for the unknown token,
// so a vocabulary piece is found even when the added tokens hold "<unk>".
int BpeTokenizer::idOf(const std::string& symbol) const {
  for (const auto* table : {&addedTokens_, &vocab_}) {
    if (const auto found = table->find(symbol); found != table->end()) return found->second;
  }
  const std::string unknown(kUnknownToken);
  for (const auto* table : {&addedTokens_, &vocab_}) {
    if (const auto found = table->find(unknown); found != table->end()) return found->second;
  }
  return 0;
}

// With merges (a, b) then (▁, ab), "Ab ab" and a leading marker start as ▁ a b ▁ a b, become ▁ ab
// ▁ ab, then ▁ab ▁ab, giving two ids. Added tokens are not looked for in the raw text; one matches
// only if a final symbol equals it.
std::vector<int> BpeTokenizer::encode(std::string_view text, bool /*addSpecialTokens*/,
                                      bool prependWordBoundary) const {
  namespace unicode = platform::UnicodeText;
  // NFKC must come before the space replacement, because it can produce plain spaces, for example
  // from a no-break space.
  std::string normalised = unicode::nfkc(unicode::lowercased(text));
  std::string marked = prependWordBoundary ? std::string(kWordBoundary) : std::string();
  // Going byte by byte cannot split a character, as 0x20 never occurs inside a multi-byte UTF-8
  // sequence. Each space gets its own marker, so runs are not collapsed; tabs and newlines pass
  // through.
  for (const char byte : normalised) {
    if (byte == ' ') {
      marked += kWordBoundary;
    } else {
      marked += byte;
    }
  }
  std::vector<std::string> symbols = unicode::characters(marked);

  // Each pass joins at least one pair, so the list shrinks and the loop ends. Ranks are looked up
  // afresh because a join creates new neighbours.
  while (symbols.size() >= 2) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      const std::optional<std::size_t> found = rank(symbols[i], symbols[i + 1]);
      if (found && (!best || *found < *best)) best = found;
    }
    if (!best) break;
    // These refer to the merge list, not to `symbols`, so they stay valid while symbols are moved
    // out below.
    const auto& [left, right] = merges_[*best];
    std::vector<std::string> merged;
    merged.reserve(symbols.size());
    for (std::size_t i = 0; i < symbols.size();) {
      // Matching runs left to right without overlap: for the pair (a, a), a a a becomes aa a.
      if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
        merged.push_back(symbols[i] + symbols[i + 1]);
        i += 2;
      } else {
        merged.push_back(std::move(symbols[i]));
        i += 1;
      }
    }
    symbols = std::move(merged);
  }

  std::vector<int> ids;
  ids.reserve(symbols.size());
  for (const std::string& symbol : symbols) ids.push_back(idOf(symbol));
  return ids;
}

// ---- Errors --------------------------------------------------------------------------------

BpeTokenizer::Error::Error(Kind kind, std::string payload, std::optional<platform::URL> file)
    : platform::Error("Sonarelle.BpeTokenizer.Error", static_cast<long>(kind)),
      kind_(kind),
      payload_(std::move(payload)),
      file_(std::move(file)) {}

BpeTokenizer::Error BpeTokenizer::Error::fileNotFound(platform::URL file) {
  return Error(Kind::fileNotFound, {}, std::move(file));
}

BpeTokenizer::Error BpeTokenizer::Error::invalidJSON(std::string detail) {
  return Error(Kind::invalidJSON, std::move(detail), std::nullopt);
}

BpeTokenizer::Error BpeTokenizer::Error::missingField(std::string field) {
  return Error(Kind::missingField, std::move(field), std::nullopt);
}

BpeTokenizer::Error BpeTokenizer::Error::unsupportedTokenizerType(std::string type) {
  return Error(Kind::unsupportedTokenizerType, std::move(type), std::nullopt);
}

// `file_` is dereferenced unchecked: the constructor is private, and the one factory that uses
// fileNotFound sets it.
std::string BpeTokenizer::Error::errorDescription() const {
  switch (kind_) {
    case Kind::fileNotFound: return "tokenizer.json not found at " + file_->path();
    case Kind::invalidJSON: return "Invalid JSON: " + payload_;
    case Kind::missingField: return "Missing required field: " + payload_;
    case Kind::unsupportedTokenizerType:
      return "Unsupported tokenizer type: " + payload_ + ". Only 'BPE' is supported.";
  }
  return {};
}

// Copies the full derived object, so kind, payload and file survive when it is held through the
// base type.
std::shared_ptr<const platform::Error> BpeTokenizer::Error::clone() const {
  return std::make_shared<Error>(*this);
}

}  // namespace sonarelle
