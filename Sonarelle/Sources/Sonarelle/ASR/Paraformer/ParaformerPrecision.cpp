/*
 * Maps the two precisions to their raw text and model names. Each accessor tests for int8 and
 * treats anything else as fp16, so a third case would silently take the fp16 names until handled
 * here.
 */
#include "ASR/Paraformer/ParaformerPrecision.h"

#include "ModelNames/AsrModelNames.h"
#include "ModelNames/CaseLookup.h"

namespace sonarelle {

std::optional<ParaformerPrecision> ParaformerPrecision::fromRawValue(std::string_view rawValue) {
  return caseWithRawValue<ParaformerPrecision>(rawValue);
}

std::string_view ParaformerPrecision::rawValue() const { return value_ == int8 ? "int8" : "fp16"; }

std::string_view ParaformerPrecision::encoderModelName() const {
  return value_ == int8 ? ModelNames::ParaformerZh::encoderInt8 : ModelNames::ParaformerZh::encoder;
}

std::string_view ParaformerPrecision::decoderModelName() const {
  return value_ == int8 ? ModelNames::ParaformerZh::decoderInt8 : ModelNames::ParaformerZh::decoder;
}

}  // namespace sonarelle
