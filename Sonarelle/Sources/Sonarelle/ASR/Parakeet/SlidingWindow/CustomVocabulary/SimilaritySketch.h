// SimilaritySketch is what VocabularyRescorer::stringSimilarity needs of a text to bound it from
// above without the edit distance: the text's length in compared characters and how many of them
// fall into each of 32 classes. Texts whose sketches cannot reach a floor need not be compared.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sonarelle {

struct SimilaritySketch {
  std::size_t length = 0;  // characters as stringSimilarity counts them
  // Characters per class; equal characters share a class. Held at 255.
  std::array<std::uint8_t, 32> counts{};

  static SimilaritySketch of(std::string_view text);

  // At least stringSimilarity(a, b) for the texts of `a` and `b`: the edit distance is at least
  // the characters one text has beyond the other, class by class.
  static float ceiling(const SimilaritySketch& a, const SimilaritySketch& b);

  // Whether ceiling(a, b) is not below `floor`. Most pairs are told apart by their lengths alone,
  // a bound the ceiling never exceeds, so those are decided without the classes.
  static bool reaches(const SimilaritySketch& a, const SimilaritySketch& b, float floor) {
    const std::size_t longer = a.length > b.length ? a.length : b.length;
    if (longer < 1) return !(1.0f < floor);
    const std::size_t lengths = a.length > b.length ? a.length - b.length : b.length - a.length;
    if (1.0f - static_cast<float>(lengths) / static_cast<float>(longer) < floor) return false;
    return !(ceiling(a, b) < floor);
  }
};

}  // namespace sonarelle
