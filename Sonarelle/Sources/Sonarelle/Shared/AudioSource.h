// AudioSource names the live input a stream comes from; the streaming recognisers keep one
// manager per input.
#pragma once

namespace sonarelle {

enum class AudioSource { microphone, system };

}  // namespace sonarelle
