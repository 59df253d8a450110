/*
 * Maps each encoder precision to its text and to its encoder file. Parsing scans allCases and
 * compares with rawValue, so a spelling changed in rawValue changes what fromRawValue accepts.
 */
#include "ModelNames/ParakeetEncoderPrecision.h"

#include "ModelNames/CaseLookup.h"

namespace sonarelle {

std::optional<ParakeetEncoderPrecision> ParakeetEncoderPrecision::fromRawValue(
    std::string_view rawValue) {
  return caseWithRawValue<ParakeetEncoderPrecision>(rawValue);
}

std::string_view ParakeetEncoderPrecision::rawValue() const {
  switch (value_) {
    case int8: return "int8";
    // The text has a hyphen, the file name "Encoder_v2.mlmodelc" an underscore; neither can be
    // derived from the other.
    case int8V2: return "int8-v2";
    case int4: return "int4";
  }
  return {};
}

std::string_view ParakeetEncoderPrecision::encoderFileName() const {
  switch (value_) {
    case int8: return "Encoder.mlmodelc";
    case int8V2: return "Encoder_v2.mlmodelc";
    case int4: return "EncoderInt4.mlmodelc";
  }
  return {};
}

}  // namespace sonarelle
