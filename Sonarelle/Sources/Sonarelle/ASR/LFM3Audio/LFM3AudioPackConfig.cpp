/*
 * Turns a pack's JSON file into a checked LFM3AudioPackConfig, writes one back, and derives from
 * it the calls the backbone makes. load reads the file with a size limit, hands it to decode and
 * then applies the checks on hidden size, rope tables, stages and package names, so decode by
 * itself accepts records that load refuses. Integers pass through narrowed, so a value too large
 * for int ends in an error and not in a wrong number. encode mirrors decode key by key, and the
 * two must change together. No state is kept between calls.
 */
#include "ASR/LFM3Audio/LFM3AudioPackConfig.h"

#include <cstdint>
#include <limits>
#include <set>

#include "ASR/LFM3Audio/LFM3AudioConfig.h"
#include "ASR/LFM3Audio/LFM3AudioError.h"
#include "Foundation/Data.h"
#include "Foundation/FileManager.h"
#include "Foundation/JSONCoding.h"
#include "Foundation/JSONWriter.h"

namespace sonarelle {

namespace {

using platform::JSONObjectDecoder;
using platform::JSONWriter;

// A pack configuration is a few kilobytes; anything near this is not one.
constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;

// The decoder yields 64-bit integers, and a bare cast would wrap silently: 4294967297 would become
// 1 and pass as a plausible dimension. Both ends of the int range are accepted, as are zero and
// negative values; the message names the key so that the bad entry can be found.
int narrowed(std::int64_t value, std::string_view key) {
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    throw platform::DecodingError(platform::DecodingError::Kind::dataCorrupted,
                                  "Number " + std::to_string(value) + " for key " +
                                      std::string(key) + " does not fit in Int");
  }
  return static_cast<int>(value);
}

int decodeInt(const JSONObjectDecoder& object, std::string_view key) {
  return narrowed(object.decodeInt(key), key);
}

std::optional<int> decodeIntIfPresent(const JSONObjectDecoder& object, std::string_view key) {
  if (auto value = object.decodeIntIfPresent(key)) return narrowed(*value, key);
  return std::nullopt;
}

std::vector<int> decodeIntArray(const JSONObjectDecoder& object, std::string_view key) {
  std::vector<int> values;
  for (std::int64_t value : object.decodeIntArray(key)) values.push_back(narrowed(value, key));
  return values;
}

// The braces fill Function by position, so the values must stand in the order of its members:
// name, q, span, role, calls. They are evaluated left to right, so the first missing or mistyped
// key is the one reported.
LFM3AudioPackConfig::Function decodeFunction(const JSONObjectDecoder& object) {
  return {object.decodeString("name"), decodeInt(object, "q"), decodeIntIfPresent(object, "span"),
          object.decodeString("role"), object.decodeStringArrayIfPresent("calls")};
}

LFM3AudioPackConfig::Stage decodeStage(const JSONObjectDecoder& object) {
  LFM3AudioPackConfig::Stage stage{object.decodeString("package"), {}};
  for (const JSONObjectDecoder& function : object.decodeObjectArray("functions")) {
    stage.functions.push_back(decodeFunction(function));
  }
  return stage;
}

void writeInt(JSONWriter& writer, std::string_view key, int value) {
  writer.key(key).number(std::to_string(value));
}

void writeInts(JSONWriter& writer, std::string_view key, const std::vector<int>& values) {
  writer.key(key).beginArray();
  for (int value : values) writer.number(std::to_string(value));
  writer.endArray();
}

void writeStrings(JSONWriter& writer, std::string_view key, const std::vector<std::string>& values) {
  writer.key(key).beginArray();
  for (const std::string& value : values) writer.string(value);
  writer.endArray();
}

// span and calls are written only when set. A default in their place would read back as an
// explicit value, and the decoded record would no longer equal the one encoded.
void encodeFunction(JSONWriter& writer, const LFM3AudioPackConfig::Function& function) {
  writer.beginObject().key("name").string(function.name);
  writeInt(writer, "q", function.q);
  if (function.span) writeInt(writer, "span", *function.span);
  writer.key("role").string(function.role);
  if (function.calls) writeStrings(writer, "calls", *function.calls);
  writer.endObject();
}

// Whether a model name stays a single entry of the "coreml/" folder.
bool isPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The test runs on the model name, not on the package string, because removing the extension can
// itself produce a refused name: "...mlpackage" loses its last dot and what follows, and becomes
// "..". The error still quotes the package as the file gives it.
void requirePlainModelName(const std::string& package) {
  if (isPlainFileName(LFM3AudioPackConfig::modelName(package))) return;
  throw LFM3AudioError::invalidModel("pack package name " + package + " is not a file name");
}

// Gives callPlans one string to compare per call list. The bar keeps {"ab", "c"} apart from {"a",
// "bc"}.
std::string joined(const std::vector<std::string>& names) {
  std::string key;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) key += '|';
    key += names[i];
  }
  return key;
}

}  // namespace

LFM3AudioPackConfig LFM3AudioPackConfig::load(const std::filesystem::path& file) {
  if (!platform::FileManager::fileExists(file)) {
    throw LFM3AudioError::modelNotFound(file.filename().string());
  }
  const platform::Data contents = platform::Data::contentsOfRegularFile(file, kMaxConfigBytes);
  LFM3AudioPackConfig config = decode(JSONObjectDecoder::parse(contents.view()));
  const bool expected = config.hiddenSize == LFM3AudioConfig::hiddenSize &&
                        config.rope.contains("full") && config.rope.contains("sliding") &&
                        !config.stages.empty();
  if (!expected) throw LFM3AudioError::invalidModel("unexpected backbone pack config");
  // The package names come from a downloaded file and become paths of the model folder.
  for (const Stage& stage : config.stages) requirePlainModelName(stage.package);
  requirePlainModelName(config.head.package);
  return config;
}

LFM3AudioPackConfig LFM3AudioPackConfig::decode(const JSONObjectDecoder& object) {
  LFM3AudioPackConfig config;
  config.hiddenSize = decodeInt(object, "hidden_size");
  config.vocabSize = decodeInt(object, "vocab_size");
  config.headDim = decodeInt(object, "head_dim");
  config.cacheLen = decodeInt(object, "cache_len");
  config.fifoLen = decodeInt(object, "fifo_len");
  config.slidingWindow = decodeInt(object, "sliding_window");
  const JSONObjectDecoder rope = object.decodeObject("rope");
  // Every name under rope is kept, not just the two that load asks for, so encode can write
  // further tables back.
  for (const std::string& name : rope.keys()) {
    const JSONObjectDecoder entry = rope.decodeObject(name);
    config.rope.emplace(name, Rope{entry.decodeDouble("theta"), decodeInt(entry, "pairs")});
  }
  const JSONObjectDecoder embedding = object.decodeObject("embedding");
  config.embedding = {embedding.decodeString("file"), decodeIntArray(embedding, "shape")};
  for (const JSONObjectDecoder& stage : object.decodeObjectArray("stages")) {
    config.stages.push_back(decodeStage(stage));
  }
  const JSONObjectDecoder prefill = object.decodeObject("prefill");
  config.prefill = {decodeIntArray(prefill, "buckets"), prefill.decodeBool("pad_first")};
  if (auto topk = object.decodeObjectIfPresent("topk")) {
    config.topk = TopK{decodeInt(*topk, "k"), decodeInt(*topk, "chunks"), decodeInt(*topk, "chunk_size")};
  }
  config.head = {object.decodeObject("head").decodeString("package")};
  return config;
}

void LFM3AudioPackConfig::encode(JSONWriter& writer) const {
  writer.beginObject();
  writeInt(writer, "hidden_size", hiddenSize);
  writeInt(writer, "vocab_size", vocabSize);
  writeInt(writer, "head_dim", headDim);
  writeInt(writer, "cache_len", cacheLen);
  writeInt(writer, "fifo_len", fifoLen);
  writeInt(writer, "sliding_window", slidingWindow);
  writer.key("rope").beginObject();
  for (const auto& [name, entry] : rope) {
    writer.key(name).beginObject().key("theta").number(platform::jsonNumber(entry.theta));
    writeInt(writer, "pairs", entry.pairs);
    writer.endObject();
  }
  writer.endObject();
  writer.key("embedding").beginObject().key("file").string(embedding.file);
  writeInts(writer, "shape", embedding.shape);
  writer.endObject();
  writer.key("stages").beginArray();
  for (const Stage& stage : stages) {
    writer.beginObject().key("package").string(stage.package).key("functions").beginArray();
    for (const Function& function : stage.functions) encodeFunction(writer, function);
    writer.endArray().endObject();
  }
  writer.endArray();
  writer.key("prefill").beginObject();
  writeInts(writer, "buckets", prefill.buckets);
  writer.key("pad_first").boolean(prefill.padFirst).endObject();
  if (topk) {
    writer.key("topk").beginObject();
    writeInt(writer, "k", topk->k);
    writeInt(writer, "chunks", topk->chunks);
    writeInt(writer, "chunk_size", topk->chunkSize);
    writer.endObject();
  }
  writer.key("head").beginObject().key("package").string(head.package).endObject();
  writer.endObject();
}

// The last stage's function list stands for the whole backbone. A function without calls runs
// under its own name in each stage, so with three stages "decode" gives {"decode", "decode",
// "decode"} and the key "decode|decode|decode". A list given in the file is taken over as it
// stands, whatever its length.
std::vector<LFM3AudioPackConfig::CallPlan> LFM3AudioPackConfig::callPlans() const {
  std::vector<CallPlan> plans;
  if (stages.empty()) return plans;
  std::set<std::string> seen;
  for (const Function& function : stages.back().functions) {
    if (function.role != "decode" && function.role != "prefill") continue;
    std::vector<std::string> calls =
        function.calls ? *function.calls : std::vector<std::string>(stages.size(), function.name);
    // Only the call list decides what is a duplicate. If two functions share a list but differ in
    // q or span, the earlier one's values stand and the later one is dropped.
    if (!seen.insert(joined(calls)).second) continue;
    plans.push_back({function.q, function.span.value_or(cacheLen), std::move(calls)});
  }
  return plans;
}

// Only a dot inside the last path component counts, so "v1.2/stage" stays whole, while
// "stage0.mlpackage" becomes "stage0" and "a.b.mlpackage" becomes "a.b". Folders in front of the
// name are kept, which is what lets requirePlainModelName see and refuse them.
std::string LFM3AudioPackConfig::modelName(std::string_view package) {
  const std::size_t slash = package.rfind('/');
  const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = package.rfind('.');
  // A name that only starts with "." or ends in "." has no extension.
  const bool hasExtension = dot != std::string_view::npos && dot > nameStart && dot + 1 < package.size();
  return std::string(hasExtension ? package.substr(0, dot) : package);
}

}  // namespace sonarelle
