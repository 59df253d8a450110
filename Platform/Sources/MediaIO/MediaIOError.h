// The domain and codes of the errors the audio classes report. Errors from decoding a file carry
// the decoder's own (negative) error number and its description.
#pragma once

namespace platform {

inline constexpr const char* kMediaIOErrorDomain = "platform.MediaIO";

inline constexpr long kMediaIOErrorFormatMismatch = 1;  // a buffer in the wrong format
inline constexpr long kMediaIOErrorResampler = 2;       // the sample-rate converter failed
inline constexpr long kMediaIOErrorNoAudioStream = 3;   // the file holds no decodable audio

}  // namespace platform
