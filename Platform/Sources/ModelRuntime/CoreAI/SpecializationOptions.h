// SpecializationOptions tell the Core AI runtime how to specialise a bundle when it loads it:
// the kind of compute unit it should prefer, and whether input shapes will change from run to
// run. A plain value.
#pragma once

namespace platform {

enum class ComputeUnitKind { cpu, gpu, neuralEngine };

struct SpecializationOptions {
  SpecializationOptions() = default;
  explicit SpecializationOptions(ComputeUnitKind kind) : preferredComputeUnitKind(kind) {}

  ComputeUnitKind preferredComputeUnitKind = ComputeUnitKind::cpu;
  bool expectFrequentReshapes = false;

  bool operator==(const SpecializationOptions&) const = default;
};

}  // namespace platform
