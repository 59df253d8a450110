/*
 * Answers questions about a version by switching or comparing on value_, the one piece of state.
 * The switches in isV3Family and repo name each case and have no default, so a compiler that warns
 * about unhandled enumerators points to them when a version is added. The switches in blankId,
 * encoderFileName and jointFileName end in a default, so a new version takes the v3 family's
 * answer there unless it gets its own case.
 */
#include "ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.h"

#include "ModelNames/AsrModelNames.h"

namespace sonarelle {

bool AsrModelVersion::isV3Family() const {
  switch (value_) {
    case v3:
    case redux:
    case ultra:
    case tamsic2:
    case tamsic25:
    case velm3:
    case velm3Clean:
      return true;
    case v2:
    case tdtCtc110m:
    case tdtJa:
      return false;
  }
  // Reached only for a number outside the enumerators, which a cast can put into value_.
  return false;
}

int AsrModelVersion::decoderLayers() const { return value_ == tdtCtc110m ? 1 : 2; }

// loadLocal also uses this as the count of ids a vocabulary must hold: for v2 that is 0 to 1,023.
int AsrModelVersion::blankId() const {
  switch (value_) {
    case v2:
    case tdtCtc110m:
      return 1024;
    case tdtJa:
      return 3072;
    default:
      return 8192;
  }
}

int AsrModelVersion::encoderHiddenSize() const { return value_ == tdtCtc110m ? 512 : 1024; }

bool AsrModelVersion::hasFusedEncoder() const { return value_ == tdtCtc110m; }

Repo AsrModelVersion::repo() const {
  switch (value_) {
    case v2:
      return Repo::parakeetV2;
    case v3:
      return Repo::parakeetV3;
    case redux:
      return Repo::parakeetRedux;
    case ultra:
      return Repo::parakeetUltra;
    case tamsic2:
      return Repo::tamsic2;
    case tamsic25:
      return Repo::tamsic25;
    case velm3:
      return Repo::velm3;
    case velm3Clean:
      return Repo::velm3Clean;
    case tdtCtc110m:
      return Repo::parakeetTdtCtc110m;
    case tdtJa:
      return Repo::parakeetJa;
  }
  return Repo::parakeetV3;
}

// The empty result makes download and isModelValid leave the encoder out of their lists.
std::optional<std::string_view> AsrModelVersion::encoderFileName(
    ParakeetEncoderPrecision precision) const {
  switch (value_) {
    case tdtCtc110m:
      return std::nullopt;
    case v3:
      return precision.encoderFileName();
    case tdtJa:
      return ModelNames::TDTJa::encoderFile;
    default:
      return ModelNames::ASR::encoderFile;
  }
}

std::string_view AsrModelVersion::decoderFileName() const {
  return value_ == tdtJa ? ModelNames::TDTJa::decoderFile : ModelNames::ASR::decoderFile;
}

std::string_view AsrModelVersion::jointFileName() const {
  switch (value_) {
    case v2:
    case tdtCtc110m:
      return ModelNames::ASR::jointFile;
    case tdtJa:
      return ModelNames::TDTJa::jointFile;
    default:
      return ModelNames::ASR::jointV3File;
  }
}

std::string_view AsrModelVersion::vocabularyFileName() const {
  return value_ == tdtJa ? ModelNames::TDTJa::vocabularyFile : ModelNames::ASR::vocabularyFile;
}

std::optional<std::string_view> AsrModelVersion::hubVariant(
    ParakeetEncoderPrecision precision) const {
  if (value_ != v3) return std::nullopt;
  return precision.rawValue();
}

}  // namespace sonarelle
