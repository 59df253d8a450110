/*
 * Turns an encoder precision into its raw string, model name and compute units, and parses the raw
 * string back through the shared case lookup. The raw string and the model name each come from a
 * switch over the stored case.
 */
#include "ASR/SenseVoice/SenseVoiceEncoderPrecision.h"

#include "ModelNames/AsrModelNames.h"
#include "ModelNames/CaseLookup.h"

namespace sonarelle {

std::optional<SenseVoiceEncoderPrecision> SenseVoiceEncoderPrecision::fromRawValue(
    std::string_view rawValue) {
  return caseWithRawValue<SenseVoiceEncoderPrecision>(rawValue);
}

std::string_view SenseVoiceEncoderPrecision::rawValue() const {
  switch (value_) {
    case fp16: return "fp16";
    case int8: return "int8";
    case fp32: return "fp32";
  }
  // Reached only if value_ holds no listed enumerator, for example after a cast; it then answers
  // as fp16.
  return "fp16";
}

std::string_view SenseVoiceEncoderPrecision::encoderModelName() const {
  switch (value_) {
    case fp16: return ModelNames::SenseVoice::encoder;
    case int8: return ModelNames::SenseVoice::encoderInt8;
    case fp32: return ModelNames::SenseVoice::encoderFp32;
  }
  return ModelNames::SenseVoice::encoder;
}

platform::MLComputeUnits SenseVoiceEncoderPrecision::encoderComputeUnits() const {
  return value_ == fp32 ? platform::MLComputeUnits::all
                        : platform::MLComputeUnits::cpuAndNeuralEngine;
}

}  // namespace sonarelle
