#include "CoreMLDataFile.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "ProgramError.h"

namespace platform::mil {

namespace {

constexpr uint32_t kProgramTag = 502;
constexpr size_t kHeaderSize = 83;
constexpr size_t kLengthOffset = 75;
constexpr size_t kKindOffset = 36;
constexpr size_t kTrailerSize = 16;

enum ArrayType : uint64_t { kFloat16 = 65552, kFloat32 = 65568, kDouble = 65600, kInt32 = 131104 };

class Writer {
 public:
  void varint(uint64_t v) {
    while (v >= 0x80) {
      bytes.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    bytes.push_back(static_cast<uint8_t>(v));
  }
  void tag(int field, int wire) { varint(static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wire)); }
  void number(int field, uint64_t v) {
    tag(field, 0);
    varint(v);
  }
  void bytesField(int field, const std::string& s) {
    tag(field, 2);
    varint(s.size());
    bytes.insert(bytes.end(), s.begin(), s.end());
  }
  void message(int field, const Writer& w) {
    tag(field, 2);
    varint(w.bytes.size());
    bytes.insert(bytes.end(), w.bytes.begin(), w.bytes.end());
  }
  void packed(int field, const Shape& values) {
    Writer w;
    for (int64_t v : values) w.varint(static_cast<uint64_t>(v));
    message(field, w);
  }
  std::string str() const { return std::string(bytes.begin(), bytes.end()); }
  std::vector<uint8_t> bytes;
};

uint64_t arrayCode(DataType t) {
  switch (t) {
    case DataType::fp16: return kFloat16;
    case DataType::fp64: return kDouble;
    case DataType::int32: return kInt32;
    default: return kFloat32;
  }
}

Writer arrayType(const FeatureSchema& f) {
  Writer a;
  a.packed(1, f.shape);
  a.number(2, arrayCode(f.dataType));
  if (!f.enumeratedShapes.empty()) {
    Writer list;
    for (const Shape& s : f.enumeratedShapes) {
      Writer one;
      one.packed(1, s);
      list.message(1, one);
    }
    a.message(21, list);
  }
  if (!f.ranges.empty()) {
    Writer ranges;
    for (const auto& [lo, hi] : f.ranges) {
      Writer r;
      r.number(1, static_cast<uint64_t>(lo));
      r.number(2, static_cast<uint64_t>(hi));
      ranges.message(1, r);
    }
    a.message(31, ranges);
  }
  if (f.optional) {
    float v = static_cast<float>(f.defaultValue);
    a.tag(51, 5);
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    a.bytes.insert(a.bytes.end(), b, b + 4);
  }
  return a;
}

Writer feature(const FeatureSchema& f) {
  Writer d;
  d.bytesField(1, f.name);
  if (!f.shortDescription.empty()) d.bytesField(2, f.shortDescription);
  Writer type;
  if (f.kind == FeatureSchema::Kind::state) {
    Writer state;
    state.message(1, arrayType(f));
    type.message(8, state);
  } else {
    type.message(5, arrayType(f));
  }
  if (f.optional) type.number(1000, 1);
  d.message(3, type);
  return d;
}

void features(Writer& w, const FunctionSchema& f, int input, int output, int state) {
  for (const FeatureSchema& s : f.inputs) w.message(input, feature(s));
  for (const FeatureSchema& s : f.outputs) w.message(output, feature(s));
  for (const FeatureSchema& s : f.states) w.message(state, feature(s));
}

// --- reading ---

class Reader {
 public:
  Reader(const uint8_t* p, size_t n, const std::string& file) : p_(p), end_(p + n), file_(file) {}
  bool done() const { return p_ >= end_; }
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ >= end_) fail();
      uint8_t b = *p_++;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    fail();
  }
  // Reads one field: returns its number and wire type; `sub` gets length-delimited content.
  int field(int* wire, Reader* sub, uint64_t* value) {
    uint64_t key = varint();
    *wire = static_cast<int>(key & 7);
    switch (*wire) {
      case 0: *value = varint(); break;
      case 1: skip(8); break;
      case 5:
        if (end_ - p_ < 4) fail();
        std::memcpy(value, p_, 4);
        p_ += 4;
        break;
      case 2: {
        uint64_t n = varint();
        if (n > static_cast<uint64_t>(end_ - p_)) fail();
        *sub = Reader(p_, static_cast<size_t>(n), file_);
        p_ += n;
        break;
      }
      default: fail();
    }
    return static_cast<int>(key >> 3);
  }
  std::string text() const { return std::string(p_, end_); }
  [[noreturn]] void fail() const { throw ModelFormatError(file_, 0, "malformed model description"); }

 private:
  void skip(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) fail();
    p_ += n;
  }
  const uint8_t* p_;
  const uint8_t* end_;
  std::string file_;
};

Shape packedInts(Reader r) {
  Shape s;
  while (!r.done()) s.push_back(static_cast<int64_t>(r.varint()));
  return s;
}

void readArray(Reader r, FeatureSchema& f) {
  while (!r.done()) {
    int wire;
    Reader sub = r;
    uint64_t v = 0;
    int n = r.field(&wire, &sub, &v);
    if (n == 1) {
      if (wire == 2) f.shape = packedInts(sub);
      else f.shape.push_back(static_cast<int64_t>(v));
    } else if (n == 2) {
      f.dataType = v == kFloat16 ? DataType::fp16 : v == kDouble ? DataType::fp64 : v == kInt32 ? DataType::int32 : DataType::fp32;
    } else if (n == 21) {
      while (!sub.done()) {
        Reader one = sub;
        sub.field(&wire, &one, &v);
        while (!one.done()) {
          Reader shape = one;
          one.field(&wire, &shape, &v);
          f.enumeratedShapes.push_back(packedInts(shape));
        }
      }
    } else if (n == 31) {
      while (!sub.done()) {
        Reader range = sub;
        sub.field(&wire, &range, &v);
        std::pair<int64_t, int64_t> bounds{0, -1};
        while (!range.done()) {
          Reader unused = range;
          int k = range.field(&wire, &unused, &v);
          if (k == 1) bounds.first = static_cast<int64_t>(v);
          if (k == 2) bounds.second = static_cast<int64_t>(v);
        }
        f.ranges.push_back(bounds);
      }
    } else if (n == 51) {
      float d;
      std::memcpy(&d, &v, 4);
      f.defaultValue = d;
    }
  }
}

FeatureSchema readFeature(Reader r) {
  FeatureSchema f;
  while (!r.done()) {
    int wire;
    Reader sub = r;
    uint64_t v = 0;
    int n = r.field(&wire, &sub, &v);
    if (n == 1) f.name = sub.text();
    if (n == 2) f.shortDescription = sub.text();
    if (n != 3) continue;
    f.kind = FeatureSchema::Kind::other;
    while (!sub.done()) {
      Reader t = sub;
      int k = sub.field(&wire, &t, &v);
      if (k == 5) {
        f.kind = FeatureSchema::Kind::multiArray;
        readArray(t, f);
      } else if (k == 8) {
        f.kind = FeatureSchema::Kind::state;
        Reader a = t;
        t.field(&wire, &a, &v);
        readArray(a, f);
      } else if (k == 1000) {
        f.optional = v != 0;
      }
    }
  }
  return f;
}

void readFunctionFeatures(Reader r, FunctionSchema& fs, int input, int output, int state, int name) {
  while (!r.done()) {
    int wire;
    Reader sub = r;
    uint64_t v = 0;
    int n = r.field(&wire, &sub, &v);
    if (n == input) fs.inputs.push_back(readFeature(sub));
    else if (n == output) fs.outputs.push_back(readFeature(sub));
    else if (n == state) fs.states.push_back(readFeature(sub));
    else if (n == name) fs.name = sub.text();
  }
}

}  // namespace

void CoreMLDataFile::write(const std::string& path, const ModelSchema& schema) {
  Writer description;
  const FunctionSchema* main = schema.function(schema.defaultFunctionName);
  if (main) features(description, *main, 1, 10, 13);
  if (schema.functions.size() > 1) {
    for (const FunctionSchema& f : schema.functions) {
      Writer fw;
      fw.bytesField(1, f.name);
      features(fw, f, 2, 3, 6);
      description.message(20, fw);
    }
    description.bytesField(21, schema.defaultFunctionName);
  }
  Writer metadata;
  if (!schema.shortDescription.empty()) metadata.bytesField(1, schema.shortDescription);
  if (!schema.version.empty()) metadata.bytesField(2, schema.version);
  if (!schema.author.empty()) metadata.bytesField(3, schema.author);
  if (!schema.license.empty()) metadata.bytesField(4, schema.license);
  for (const auto& [key, value] : schema.userDefined) {
    Writer entry;
    entry.bytesField(1, key);
    entry.bytesField(2, value);
    metadata.message(100, entry);
  }
  description.message(100, metadata);

  std::vector<uint8_t> file(kHeaderSize, 0);
  std::memcpy(file.data(), &kProgramTag, 4);
  std::memcpy(file.data() + kKindOffset, "generic", 7);
  const uint64_t length = description.bytes.size();
  std::memcpy(file.data() + kLengthOffset, &length, 8);
  file.insert(file.end(), description.bytes.begin(), description.bytes.end());
  std::vector<uint8_t> trailer(kTrailerSize, 0);
  std::memcpy(trailer.data(), &kProgramTag, 4);
  file.insert(file.end(), trailer.begin(), trailer.end());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  if (!out) throw ModelFormatError(path, 0, "cannot be written");
}

ModelSchema CoreMLDataFile::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ModelFormatError(path, 0, "cannot be read");
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint32_t tag = 0;
  uint64_t length = 0;
  if (file.size() >= kHeaderSize) {
    std::memcpy(&tag, file.data(), 4);
    std::memcpy(&length, file.data() + kLengthOffset, 8);
  }
  if (tag != kProgramTag || length > file.size() - kHeaderSize) {
    throw ModelFormatError(path, 0, "is not the description of a program model");
  }
  ModelSchema schema;
  FunctionSchema main;
  main.name = "main";
  Reader r(file.data() + kHeaderSize, static_cast<size_t>(length), path);
  while (!r.done()) {
    int wire;
    Reader sub = r;
    uint64_t v = 0;
    int n = r.field(&wire, &sub, &v);
    if (n == 1) main.inputs.push_back(readFeature(sub));
    else if (n == 10) main.outputs.push_back(readFeature(sub));
    else if (n == 13) main.states.push_back(readFeature(sub));
    else if (n == 20) {
      FunctionSchema fs;
      readFunctionFeatures(sub, fs, 2, 3, 6, 1);
      schema.functions.push_back(std::move(fs));
    } else if (n == 21) {
      schema.defaultFunctionName = sub.text();
    } else if (n == 100) {
      while (!sub.done()) {
        Reader m = sub;
        int k = sub.field(&wire, &m, &v);
        if (k == 1) schema.shortDescription = m.text();
        if (k == 2) schema.version = m.text();
        if (k == 3) schema.author = m.text();
        if (k == 4) schema.license = m.text();
        if (k != 100) continue;
        std::string key, value;
        while (!m.done()) {
          Reader e = m;
          int part = m.field(&wire, &e, &v);
          if (part == 1) key = e.text();
          if (part == 2) value = e.text();
        }
        schema.userDefined[key] = value;
      }
    }
  }
  if (!schema.function(schema.defaultFunctionName)) {
    main.name = schema.defaultFunctionName;
    schema.functions.insert(schema.functions.begin(), std::move(main));
  }
  return schema;
}

}  // namespace platform::mil
