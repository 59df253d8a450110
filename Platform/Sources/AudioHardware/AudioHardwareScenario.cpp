/*
 * Reads a scenario file and sets up the simulated audio hardware from its "audioHardware" member.
 * The work runs in two phases: the JSON is first turned into plain description structs and fully
 * checked, and only then applied to the hardware, so a format error leaves the hardware untouched.
 * Two sets, of UIDs and of object IDs, pass through the parsing of listed devices and later
 * arrivals and keep both unique across the file. Listed devices are applied before defaults and
 * failures, which refer to them, and arrivals are handed to a background thread last.
 */
#include "AudioHardware/AudioHardwareScenario.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <numbers>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AudioHardware/AudioHardwareSimulation.h"
#include "AudioHardware/SimulatedSystemAudio.h"
#include "Concurrency/Clock.h"
#include "Foundation/Data.h"
#include "Foundation/Error.h"
#include "Foundation/JSONCoding.h"

namespace platform {

namespace {

using nlohmann::json;

constexpr const char* kErrorDomain = "AudioHardwareScenario";

// Thrown by the parsing helpers with the path of the offending member in its text.
// loadAudioHardwareScenario() catches it and rethrows it as an Error with the file name in front,
// so it does not leave this translation unit.
class ScenarioFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Refuses unknown members, so a misspelled optional one, such as "inputChannel" for
// "inputChannels", is reported instead of silently taking its default. A new member therefore has
// to be added to the caller's `allowed` set as well as being read.
void checkMembers(const json& object, const std::set<std::string>& allowed,
                  const std::string& context) {
  if (!object.is_object()) throw ScenarioFormatError(context + " is not an object");
  for (const auto& [name, value] : object.items()) {
    if (!allowed.contains(name)) {
      throw ScenarioFormatError("unknown member " + context + "." + name);
    }
  }
}

std::string requiredString(const json& object, const char* name, const std::string& context) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) {
    throw ScenarioFormatError(context + "." + name + " must be a string");
  }
  return found->get<std::string>();
}

// Returns `fallback` only when the member is absent; a present member of the wrong type, null
// included, is an error.
std::uint32_t optionalUnsigned(const json& object, const char* name, std::uint32_t fallback,
                               const std::string& context) {
  auto found = object.find(name);
  if (found == object.end()) return fallback;
  // The parser stores -1 as a signed number and 2.0 as a floating-point one, so both fail the
  // first test. The range is compared in 64 bits before narrowing: 4294967295 passes, while
  // 4294967296 is refused rather than wrapped to 0.
  if (!found->is_number_unsigned() || found->get<std::uint64_t>() > 0xFFFFFFFFu) {
    throw ScenarioFormatError(context + "." + name + " must be a 32-bit unsigned integer");
  }
  return found->get<std::uint32_t>();
}

// Accepts integers as well as fractions: 440 and 440.0 both give 440.0. Ranges are left to the
// callers.
double requiredNumber(const json& object, const char* name, const std::string& context) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_number()) {
    throw ScenarioFormatError(context + "." + name + " must be a number");
  }
  return found->get<double>();
}

// The fallback goes through the same length check as a given code, so a caller makes the member
// required by passing a fallback that is not four characters long.
std::uint32_t fourCharCodeOf(const json& object, const char* name, const std::string& fallback,
                             const std::string& context) {
  auto found = object.find(name);
  std::string code = fallback;
  if (found != object.end()) {
    if (!found->is_string()) throw ScenarioFormatError(context + "." + name + " must be a string");
    code = found->get<std::string>();
  }
  // The size counts bytes, not letters: a character that takes two bytes in UTF-8 uses up two of
  // the four places.
  if (code.size() != 4) {
    throw ScenarioFormatError(context + "." + name + " must have four characters");
  }
  // The trailing 0 gives the array the shape of a literal such as "glob": four characters and a
  // terminator.
  char text[5] = {code[0], code[1], code[2], code[3], 0};
  return fourCharCode(text);
}

// The member "status": a non-zero 32-bit integer.
OSStatus nonZeroStatus(const json& entry, const std::string& context) {
  auto status = entry.find("status");
  // Zero is refused because it equals noErr, and an entry carrying it would describe no failure at
  // all.
  if (status == entry.end() || !status->is_number_integer() || status->get<std::int64_t>() == 0 ||
      status->get<std::int64_t>() < INT32_MIN || status->get<std::int64_t>() > INT32_MAX) {
    throw ScenarioFormatError(context + ".status must be a non-zero 32-bit integer");
  }
  return static_cast<OSStatus>(status->get<std::int64_t>());
}

// A sine that keeps its phase from one buffer to the next, shared by every queue of the device.
AudioHardwareSimulation::InputSource sineSource(double frequency, double amplitude) {
  // The counter lives behind a shared_ptr so that copies of the returned function continue one
  // signal instead of each starting at 0.
  auto position = std::make_shared<std::atomic<std::uint64_t>>(0);
  return [position, frequency, amplitude](std::span<std::int16_t> samples) {
    // fetch_add reserves a whole run of positions in one step, so two calls at the same time get
    // separate stretches of the sine. After a buffer of 512 samples the next call starts at 512.
    std::uint64_t start = position->fetch_add(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // The phase comes from the absolute sample position, so rounding errors do not add up from
      // buffer to buffer. With frequency 441 and amplitude 1 a period is 100 samples: sample 25 is
      // 32767 and sample 75 is -32767. An amplitude above 1 would leave the 16-bit range, which is
      // why inputSource() limits it.
      double phase = 2 * std::numbers::pi * frequency * static_cast<double>(start + i) / 44100.0;
      samples[i] = static_cast<std::int16_t>(std::lround(amplitude * 32767.0 * std::sin(phase)));
    }
    return samples.size();
  };
}

AudioHardwareSimulation::InputSource inputSource(const json& input, const std::string& context) {
  std::string signal = requiredString(input, "signal", context);
  if (signal == "silence") {
    checkMembers(input, {"signal"}, context);
    // An empty function stands for silence: addDevice() then sets no input source, just as for a
    // device without an "input" member.
    return nullptr;
  }
  if (signal != "sine") throw ScenarioFormatError(context + ".signal must be silence or sine");
  checkMembers(input, {"signal", "frequency", "amplitude"}, context);
  double frequency = requiredNumber(input, "frequency", context);
  double amplitude = requiredNumber(input, "amplitude", context);
  if (!(amplitude >= 0 && amplitude <= 1)) {
    throw ScenarioFormatError(context + ".amplitude must lie between 0 and 1");
  }
  return sineSource(frequency, amplitude);
}

// A device together with its input signal; `source` is empty when the device is silent.
struct DeviceDescription {
  SimulatedDevice device;
  AudioHardwareSimulation::InputSource source;
};

// One entry of "propertyFailures" or "listenerFailures". `object` is "system" or a device UID, not
// an object ID, because devices may get their IDs only when load() adds them; load() resolves it
// afterwards.
struct FailureDescription {
  std::string object;
  AudioObjectPropertyAddress address;
  std::string operation;
  OSStatus status = noErr;
};

// Both failure lists share this parser; `operations` is what tells them apart, "dataSize" and
// "data" for properties, "add" and "remove" for listeners. load() later tests for just one name of
// each pair and takes anything else as the other, so it relies on this check.
FailureDescription failure(const json& entry, const std::set<std::string>& operations,
                           const std::string& context) {
  checkMembers(entry, {"object", "selector", "scope", "element", "operation", "status"}, context);
  FailureDescription result;
  result.object = requiredString(entry, "object", context);
  result.address = {fourCharCodeOf(entry, "selector", "", context),
                    fourCharCodeOf(entry, "scope", "glob", context),
                    optionalUnsigned(entry, "element", kAudioObjectPropertyElementMain, context)};
  result.operation = requiredString(entry, "operation", context);
  if (!operations.contains(result.operation)) {
    throw ScenarioFormatError(context + ".operation is not one of the allowed operations");
  }
  result.status = nonZeroStatus(entry, context);
  return result;
}

// An absent list means no failures. Each entry gets its index in the context, so an error in the
// third one names "audioHardware.propertyFailures[2]".
std::vector<FailureDescription> failures(const json& section, const char* name,
                                         const std::set<std::string>& operations) {
  std::vector<FailureDescription> result;
  auto list = section.find(name);
  if (list == section.end()) return result;
  if (!list->is_array()) {
    throw ScenarioFormatError(std::string("audioHardware.") + name + " must be an array");
  }
  for (std::size_t i = 0; i < list->size(); ++i) {
    result.push_back(failure((*list)[i], operations,
                             std::string("audioHardware.") + name + "[" + std::to_string(i) + "]"));
  }
  return result;
}

// What the machine plays: the same sine on every channel, at the tap's rate.
SimulatedSystemAudio::OutputSource outputSine(double frequency, double amplitude, double rate) {
  auto position = std::make_shared<std::atomic<std::uint64_t>>(0);
  return [position, frequency, amplitude, rate](std::span<float> samples, std::uint32_t channels) {
    // The position counts frames here, not samples: 960 samples on 2 channels are 480 frames, and
    // the next call starts 480 further on. The return value is in frames too, whereas sineSource()
    // returns samples.
    std::size_t frames = samples.size() / channels;
    std::uint64_t start = position->fetch_add(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      double phase = 2 * std::numbers::pi * frequency * static_cast<double>(start + f) / rate;
      auto value = static_cast<float>(amplitude * std::sin(phase));
      // Samples are interleaved: on 2 channels, frame 3 fills indexes 6 and 7 with the same value.
      for (std::uint32_t c = 0; c < channels; ++c) samples[f * channels + c] = value;
    }
    return frames;
  };
}

// What "systemAudio" asks for. An empty optional means the scenario did not mention the setting,
// and load() then leaves the one in the hardware alone.
struct SystemAudioDescription {
  std::optional<AudioStreamBasicDescription> tapFormat;
  std::optional<std::uint32_t> ioBufferFrames;
  std::optional<std::pair<double, double>> sine;  // frequency, amplitude
  std::vector<std::pair<SystemAudioOperation, OSStatus>> failures;
  // These concern reading the tap's format rather than one of the SystemAudioOperation calls, so
  // they are kept apart; true stands for the size query, false for the data itself.
  std::vector<std::pair<bool, OSStatus>> tapFormatFailures;  // data size?, status
};

// Only "sampleRate" is required; the rest defaults to two interleaved float32 channels. The
// derived fields are computed here so that a scenario cannot state sizes that contradict each
// other.
AudioStreamBasicDescription tapFormatOf(const json& format, const std::string& context) {
  checkMembers(format, {"sampleRate", "channels", "sampleType", "interleaved"}, context);
  double rate = requiredNumber(format, "sampleRate", context);
  if (!(rate > 0 && rate <= 1e6)) throw ScenarioFormatError(context + ".sampleRate must be positive");
  std::uint32_t channels = optionalUnsigned(format, "channels", 2, context);
  if (channels == 0 || channels > 64) throw ScenarioFormatError(context + ".channels must be 1 to 64");
  std::string type = format.contains("sampleType") ? requiredString(format, "sampleType", context)
                                                   : std::string("float32");
  if (type != "float32" && type != "int16") {
    throw ScenarioFormatError(context + ".sampleType must be float32 or int16");
  }
  bool interleaved = true;
  if (auto found = format.find("interleaved"); found != format.end()) {
    if (!found->is_boolean()) throw ScenarioFormatError(context + ".interleaved must be a Boolean");
    interleaved = found->get<bool>();
  }
  AudioStreamBasicDescription d;
  d.mSampleRate = rate;
  d.mFormatID = kAudioFormatLinearPCM;
  std::uint32_t bytes = type == "float32" ? 4 : 2;
  d.mFormatFlags = (type == "float32" ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) |
                   kAudioFormatFlagIsPacked | (interleaved ? 0u : kAudioFormatFlagIsNonInterleaved);
  d.mBitsPerChannel = bytes * 8;
  d.mChannelsPerFrame = channels;
  d.mFramesPerPacket = 1;
  // An interleaved frame holds a sample for each channel, a non-interleaved one a single sample,
  // as each channel has its own buffer. Stereo float32 gives 8 bytes interleaved and 4 otherwise;
  // stereo int16 gives 4 and 2. Uncompressed PCM has one frame per packet, so the packet size is
  // the same.
  d.mBytesPerFrame = interleaved ? bytes * channels : bytes;
  d.mBytesPerPacket = d.mBytesPerFrame;
  return d;
}

SystemAudioDescription systemAudio(const json& section) {
  const std::string context = "audioHardware.systemAudio";
  checkMembers(section, {"tapFormat", "ioBufferFrames", "output", "failures"}, context);
  SystemAudioDescription result;
  if (auto format = section.find("tapFormat"); format != section.end()) {
    result.tapFormat = tapFormatOf(*format, context + ".tapFormat");
  }
  // Tested first so that an absent member leaves the field unset instead of storing the fallback,
  // and an explicit 0 is still reported.
  if (section.contains("ioBufferFrames")) {
    std::uint32_t frames = optionalUnsigned(section, "ioBufferFrames", 480, context);
    if (frames == 0) throw ScenarioFormatError(context + ".ioBufferFrames must be above 0");
    result.ioBufferFrames = frames;
  }
  if (auto output = section.find("output"); output != section.end()) {
    std::string outputContext = context + ".output";
    std::string signal = requiredString(*output, "signal", outputContext);
    if (signal == "sine") {
      checkMembers(*output, {"signal", "frequency", "amplitude"}, outputContext);
      double amplitude = requiredNumber(*output, "amplitude", outputContext);
      if (!(amplitude >= 0 && amplitude <= 1)) {
        throw ScenarioFormatError(outputContext + ".amplitude must lie between 0 and 1");
      }
      result.sine = std::pair{requiredNumber(*output, "frequency", outputContext), amplitude};
    } else if (signal == "silence") {
      // Silence leaves `sine` unset, so load() installs no output source.
      checkMembers(*output, {"signal"}, outputContext);
    } else {
      throw ScenarioFormatError(outputContext + ".signal must be silence or sine");
    }
  }
  static const std::map<std::string, SystemAudioOperation> operations{
      {"createProcessTap", SystemAudioOperation::createProcessTap},
      {"createAggregateDevice", SystemAudioOperation::createAggregateDevice},
      {"createIOProc", SystemAudioOperation::createIOProc},
      {"startDevice", SystemAudioOperation::startDevice},
      {"stopDevice", SystemAudioOperation::stopDevice},
      {"destroyIOProc", SystemAudioOperation::destroyIOProc},
      {"destroyAggregateDevice", SystemAudioOperation::destroyAggregateDevice},
      {"destroyProcessTap", SystemAudioOperation::destroyProcessTap},
  };
  auto list = section.find("failures");
  // Returns early without a failure list, so any further member has to be parsed above this point.
  if (list == section.end()) return result;
  if (!list->is_array()) throw ScenarioFormatError(context + ".failures must be an array");
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json& entry = (*list)[i];
    std::string entryContext = context + ".failures[" + std::to_string(i) + "]";
    checkMembers(entry, {"operation", "status"}, entryContext);
    std::string operation = requiredString(entry, "operation", entryContext);
    OSStatus value = nonZeroStatus(entry, entryContext);
    // The two format reads have no SystemAudioOperation value and would be refused by the map
    // lookup below, so they are matched first.
    if (operation == "tapFormatDataSize" || operation == "tapFormatData") {
      result.tapFormatFailures.emplace_back(operation == "tapFormatDataSize", value);
    } else if (auto found = operations.find(operation); found != operations.end()) {
      result.failures.emplace_back(found->second, value);
    } else {
      throw ScenarioFormatError(entryContext + ".operation is not one of the allowed operations");
    }
  }
  return result;
}

// One device; its UID and object ID must not be among those seen so far, and are added to them.
DeviceDescription deviceDescription(const json& entry, const std::string& context,
                                    std::set<std::string>& uids,
                                    std::set<AudioObjectID>& objectIDs) {
  checkMembers(entry, {"uid", "name", "inputChannels", "outputChannels", "objectID", "input"},
               context);
  DeviceDescription description;
  description.device.uid = requiredString(entry, "uid", context);
  description.device.name = requiredString(entry, "name", context);
  description.device.inputChannels = optionalUnsigned(entry, "inputChannels", 0, context);
  description.device.outputChannels = optionalUnsigned(entry, "outputChannels", 0, context);
  // An absent ID keeps the default of SimulatedDevice, while an explicit 0 is an error; reading
  // with a fallback alone could not tell the two apart.
  if (entry.contains("objectID")) {
    AudioObjectID id = optionalUnsigned(entry, "objectID", 0, context);
    // insert() both tests and records the ID: its second result is false when the ID was already
    // there. IDs up to that of the system object are turned away before they reach the set.
    if (id <= kAudioObjectSystemObject || !objectIDs.insert(id).second) {
      throw ScenarioFormatError(context + ".objectID must be unique and above 1");
    }
    description.device.objectID = id;
  }
  if (!uids.insert(description.device.uid).second) {
    throw ScenarioFormatError(context + ".uid is used twice");
  }
  if (auto input = entry.find("input"); input != entry.end()) {
    description.source = inputSource(*input, context + ".input");
  }
  return description;
}

// The device goes in first because the input source is attached by its UID. The arrival thread
// uses this function as well, so late devices are set up like listed ones.
void addDevice(AudioHardwareSimulation& hardware, const DeviceDescription& description) {
  hardware.addDevice(description.device);
  if (description.source) hardware.setInputSource(description.device.uid, description.source);
}

// A device plugged in `at` seconds after the scenario was loaded.
struct DeviceArrival {
  Clock::Duration at;
  DeviceDescription device;
};

// Takes the sets already filled by the listed devices, so an arrival cannot reuse the UID or
// object ID of a listed device or of another arrival.
std::vector<DeviceArrival> events(const json& section, std::set<std::string>& uids,
                                  std::set<AudioObjectID>& objectIDs) {
  std::vector<DeviceArrival> result;
  auto list = section.find("events");
  if (list == section.end()) return result;
  if (!list->is_array()) throw ScenarioFormatError("audioHardware.events must be an array");
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json& entry = (*list)[i];
    std::string context = "audioHardware.events[" + std::to_string(i) + "]";
    checkMembers(entry, {"at", "addDevice"}, context);
    double at = requiredNumber(entry, "at", context);
    if (at < 0) throw ScenarioFormatError(context + ".at must not be negative");
    // Must precede the lookup below: operator[] on a const json object requires the key to exist.
    if (!entry.contains("addDevice")) throw ScenarioFormatError(context + " needs addDevice");
    auto delay = std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(at));
    result.push_back(
        {delay, deviceDescription(entry["addDevice"], context + ".addDevice", uids, objectIDs)});
  }
  // schedule() walks the list once and sleeps until each time in turn, so it needs ascending
  // order. Arrivals at the same time keep their order in the file: times 2, 1, 1 run as the
  // second, third and first entry.
  std::stable_sort(result.begin(), result.end(),
                   [](const auto& a, const auto& b) { return a.at < b.at; });
  return result;
}

// Runs the arrivals on a thread of their own, timed by the hardware's clock. Like the shared
// simulation, the thread is never joined: it ends with its last arrival or with the process.
void schedule(AudioHardwareSimulation& hardware, std::vector<DeviceArrival> arrivals) {
  if (arrivals.empty()) return;
  std::shared_ptr<Clock> clock = hardware.clock();
  // The start time is taken on the calling thread, so a slow thread start does not delay the
  // arrivals, and each deadline is counted from it rather than from the previous arrival. The
  // clock is kept alive by its shared_ptr, but `hardware` is captured by reference and must
  // outlive the last arrival.
  std::thread([&hardware, clock, loadedAt = clock->now(), arrivals = std::move(arrivals)] {
    for (const DeviceArrival& arrival : arrivals) {
      clock->sleepUntil(loadedAt + arrival.at);
      addDevice(hardware, arrival.device);
    }
  }).detach();
}

// Everything down to the reading of "systemAudio" only parses and checks; the calls that change
// the hardware follow. New checks belong in the first part, or a faulty file would leave the
// hardware half set up.
void load(AudioHardwareSimulation& hardware, const json& document) {
  if (!document.is_object()) throw ScenarioFormatError("the scenario is not an object");
  auto found = document.find("audioHardware");
  // A scenario without this member is valid and changes nothing here.
  if (found == document.end()) return;
  const json& section = *found;
  checkMembers(section,
               {"devices", "defaultInput", "defaultOutput", "propertyFailures", "listenerFailures",
                "systemAudio", "events"},
               "audioHardware");

  std::vector<DeviceDescription> devices;
  std::set<std::string> uids;
  std::set<AudioObjectID> objectIDs;
  if (auto list = section.find("devices"); list != section.end()) {
    if (!list->is_array()) throw ScenarioFormatError("audioHardware.devices must be an array");
    for (std::size_t i = 0; i < list->size(); ++i) {
      devices.push_back(deviceDescription((*list)[i],
                                          "audioHardware.devices[" + std::to_string(i) + "]",
                                          uids, objectIDs));
    }
  }
  // Yields the UID of a default device, or nothing when the member is absent. It sees the UIDs of
  // "devices" only, so a device that arrives later cannot be a default.
  auto defaultDevice = [&](const char* name) -> std::optional<std::string> {
    if (!section.contains(name)) return std::nullopt;
    std::string uid = requiredString(section, name, "audioHardware");
    if (!uids.contains(uid)) {
      throw ScenarioFormatError(std::string("audioHardware.") + name + " names no listed device");
    }
    return uid;
  };
  std::optional<std::string> defaultInput = defaultDevice("defaultInput");
  std::optional<std::string> defaultOutput = defaultDevice("defaultOutput");
  auto propertyFailures = failures(section, "propertyFailures", {"dataSize", "data"});
  auto listenerFailures = failures(section, "listenerFailures", {"add", "remove"});
  for (const auto& list : {propertyFailures, listenerFailures}) {
    for (const FailureDescription& entry : list) {
      // "system" always means the system object in a failure, even if a device has that UID.
      if (entry.object != "system" && !uids.contains(entry.object)) {
        throw ScenarioFormatError("a failure names the unknown object " + entry.object);
      }
    }
  }
  // Parsed after the checks above on purpose of order: it adds the UIDs of later arrivals to
  // `uids`, and those devices do not exist yet when defaults and failures are applied.
  std::vector<DeviceArrival> arrivals = events(section, uids, objectIDs);

  std::optional<SystemAudioDescription> tapping;
  if (auto found = section.find("systemAudio"); found != section.end()) tapping = systemAudio(*found);

  for (const auto& description : devices) addDevice(hardware, description);
  if (defaultInput) hardware.setDefaultInputDevice(defaultInput);
  if (defaultOutput) hardware.setDefaultOutputDevice(defaultOutput);
  auto objectID = [&](const std::string& object) {
    // Dereferencing the result relies on two earlier steps: the name was checked against the
    // listed UIDs, and those devices have just been added.
    return object == "system" ? kAudioObjectSystemObject : *hardware.deviceID(object);
  };
  for (const auto& entry : propertyFailures) {
    hardware.setPropertyFailure(objectID(entry.object), entry.address,
                                entry.operation == "dataSize"
                                    ? AudioHardwareSimulation::PropertyOperation::dataSize
                                    : AudioHardwareSimulation::PropertyOperation::data,
                                entry.status);
  }
  for (const auto& entry : listenerFailures) {
    hardware.setListenerFailure(objectID(entry.object), entry.address,
                                entry.operation == "add"
                                    ? AudioHardwareSimulation::ListenerOperation::add
                                    : AudioHardwareSimulation::ListenerOperation::remove,
                                entry.status);
  }
  if (tapping) {
    SimulatedSystemAudio& system = hardware.systemAudio();
    // The tap format is set before the output source because the sine takes its rate from it. At
    // 48000 Hz a 1000 Hz sine repeats every 48 frames. The rate is copied into the source, so a
    // later format change does not reach it.
    if (tapping->tapFormat) system.setTapFormat(*tapping->tapFormat);
    if (tapping->ioBufferFrames) system.setIOBufferFrames(*tapping->ioBufferFrames);
    if (tapping->sine) {
      system.setOutputSource(
          outputSine(tapping->sine->first, tapping->sine->second, system.tapFormat().mSampleRate));
    }
    for (auto [operation, status] : tapping->failures) system.setFailure(operation, status);
    for (auto [dataSize, status] : tapping->tapFormatFailures) {
      system.setTapFormatFailure(dataSize, status);
    }
  }
  // Comes last so that the arrival thread does not touch the hardware during setup; the arrival
  // times count from this call.
  schedule(hardware, std::move(arrivals));
}

}  // namespace

// Reports failures as Error with a code for the stage: 1 when the file cannot be read, 2 when it
// is not JSON or nests too deeply, 3 when the JSON does not follow the scenario format. Each
// message starts with the file's path.
void loadAudioHardwareScenario(AudioHardwareSimulation& hardware,
                               const std::filesystem::path& path) {
  std::string prefix = "Scenario file " + path.string() + ": ";
  // A scenario file is small; a larger file or a special one is not a scenario.
  Data text;
  try {
    text = Data::contentsOfRegularFile(path, 64 * 1024 * 1024);
  } catch (const Error& error) {
    throw Error(kErrorDomain, 1, prefix + error.errorDescription());
  }
  // Checked on the raw text, before parsing, so that a document beyond the depth limit is never
  // built.
  if (!jsonNestsWithin(text.view())) {
    throw Error(kErrorDomain, 2, prefix + "nests arrays or objects more than " +
                                     std::to_string(kJSONMaxNestingDepth) + " levels deep");
  }
  json document;
  try {
    document = json::parse(text.view());
  } catch (const json::exception& error) {
    throw Error(kErrorDomain, 2, prefix + error.what());
  }
  try {
    // Only format errors are translated; any other exception passes to the caller as it is.
    load(hardware, document);
  } catch (const ScenarioFormatError& error) {
    throw Error(kErrorDomain, 3, prefix + error.what());
  }
}

}  // namespace platform
