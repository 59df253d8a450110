#include "Foundation/JSONCoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace {

TEST(JSONCodingTests, NestingIsCountedOutsideStringsWithoutRecursion) {
  EXPECT_TRUE(platform::jsonNestsWithin("{\"a\":[[1]]}", 3));
  EXPECT_FALSE(platform::jsonNestsWithin("{\"a\":[[1]]}", 2));
  EXPECT_TRUE(platform::jsonNestsWithin("[\"[[[\\\"{{\"]", 1));
  EXPECT_TRUE(platform::jsonNestsWithin("]]]][", 1));
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(platform::jsonNestsWithin(deep));
  const std::string limit = "{\"k\":" + std::string(511, '[') + std::string(511, ']') + "}";
  EXPECT_TRUE(platform::jsonNestsWithin(limit));
  EXPECT_NO_THROW(platform::JSONObjectDecoder::parse(limit));
  EXPECT_THROW(platform::JSONObjectDecoder::parse("{\"k\":" + deep + "}"), platform::DecodingError);
}

TEST(JSONCodingTests, ParseNeedsOneObject) {
  struct Case {
    const char* text;
    DecodingError::Kind kind;
  };
  const Case cases[] = {
      {"{\"a\":", DecodingError::Kind::dataCorrupted},
      {"[1]", DecodingError::Kind::typeMismatch},
      {"12", DecodingError::Kind::typeMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      JSONObjectDecoder::parse(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.domain(), kCocoaErrorDomain);
      EXPECT_EQ(error.code(), 4864);
    }
  }
}

TEST(JSONCodingTests, NumbersAreStrictAboutTheirKind) {
  const auto object = JSONObjectDecoder::parse(
      R"({"whole":5.0,"half":5.5,"big":1e300,"text":"5","flag":true,"nested":{"n":-2}})");
  EXPECT_EQ(object.decodeInt("whole"), 5);
  EXPECT_THROW(object.decodeInt("half"), DecodingError);
  EXPECT_EQ(object.decodeDouble("big"), 1e300);
  EXPECT_THROW(object.decodeFloat("big"), DecodingError);
  EXPECT_THROW(object.decodeDouble("text"), DecodingError);
  EXPECT_THROW(object.decodeInt("flag"), DecodingError);
  EXPECT_EQ(object.decodeObject("nested").decodeInt("n"), -2);
  EXPECT_FALSE(object.decodeIntIfPresent("absent"));
  try {
    object.decodeInt("absent");
    ADD_FAILURE() << "decoded";
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.kind(), DecodingError::Kind::keyNotFound);
    EXPECT_EQ(error.code(), 4865);
    EXPECT_EQ(error.debugDescription(), "No value associated with key $.absent");
  }
}

TEST(JSONCodingTests, NumberArraysCheckEveryElement) {
  const auto object = JSONObjectDecoder::parse(
      R"({"values":[0.1,-2,3e300],"empty":[],"mixed":[1,"2"],"single":1.5,"tooBig":[1e300]})");
  EXPECT_EQ(object.decodeDoubleArray("values"), (std::vector<double>{0.1, -2, 3e300}));
  EXPECT_EQ(object.decodeFloatArray("empty"), std::vector<float>{});
  EXPECT_THROW(object.decodeFloatArray("tooBig"), DecodingError);
  EXPECT_THROW(object.decodeDoubleArray("single"), DecodingError);
  EXPECT_THROW(object.decodeDoubleArray("absent"), DecodingError);
  EXPECT_EQ(object.decodeIntArrayIfPresent("empty"), std::vector<std::int64_t>{});
  EXPECT_FALSE(object.decodeIntArrayIfPresent("absent"));
  try {
    object.decodeDoubleArray("mixed");
    ADD_FAILURE() << "decoded";
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.kind(), DecodingError::Kind::typeMismatch);
    EXPECT_EQ(error.debugDescription(), "Expected a number at $.mixed[1]");
  }
}

TEST(JSONCodingTests, IntegerArraysAndMemberNames) {
  const auto object =
      JSONObjectDecoder::parse(R"({"sizes":[4,2048.0,-1],"bad":[1,2.5],"map":{"b":1,"a":2}})");
  EXPECT_EQ(object.decodeIntArray("sizes"), (std::vector<std::int64_t>{4, 2048, -1}));
  EXPECT_THROW(object.decodeIntArray("bad"), DecodingError);
  EXPECT_EQ(object.decodeObject("map").keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(object.keys(), (std::vector<std::string>{"bad", "map", "sizes"}));
}

TEST(JSONCodingTests, SnakeCaseNamesMatchTheirCamelCaseForms) {
  const std::pair<const char*, const char*> names[] = {
      {"chunk_size", "chunkSize"},   {"chunkSize", "chunkSize"},
      {"enc_n_layers", "encNLayers"}, {"FRAME_DURATION_seconds", "frameDurationSeconds"},
      {"max_nspks", "maxNspks"},     {"__private__", "private"},
      {"n__mels", "nMels"},          {"plain", "plain"},
  };
  for (const auto& [snake, camel] : names) EXPECT_EQ(convertFromSnakeCase(snake), camel) << snake;

  const auto object = JSONObjectDecoder::parse(
      R"({"chunk_size":10,"nested":{"hop_length":160},"list":[{"n_mels":23}],"chunkSize":4})",
      JSONKeyDecodingStrategy::convertFromSnakeCase);
  // Coinciding names keep the first in name order: "chunkSize" sorts before "chunk_size".
  EXPECT_EQ(object.decodeInt("chunkSize"), 4);
  EXPECT_EQ(object.decodeObject("nested").decodeInt("hopLength"), 160);
  EXPECT_EQ(object.decodeObjectArray("list").front().decodeInt("nMels"), 23);
  EXPECT_FALSE(object.contains("chunk_size"));
  // The reader's own errors pass through.
  try {
    object.decodeInt("convKernelSize");
    ADD_FAILURE() << "decoded a missing member";
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.kind(), DecodingError::Kind::keyNotFound);
  }
  EXPECT_THROW(JSONObjectDecoder::parse("{", JSONKeyDecodingStrategy::convertFromSnakeCase),
               DecodingError);
}

TEST(JSONCodingTests, NumberTextsAreShortestAndFinite) {
  EXPECT_EQ(jsonNumber(5.0), "5.0");
  EXPECT_EQ(jsonNumber(0.1f), "0.1");
  EXPECT_THROW(jsonNumber(std::nan("")), EncodingError);
  EXPECT_THROW(jsonNumber(-std::numeric_limits<float>::infinity()), EncodingError);
}

}  // namespace
}  // namespace platform
