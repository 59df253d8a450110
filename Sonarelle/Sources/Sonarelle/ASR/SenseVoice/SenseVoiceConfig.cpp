/*
 * Picks the smallest fitting encoder length by scanning the ascending bucket list.
 */
#include "ASR/SenseVoice/SenseVoiceConfig.h"

namespace sonarelle::SenseVoiceConfig {

int pickBucket(int frames) {
  for (int bucket : buckets) {
    if (bucket >= frames) return bucket;
  }
  return maxFrames;
}

}  // namespace sonarelle::SenseVoiceConfig
