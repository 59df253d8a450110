// SlidingWindowTranscript is the sliding-window recogniser's transcript: a confirmed part, which
// later windows only extend or shorten at its end, and a volatile tail, which each window
// rewrites or extends. It merges each window's text, takes back the text of tokens a later
// window supersedes, glues a window that starts inside a word onto the text before it, and
// remembers the last word each window rendered.
//
// Words are separated by the ASCII space; characters are grapheme clusters compared by
// canonical equivalence. A value; the recogniser guards its own.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/RescoringResult.h"

namespace sonarelle {

class AppLogger;

struct SlidingWindowTranscript {
  struct MidWordJoin {
    std::string previous;  // the extended transcript part
    std::string rest;      // the window text left to merge
  };

  // Merges a window's text. Confirmed: the volatile tail is promoted onto the confirmed part and
  // `text` (even when empty) becomes the tail. Otherwise `text` is appended to the tail. Logs the
  // decision at debug; `receivedSeconds` is the audio received so far.
  void updateTranscriptionState(const ASRResult& result, const std::string& text,
                                bool shouldConfirm, double receivedSeconds,
                                double minContextForConfirmation, const AppLogger& logger);

  // Removes `droppedText`, else the remembered last word, from the end of the volatile tail,
  // else of the confirmed part, where it stands alone or after a space. Nothing for an empty
  // text or when neither matches.
  void takeBack(const std::string& droppedText);

  // Glues the window's first fragment onto the volatile tail, or the confirmed part when the
  // tail is empty, and returns the text left to merge; the window text as it is when both are
  // empty.
  std::string joinMidWordWindow(const std::string& windowText, const std::string& rawWindowText,
                                const std::string& previousRawWord);

  // The non-empty ones of the two joined by one space.
  static std::string appendingVolatile(const std::string& a, const std::string& b);
  // `previous` followed directly by the window's first fragment, when the raw text starts with
  // the same fragment; the fragment's leading letters are dropped, keeping its punctuation, when
  // the last word of `previous` is not `previousRawWord` (compared lower-cased, punctuation and
  // symbols trimmed).
  static MidWordJoin joiningMidWordStart(const std::string& previous, const std::string& windowText,
                                         const std::string& rawWindowText,
                                         const std::string& previousRawWord);
  // The replacement word of the last applied replacement of the raw text's last word, else the
  // rendered text's last word; nothing for raw text without words.
  static std::optional<std::string> renderedLastWord(const std::string& rawText,
                                                     const std::string& renderedText,
                                                     const std::vector<RescoringResult>& replacements);

  std::string confirmedTranscript;
  std::string volatileTranscript;
  std::optional<std::string> lastWindowRenderedLastWord;
};

}  // namespace sonarelle
