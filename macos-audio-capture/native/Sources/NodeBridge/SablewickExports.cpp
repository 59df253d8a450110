// The engine library's exported functions over SablewickNode. Nothing may leave them as an
// exception: failures become NULL results or callbacks that are not called.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "AudioCapture/SystemAudioListener.h"
#include "Foundation/ProcessInfo.h"
#include "NodeBridge/InputDeviceListJSON.h"
#include "NodeBridge/SablewickAudioEngine.h"
#include "NodeBridge/SablewickNode.h"

// The handle holds one shared reference to the node. Blocks queued on the node's executor hold
// their own, so the node can outlive the handle.
struct SablewickEngine {
  std::shared_ptr<sablewick::SablewickNode> node;
};

namespace {

using sablewick::Bytes;

// Since this is noexcept, an exception that got past the catch would end the process. Whatever the
// operation did before throwing stays done.
template <class Operation>
void guarded(Operation&& operation) noexcept {
  try {
    operation();
  } catch (...) {
    // No exported function reports an error.
  }
}

// The context is kept as a bare pointer, so the caller must keep it valid until the callback is
// replaced or cleared. The bytes are passed on without a copy.
sablewick::AudioDataHandler dataCallback(void* context, SablewickDataCallback callback) {
  return [context, callback](const Bytes& bytes) {
    callback(context, bytes.data(), static_cast<int64_t>(bytes.size()));
  };
}

}  // namespace

extern "C" {

SablewickEngine* sablewick_create(void) {
  try {
    return new SablewickEngine{sablewick::SablewickNode::make()};
  } catch (...) {
    return nullptr;
  }
}

void sablewick_destroy(SablewickEngine* engine) {
  if (!engine) return;
  // Only the stop is guarded, so the handle is freed even if stopping throws. The stop block
  // queued by the node keeps the node alive past the delete.
  guarded([&] { engine->node->stop(); });
  delete engine;
}

void sablewick_start(SablewickEngine* engine) {
  if (engine) guarded([&] { engine->node->start(); });
}

void sablewick_stop(SablewickEngine* engine) {
  if (engine) guarded([&] { engine->node->stop(); });
}

void sablewick_shutdown(SablewickEngine* engine) {
  if (engine) guarded([&] { engine->node->shutdown(); });
}

char* sablewick_get_input_devices_json(SablewickEngine* engine) {
  if (!engine) return nullptr;
  try {
    std::optional<std::string> json = sablewick::inputDeviceListJSON(engine->node->getInputDevices());
    // The JSON string dies with this scope, so the caller gets a copy; strdup allocates it with
    // malloc, which matches the free() in sablewick_free_string.
    return json ? strdup(json->c_str()) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

void sablewick_free_string(char* text) { std::free(text); }

void sablewick_set_input_device(SablewickEngine* engine, const char* uid) {
  if (engine && uid) guarded([&] { engine->node->setInputDevice(uid); });
}

void sablewick_on_microphone_data(SablewickEngine* engine, void* context,
                                  SablewickDataCallback callback) {
  // A null callback is ignored and leaves the earlier one registered, so passing null does not
  // unregister.
  if (engine && callback) guarded([&] { engine->node->onMicrophoneData(dataCallback(context, callback)); });
}

void sablewick_on_system_audio_data(SablewickEngine* engine, void* context,
                                    SablewickDataCallback callback) {
  if (engine && callback) guarded([&] { engine->node->onSystemAudioData(dataCallback(context, callback)); });
}

void sablewick_on_device_change(SablewickEngine* engine, void* context,
                                SablewickDeviceCallback callback) {
  if (!engine || !callback) return;
  guarded([&] {
    engine->node->onDeviceChange([context, callback](const std::vector<sablewick::AudioDevice>& devices) {
      // The JSON is built anew for each change and lives only until the callback returns. A list
      // that cannot be written skips this notification.
      std::optional<std::string> json = sablewick::inputDeviceListJSON(devices);
      if (json) callback(context, json->c_str());
    });
  });
}

void sablewick_on_error(SablewickEngine* engine, void* context, SablewickErrorCallback callback) {
  if (!engine || !callback) return;
  guarded([&] {
    engine->node->onError([context, callback](const std::string& code, const std::string& message) {
      callback(context, code.c_str(), message.c_str());
    });
  });
}

int32_t sablewick_get_system_audio_permission_status(void) { return 0; }

void sablewick_request_system_audio_permission(void* context,
                                               SablewickPermissionCallback callback) {
  // Starts as the failure answer and becomes 1 only once start has returned without throwing.
  // Before 14.2.0 no listener is made, so 14.1 answers 2 at once.
  int32_t status = 2;
  if (platform::ProcessInfo::processInfo().isOperatingSystemAtLeast({14, 2, 0})) {
    try {
      auto listener = std::make_shared<sablewick::SystemAudioListener>();
      // The inner try lets stop run after a failed start too, which matters because such a start
      // keeps what it had made until then.
      try {
        listener->start([](const Bytes&) {});
        status = 1;
      } catch (...) {
        // Which step failed is not reported.
      }
      listener->stop();
    } catch (...) {
      // Needed when start succeeded and stop then threw: the status would otherwise still be 1.
      status = 2;
    }
  }
  if (callback) callback(context, status);
}

}  // extern "C"
