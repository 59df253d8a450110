// A multilingual model directory whose decoding depends on how long the stream has run, for the
// blank-span rescue: live speech late in a stream yields no letters, and only decoding again from
// fresh encoder caches (or a fresh encoder state) recovers them. Geometry, metadata and tokenizer
// are the tiny set's (NemotronMultilingualFixtures.h).
//
// What the models compute:
// - encoder: "encoded" [1, 4, 2] holds per encoder frame the mean log-mel and the loudest band of
//   the mel frames inside its own 1,280 samples, 0, and the stream's age: frames since fresh caches, (cache_len − 1) + t, with "cache_len_out" =
//   "cache_len" + 2 and the explicit caches passed through + 1. The stateful variant counts the
//   age in its state "age" instead and has no cache inputs or outputs.
// - decoder_joint (the only step decoder): by freshness, the frame's band and the fed token, where
//   fresh means an age below kAgeFreshFrames and fewer than kAgeFreshTokens tokens since a zero
//   LSTM state (element 0 of "h_in"; the state moves on only with an emitted token):
//     fresh, band 2 (1,000 Hz): "▁hel" after any token but "▁hel"/"lo",
//       "lo" after "▁hel", then blank;
//     fresh, band 5 (3,000 Hz): "▁world" after "lo", "<en>" after blank, else blank;
//     stale, band 5: "." after anything but ".", then blank;
//     everything else: blank.
//   "h_out" = "h_in" + 1, "c_out" = "c_in" + token.
#pragma once

#include <filesystem>

namespace sonarelle::testing {

// Encoder frames (80 ms) from fresh caches during which the step decoder still emits letters.
inline constexpr int kAgeFreshFrames = 8;
// Tokens emitted from a zero LSTM state before it stops doing so.
inline constexpr int kAgeFreshTokens = 4;

// Writes metadata.json, tokenizer.json, encoder.mlmodelc and decoder_joint.mlmodelc.
void writeAgeDirectory(const std::filesystem::path& directory, bool statefulEncoder = false);

}  // namespace sonarelle::testing
