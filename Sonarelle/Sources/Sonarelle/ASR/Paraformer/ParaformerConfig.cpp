/*
 * Scans the ascending bucket list for the smallest fit, so 200 frames give 256.
 */
#include "ASR/Paraformer/ParaformerConfig.h"

namespace sonarelle::ParaformerConfig {

int pickEncoderBucket(int frames) {
  for (int bucket : encoderBuckets) {
    if (bucket >= frames) return bucket;
  }
  return encoderBuckets.back();
}

}  // namespace sonarelle::ParaformerConfig
