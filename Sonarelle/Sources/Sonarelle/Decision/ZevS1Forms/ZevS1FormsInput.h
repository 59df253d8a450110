// ZevS1FormsInput is one request encoded for the forms model. Text enters as raw UTF-8 bytes,
// each byte b as the id b + 1 (1 … 256), with 0 marking an empty position: the context's first
// 224 bytes, and each option's first 96 bytes in a slot of its own. Cuts fall on byte
// boundaries, possibly inside a multi-byte character.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sonarelle {

struct ZevS1FormsInput {
  std::vector<std::int32_t> contextIds;  // 224 ids
  std::vector<std::int32_t> optionIds;   // 32 slots of 96 ids, slot i at i × 96
  std::vector<std::int32_t> optionMask;  // 32 flags: 1 for each present option
  bool contextWasTruncated = false;      // the context has more than 224 bytes
  std::vector<int> truncatedOptionIndices;  // ascending: options of more than 96 bytes

  // Encodes `context` and `options`. Throws ZevS1FormsError: emptyContext for a context without
  // bytes (checked first), invalidOptionCount outside 2 … 32 options, emptyOption(i) for the
  // first empty option.
  ZevS1FormsInput(const std::string& context, const std::vector<std::string>& options);
};

}  // namespace sonarelle
