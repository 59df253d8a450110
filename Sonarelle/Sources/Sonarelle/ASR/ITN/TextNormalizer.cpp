/*
 * Passes text through unchanged. The one-argument string calls all end in tnNormalize, which
 * returns its input, while the overloads taking a span limit or an ASRResult return theirs
 * directly. Rule edits store nothing, so no call affects a later one.
 */
#include "ASR/ITN/TextNormalizer.h"

#include "Shared/AppLogger.h"

namespace sonarelle {

namespace {

const AppLogger& logger() {
  static const AppLogger instance("ITN");
  return instance;
}

}  // namespace

// The language initialises a function-local static once, even if several threads make the first
// call together.
TextNormalizer& TextNormalizer::shared() {
  static TextNormalizer instance;
  return instance;
}

std::string TextNormalizer::normalize(const std::string& text) const { return tnNormalize(text); }

std::string TextNormalizer::tnNormalize(const std::string& text) const { return text; }

std::string TextNormalizer::normalizeSentence(const std::string& text) const { return tnNormalize(text); }

std::string TextNormalizer::tnNormalizeSentence(const std::string& text) const { return tnNormalize(text); }

std::string TextNormalizer::normalizeSentence(const std::string& text, std::uint32_t) const { return text; }

ASRResult TextNormalizer::normalize(const ASRResult& result) const { return result; }

void TextNormalizer::addRule(const std::string&, const std::string&) const {
  logger().warning("addRule ignored: NemoTextProcessing engine not linked");
}

bool TextNormalizer::removeRule(const std::string&) const { return false; }

}  // namespace sonarelle
