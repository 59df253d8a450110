/*
 * Maintains the confirmed and volatile text as windows arrive. updateTranscriptionState() places a
 * window's text, takeBack() removes text that a later window dropped, and joinMidWordWindow()
 * attaches a word's continuation to the newest text and returns what is left of the window. Words
 * are compared by canonical equivalence rather than by bytes, and the joining and last-word
 * lookups also ignore case and outer punctuation, because the displayed word may differ from the
 * raw one.
 */
#include "ASR/Parakeet/SlidingWindow/SlidingWindowTranscript.h"

#include <cmath>

#include "Foundation/NumberFormatting.h"
#include "Foundation/UnicodeText.h"
#include "Shared/AppLogger.h"

namespace sonarelle {

namespace {

namespace Text = platform::UnicodeText;

struct Split {
  std::string fragment;
  std::string rest;
};

// Leading spaces skipped, the fragment up to the next space, the rest after the spaces behind it.
Split split(const std::string& text) {
  std::size_t start = text.find_first_not_of(' ');
  if (start == std::string::npos) return {};
  // A failed search gives npos, which std::min turns into the text's length, so both substr calls
  // stay in range. For example, "  ab  cd" gives "ab" and "cd", while "ab" gives "ab" and an empty
  // rest.
  const std::size_t end = std::min(text.find(' ', start), text.size());
  const std::size_t restStart = std::min(text.find_first_not_of(' ', end), text.size());
  return {text.substr(start, end - start), text.substr(restStart)};
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t end = std::min(text.find(' ', position), text.size());
    // Runs of spaces would give empty pieces, so these are skipped. Other white space does not
    // separate words.
    if (end > position) pieces.push_back(text.substr(position, end - position));
    position = end + 1;
  }
  return pieces;
}

bool isPunctuationOrSymbol(char32_t scalar) {
  return Text::contains(Text::CharacterSet::punctuationCharacters, scalar) ||
         Text::contains(Text::CharacterSet::symbols, scalar);
}

bool isPunctuationOrWhiteSpace(char32_t scalar) {
  return Text::contains(Text::CharacterSet::punctuationCharacters, scalar) ||
         Text::contains(Text::CharacterSet::whitespacesAndNewlines, scalar);
}

template <class Predicate>
std::string trimmingScalars(const std::string& text, Predicate trimmed) {
  // Trimming whole scalars keeps a multi-byte one from being cut. Text made up only of trimmed
  // scalars gives an empty string.
  const std::u32string scalars = Text::unicodeScalars(text);
  std::size_t begin = 0;
  std::size_t end = scalars.size();
  while (begin < end && trimmed(scalars[begin])) ++begin;
  while (end > begin && trimmed(scalars[end - 1])) --end;
  return Text::fromUnicodeScalars(std::u32string_view(scalars).substr(begin, end - begin));
}

// A character counts as punctuation or a symbol by its first scalar.
bool characterIsPunctuationOrSymbol(const std::string& character) {
  const std::u32string scalars = Text::unicodeScalars(character);
  return !scalars.empty() && isPunctuationOrSymbol(scalars.front());
}

// Whether `text` ends with `suffix` character by character; its length in characters when so.
std::optional<std::size_t> characterSuffix(const std::vector<std::string>& text,
                                           const std::string& suffix) {
  const std::vector<std::string> tail = Text::characters(suffix);
  if (tail.size() > text.size()) return std::nullopt;
  const std::size_t offset = text.size() - tail.size();
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (!Text::canonicallyEquivalent(text[offset + i], tail[i])) return std::nullopt;
  }
  return tail.size();
}

std::string joined(const std::vector<std::string>& characters, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += characters[i];
  return text;
}

// Removes `candidate` from the end of `transcript` (whole, or after a space); whether it did.
bool removeAtEnd(std::string& transcript, const std::string& candidate) {
  if (Text::canonicallyEquivalent(transcript, candidate)) {
    transcript.clear();
    return true;
  }
  const std::vector<std::string> characters = Text::characters(transcript);
  // The added space restricts the match to whole words and is removed with the candidate: taking
  // "cat" from "good cat" leaves "good", while "concat" stays as it is.
  if (const auto length = characterSuffix(characters, " " + candidate)) {
    transcript = joined(characters, characters.size() - *length);
    return true;
  }
  return false;
}

}  // namespace

std::string SlidingWindowTranscript::appendingVolatile(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " " + b;
}

void SlidingWindowTranscript::updateTranscriptionState(const ASRResult& result,
                                                       const std::string& text, bool shouldConfirm,
                                                       double receivedSeconds,
                                                       double minContextForConfirmation,
                                                       const AppLogger& logger) {
  using platform::NumberFormatting::description;
  using platform::NumberFormatting::formatFixed;
  const std::string confidence = description(result.confidence);
  if (shouldConfirm) {
    // The older volatile text is promoted, not the window that confirms it. With confirmed "a",
    // volatile "b" and text "c", the result is confirmed "a b" and volatile "c".
    if (!volatileTranscript.empty()) {
      confirmedTranscript = appendingVolatile(confirmedTranscript, volatileTranscript);
    }
    volatileTranscript = text;
    logger.debug("CONFIRMED (" + confidence + ", " + formatFixed(receivedSeconds, 1) +
                 "s context): promoted to confirmed; new volatile '" + text + "'");
    return;
  }
  volatileTranscript = appendingVolatile(volatileTranscript, text);
  // Only chooses the wording of the log line; whether to confirm was already decided by the
  // caller.
  const bool enoughContext = receivedSeconds >= minContextForConfirmation;
  const std::string reason = enoughContext
                                 ? std::string("low confidence")
                                 : "insufficient context (" + formatFixed(receivedSeconds, 1) + "s)";
  logger.debug("VOLATILE (" + confidence + "): " + reason + " - updated volatile '" + text + "'");
}

// Removes at most one occurrence and leaves both transcripts alone when nothing matches. The last
// word as rendered is the second candidate, for when the transcript shows something other than the
// dropped text.
void SlidingWindowTranscript::takeBack(const std::string& droppedText) {
  if (droppedText.empty()) return;
  std::vector<std::string> candidates{droppedText};
  if (lastWindowRenderedLastWord) candidates.push_back(*lastWindowRenderedLastWord);
  for (const std::string& candidate : candidates) {
    // The volatile text comes first because it follows the confirmed text; the confirmed text is
    // changed only when the volatile text does not end with this candidate.
    if (removeAtEnd(volatileTranscript, candidate)) return;
    if (removeAtEnd(confirmedTranscript, candidate)) return;
  }
}

std::string SlidingWindowTranscript::joinMidWordWindow(const std::string& windowText,
                                                       const std::string& rawWindowText,
                                                       const std::string& previousRawWord) {
  // A reference, so the joined word is written back into the transcript holding the newest text.
  // When both are empty there is no word to continue, and the window is returned whole.
  std::string& target = volatileTranscript.empty() ? confirmedTranscript : volatileTranscript;
  if (target.empty()) return windowText;
  MidWordJoin join = joiningMidWordStart(target, windowText, rawWindowText, previousRawWord);
  target = std::move(join.previous);
  return join.rest;
}

SlidingWindowTranscript::MidWordJoin SlidingWindowTranscript::joiningMidWordStart(
    const std::string& previous, const std::string& windowText, const std::string& rawWindowText,
    const std::string& previousRawWord) {
  Split window = split(windowText);
  if (window.fragment.empty()) return {previous, windowText};
  // A first word that rendering has changed is no longer the plain continuation of the previous
  // raw word, so nothing is attached and the window stays whole.
  if (!Text::canonicallyEquivalent(split(rawWindowText).fragment, window.fragment)) {
    return {previous, windowText};
  }
  const std::vector<std::string> characters = Text::characters(window.fragment);
  // Counts the characters before the first punctuation mark or symbol: 3 for "ing,". A fragment
  // that starts with punctuation has a core of 0 and is attached without comparing words.
  std::size_t coreLength = 0;
  while (coreLength < characters.size() && !characterIsPunctuationOrSymbol(characters[coreLength])) {
    ++coreLength;
  }
  std::string fragment = window.fragment;
  if (coreLength > 0) {
    const std::vector<std::string> previousWords = words(previous);
    const std::string lastWord = previousWords.empty() ? std::string() : previousWords.back();
    const auto comparable = [](const std::string& word) {
      return trimmingScalars(Text::lowercased(word), isPunctuationOrSymbol);
    };
    // When the displayed word is not the raw one, its raw continuation would spoil it, so only the
    // part after the core is kept. If raw "trans" is shown as "Translate", the fragment "lation."
    // adds just the full stop; if it is shown as "trans", the result is "translation.".
    if (!Text::canonicallyEquivalent(comparable(lastWord), comparable(previousRawWord))) {
      fragment.clear();
      for (std::size_t i = coreLength; i < characters.size(); ++i) fragment += characters[i];
    }
  }
  return {previous + fragment, std::move(window.rest)};
}

std::optional<std::string> SlidingWindowTranscript::renderedLastWord(
    const std::string& rawText, const std::string& renderedText,
    const std::vector<RescoringResult>& replacements) {
  const std::vector<std::string> rawWords = words(rawText);
  if (rawWords.empty()) return std::nullopt;
  // Unlike the comparison in joiningMidWordStart(), this one trims white space and keeps symbols.
  const auto comparable = [](const std::string& word) {
    return trimmingScalars(Text::lowercased(word), isPunctuationOrWhiteSpace);
  };
  const std::string lastRaw = comparable(rawWords.back());
  // Searched from the back, so that the latest replacement wins when a word occurs more than once.
  for (auto it = replacements.rbegin(); it != replacements.rend(); ++it) {
    if (!it->shouldReplace) continue;
    if (!Text::canonicallyEquivalent(comparable(it->originalWord), lastRaw)) continue;
    // The replacement is returned whole, even when it has several words. If "jon." was replaced by
    // "John Smith", the result is "John Smith", where the rendered text's last word would give
    // only "Smith".
    if (it->replacementWord && !it->replacementWord->empty()) return *it->replacementWord;
    // A matching replacement without text ends the search, and the rendered text's last word is
    // used instead.
    break;
  }
  const std::vector<std::string> renderedWords = words(renderedText);
  if (renderedWords.empty()) return std::nullopt;
  return renderedWords.back();
}

}  // namespace sonarelle
