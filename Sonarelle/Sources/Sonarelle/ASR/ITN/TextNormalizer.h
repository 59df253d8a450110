// TextNormalizer is the toolkit's inverse text normalisation interface: where spoken-form output
// ("twenty five") would become written form ("25"). No rule engine is linked, so every
// normalising call returns its input unchanged, rule edits are ignored (addRule logs a warning)
// and both availability flags are false. Callers can be written against it all the same.
//
// Threading: no mutable state; any thread may use any instance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ASR/Parakeet/AsrTypes.h"

namespace sonarelle {

class TextNormalizer {
 public:
  // The process-wide instance, made on first use.
  static TextNormalizer& shared();

  TextNormalizer() = default;

  bool isNativeAvailable() const { return isNativeAvailable_; }
  bool isTnAvailable() const { return false; }

  // Each returns `text` unchanged.
  std::string normalize(const std::string& text) const;
  std::string tnNormalize(const std::string& text) const;
  std::string normalizeSentence(const std::string& text) const;
  std::string tnNormalizeSentence(const std::string& text) const;
  // `maxSpanTokens` is ignored.
  std::string normalizeSentence(const std::string& text, std::uint32_t maxSpanTokens) const;
  // A copy of `result`, equal in every field.
  ASRResult normalize(const ASRResult& result) const;

  // Logs "addRule ignored: NemoTextProcessing engine not linked" (warning, "ITN") on every call
  // and stores nothing.
  void addRule(const std::string& spoken, const std::string& written) const;
  // false: there are no rules.
  bool removeRule(const std::string& spoken) const;
  void clearRules() const {}
  int ruleCount() const { return 0; }
  std::optional<std::string> version() const { return std::nullopt; }

 private:
  const bool isNativeAvailable_ = false;
};

}  // namespace sonarelle
