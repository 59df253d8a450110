/*
 * Gives each failure kind its error code and exit status from one table indexed by the kind's enum
 * value. code and exitStatus read that table, and errorDescription returns the code.
 */
#include "SablewickDiarizerCore/DiarizerFailure.h"

namespace sablewick {

namespace {

struct KindInfo {
  std::string code;
  std::int32_t exitStatus;
};

const KindInfo& infoOf(DiarizerFailure::Kind kind) {
  // Rows follow the order of Kind, because the kind's number is the index: inputUnreadable is 2
  // and gives 66. A new kind needs a row here, in the same place, and an entry in allCases.
  static const std::array<KindInfo, 5> infos = {{
      {"usage_invalid", 64},
      {"models_missing", 65},
      {"input_unreadable", 66},
      {"diarization_failed", 70},
      {"output_failed", 73},
  }};
  return infos[static_cast<std::size_t>(kind)];
}

}  // namespace

DiarizerFailure::DiarizerFailure(Kind kind)
    : platform::Error("SablewickDiarizerCore.DiarizerFailure", static_cast<long>(kind)),
      kind_(kind) {}

const std::array<DiarizerFailure::Kind, 5>& DiarizerFailure::allCases() {
  static const std::array<Kind, 5> cases = {Kind::usageInvalid, Kind::modelsMissing,
                                            Kind::inputUnreadable, Kind::diarizationFailed,
                                            Kind::outputFailed};
  return cases;
}

const std::string& DiarizerFailure::code() const { return infoOf(kind_).code; }

std::int32_t DiarizerFailure::exitStatus() const { return infoOf(kind_).exitStatus; }

std::string DiarizerFailure::errorDescription() const { return code(); }

std::shared_ptr<const platform::Error> DiarizerFailure::clone() const {
  return std::make_shared<DiarizerFailure>(*this);
}

}  // namespace sablewick
