// NemotronTranscribeLiteConfig holds the fixed geometry of the Nemotron 3.5 Transcribe Lite
// recogniser: the front end, the encoder and CTC-head windows, the token ids and the constants
// of speaker labelling. Mel frames are 10 ms, encoder frames 80 ms (eight mel frames), CTC steps
// 40 ms (two per encoder frame).
#pragma once

#include <string_view>

namespace sonarelle::NemotronTranscribeLiteConfig {

inline constexpr int sampleRate = 16000;  // Hz
inline constexpr int hopLength = 160;     // samples per mel frame
inline constexpr int nFFT = 512;
inline constexpr int winLength = 400;     // samples of one analysis window
inline constexpr int nMels = 128;
inline constexpr int stack = 8;           // mel frames per encoder frame

inline constexpr int coreMelFrames = 4000;     // core of one encoder window
inline constexpr int contextMelFrames = 400;   // context on each side of a core
inline constexpr int windowMelFrames = 4800;   // the encoder's "mel" input length
inline constexpr int coreEncoderFrames = 500;  // core of one CTC-head window
inline constexpr int contextEncoderFrames = 50;
inline constexpr int windowEncoderFrames = 600;  // the CTC head's "states" input length
inline constexpr int encoderChannels = 1280;

inline constexpr double encoderFrameSeconds = 0.08;
inline constexpr double ctcFrameSeconds = 0.04;

// The vocabulary size; every piece id lies below it.
inline constexpr int blankId = 23862;
inline constexpr std::string_view wordStart = "\u2581";

inline constexpr float speakerActivityThreshold = 0.5f;
inline constexpr int minSpeakerFrames = 25;     // active encoder frames a kept speaker needs
inline constexpr int speakerSearchFrames = 12;  // encoder frames searched each side of a word

// The sizes of the model set's tables.
inline constexpr int melFilterbankValues = nMels * (nFFT / 2 + 1);  // 32,896

}  // namespace sonarelle::NemotronTranscribeLiteConfig
