// BpeMerges reads the merge list ("model.merges") of a byte-pair tokenizer file in either form
// published files use: lines ["left right", …] or pairs [["left", "right"], …]. The CTC
// vocabulary tokenizer and the LFM3-Audio tokenizer read it here, so both take the same files.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sonarelle::BpeMerges {

using Merge = std::pair<std::string, std::string>;

// One entry per element of `merges`, in file order, so that a position is a rank. A line is
// split after its leading spaces at the next space; the right piece is the rest, spaces and all.
// An element without two non-empty pieces (a line with one piece, a pair of another length)
// gives an empty entry. Nothing when `merges` is not an array whose elements are all lines or
// all arrays of strings.
std::optional<std::vector<std::optional<Merge>>> read(const nlohmann::json& merges);

}  // namespace sonarelle::BpeMerges
