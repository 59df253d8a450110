// EncoderCacheManager makes the zero-filled caches a cache-aware streaming encoder starts from
// and reads the updated caches back from its output. It has no state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ModelRuntime/MLMultiArray.h"

namespace platform {
class MLFeatureProvider;
}

namespace sonarelle {

class EncoderCacheManager {
 public:
  struct CacheConfig {
    CacheConfig(std::vector<int> channelShape, std::vector<int> timeShape,
                std::vector<int> lenShape)
        : channelShape(std::move(channelShape)),
          timeShape(std::move(timeShape)),
          lenShape(std::move(lenShape)) {}

    std::vector<int> channelShape;  // "cache_last_channel"
    std::vector<int> timeShape;     // "cache_last_time"
    std::vector<int> lenShape;      // "cache_last_channel_len"
  };

  struct Caches {
    std::shared_ptr<platform::MLMultiArray> channel;  // Float32
    std::shared_ptr<platform::MLMultiArray> time;     // Float32
    std::shared_ptr<platform::MLMultiArray> len;      // Int32
  };

  // Each feature's array, or null where the output lacks it or holds no array.
  struct ExtractedCaches {
    std::shared_ptr<platform::MLMultiArray> channel;
    std::shared_ptr<platform::MLMultiArray> time;
    std::shared_ptr<platform::MLMultiArray> len;
  };

  EncoderCacheManager() = delete;

  // A new array of `shape` and `dataType` with every element 0; the runtime's error when it
  // cannot make one.
  static std::shared_ptr<platform::MLMultiArray> createZeroArray(
      const std::vector<int>& shape, platform::MLMultiArrayDataType dataType);
  // channel (Float32), time (Float32) and len (Int32), made in that order, all zero.
  static Caches createInitialCaches(const CacheConfig& config);
  // Never fails.
  static ExtractedCaches extractCachesFromOutput(const platform::MLFeatureProvider& output,
                                                 const std::string& channelKey,
                                                 const std::string& timeKey,
                                                 const std::string& lenKey);
};

}  // namespace sonarelle
