/*
 * Create copies the process-wide factory under the mutex and calls the copy only after releasing
 * it, so a slow factory, or one that replaces the factory itself, does not hold up or deadlock on
 * that mutex.
 */
#include "AEC/AudioProcessingBuilder.h"

#include <mutex>

#include "AEC/WebRTCAudioProcessing.h"

namespace sablewick::aec {

namespace {

std::mutex factoryMutex;
AudioProcessingBuilder::Factory testFactory;

}  // namespace

std::shared_ptr<AudioProcessing> AudioProcessingBuilder::Create() const {
  Factory factory;
  {
    std::lock_guard lock(factoryMutex);
    factory = testFactory;
  }
  return factory ? factory(config_) : makeWebRTCAudioProcessing(config_);
}

AudioProcessingBuilder::Factory AudioProcessingBuilder::setFactoryForTesting(Factory factory) {
  std::lock_guard lock(factoryMutex);
  std::swap(testFactory, factory);
  return factory;
}

}  // namespace sablewick::aec
