// Loading a vocabulary file with the CTC spotting model's own token ids.
#include <utility>

#include "ASR/Parakeet/SlidingWindow/CTC/CtcTokenizer.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"

namespace sonarelle {

// Unlike tokenizingMissingCtcTokens, this encodes every term afresh and reports neither counts nor
// dropped texts.
CustomVocabularyContext::CtcTokenizedVocabulary CustomVocabularyContext::loadWithCtcTokens(
    const std::string& path, CtcModelVariant ctcVariant) {
  const std::filesystem::path folder = CtcModels::download(std::nullopt, ctcVariant, false);
  CtcModels models = CtcModels::load(folder, ctcVariant);
  // Loading cleans the texts, so the ids computed below belong to the cleaned text and not to the
  // spelling in the file.
  CustomVocabularyContext vocabulary = loadVocabularyFile(path);
  const std::shared_ptr<CtcTokenizer> tokenizer =
      CtcTokenizer::load(CtcModels::defaultCacheDirectory(ctcVariant));

  std::vector<CustomVocabularyTerm> terms;
  terms.reserve(vocabulary.terms.size());
  for (const CustomVocabularyTerm& term : vocabulary.terms) {
    std::vector<int> ids = tokenizer->encode(term.text());
    // Skipping here means that each term in the result has at least one CTC token id.
    if (ids.empty()) continue;
    terms.emplace_back(term.text(), term.weight(), term.aliases(), std::nullopt, std::move(ids),
                       term.minSimilarity());
  }
  // Only the term list is replaced; the settings read from the file stay in place.
  vocabulary.terms = std::move(terms);
  return {std::move(vocabulary), std::move(models)};
}

}  // namespace sonarelle
