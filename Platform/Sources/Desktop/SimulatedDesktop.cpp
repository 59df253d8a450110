/*
 * Holds the state of the simulated desktop: applications, bundles, clipboard, windows, posted key
 * events and event monitors. load() parses a scenario into a fresh Machine, swaps it in under the
 * mutex and sets main-run-loop timers for its events, which send modifier flags to monitors or
 * move the focus. The mutex covers the state kept here, while monitor handlers, the accessibility
 * model and the journal are called outside it. The frontmost application is not stored here but
 * asked of SimulatedAccessibility. A posted Command-V goes from post() to
 * pasteIntoFrontmostApplication(), which edits the focused element through that model.
 */
#include "Desktop/SimulatedDesktop.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "Accessibility/SimulatedAccessibility.h"
#include "Concurrency/MachineClock.h"
#include "Concurrency/RunLoop.h"
#include "Foundation/Error.h"
#include "Foundation/JSONCoding.h"
#include "Foundation/JSONWriter.h"
#include "Foundation/Scenario.h"
#include "Foundation/UnicodeText.h"

namespace platform {

// Immutable once made, so postFlagsChanged can read it without the mutex. Shared ownership keeps a
// handler alive through a call in which it removes its own monitor.
class NSEventMonitor {
 public:
  NSEventMonitor(NSEventMask mask, bool local, std::function<void(const NSEvent&)> handler)
      : mask(mask), local(local), handler(std::move(handler)) {}

  const NSEventMask mask;
  const bool local;
  const std::function<void(const NSEvent&)> handler;
};

namespace {

using Json = nlohmann::json;

constexpr CGKeyCode kVKeyCode = 9;

// Ends the reading by throwing. load() fills a separate Machine, so the one in use stays as it
// was.
[[noreturn]] void malformed(const std::string& what) {
  throw Error("SimulatedDesktop", 1, "desktop scenario: " + what);
}

// Makes a misspelt key fail instead of being ignored: "pids" in an application is reported by
// name, even when its value is null.
void requireOnlyKeys(const Json& object, std::initializer_list<std::string_view> allowed,
                     std::string_view what) {
  if (!object.is_object()) malformed(std::string(what) + " is not an object");
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (std::string_view name : allowed) known = known || key == name;
    if (!known) malformed("unknown key \"" + key + "\" in " + std::string(what));
  }
}

// The member `key`, or null when it is absent or JSON null.
const Json* member(const Json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

std::optional<bool> booleanMember(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) malformed(std::string(key) + " is not a Boolean");
  return value->get<bool>();
}

std::optional<std::string> stringMember(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) malformed(std::string(key) + " is not a string");
  return value->get<std::string>();
}

std::optional<pid_t> pidMember(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value) return std::nullopt;
  // A number written as 12.0 is a float to the JSON library and is refused.
  if (!value->is_number_integer()) malformed(std::string(key) + " is not a process id");
  return value->get<pid_t>();
}

PropertyList propertyListOf(const Json& value) {
  if (value.is_string()) return PropertyList::string(value.get<std::string>());
  if (value.is_boolean()) return PropertyList::boolean(value.get<bool>());
  // Has to come before the general number test, which integers pass too: 3 becomes an integer and
  // 3.0 a real, which integerValue() will not return.
  if (value.is_number_integer()) return PropertyList::integer(value.get<std::int64_t>());
  if (value.is_number()) return PropertyList::real(value.get<double>());
  if (value.is_array()) {
    PropertyList::Array values;
    for (const Json& element : value) values.push_back(propertyListOf(element));
    return PropertyList::array(std::move(values));
  }
  if (value.is_object()) {
    PropertyList::Dictionary entries;
    for (const auto& [key, entry] : value.items()) entries.emplace(key, propertyListOf(entry));
    return PropertyList::dictionary(std::move(entries));
  }
  // A null nested at any depth ends here; a windowList that is null as a whole does not, because
  // readMachine handles it before calling.
  malformed("null has no property-list type");
}

PropertyList::Dictionary dictionaryMember(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value) return {};
  if (!value->is_object()) malformed(std::string(key) + " is not an object");
  // Copies the entries out before the temporary list is destroyed at the end of the statement.
  return *propertyListOf(*value).dictionaryValue();
}

NSRunningApplication::PasteBehavior pasteBehaviorNamed(const std::string& name) {
  if (name == "ignore") return NSRunningApplication::PasteBehavior::ignore;
  if (name == "insert") return NSRunningApplication::PasteBehavior::insert;
  if (name == "insertWithoutNotification") {
    return NSRunningApplication::PasteBehavior::insertWithoutNotification;
  }
  malformed("unknown paste behaviour \"" + name + "\"");
}

// Leaves the object open: the caller adds its keys and must call endObject() before recording the
// text.
JSONWriter journalLine(std::string_view event) {
  JSONWriter line(JSONWriter::Options{.escapesSlashes = false});
  line.beginObject().key("event").string(event);
  return line;
}

// Writes the whole contents, one array per item. A type declared without data becomes null, which
// keeps it distinct from one holding empty text, and bytes that are not UTF-8 are decoded lossily
// so that the line stays text.
void recordPasteboard(const std::vector<NSPasteboardItem>& items) {
  JSONWriter line = journalLine("pasteboard");
  line.key("items").beginArray();
  for (const NSPasteboardItem& item : items) {
    line.beginArray();
    for (const NSPasteboardType& type : item.types()) {
      line.beginObject().key("type").string(type).key("data");
      std::optional<Data> data = item.dataForType(type);
      if (data) {
        line.string(UnicodeText::decodingUTF8Lossy(data->view()));
      } else {
        line.null();
      }
      line.endObject();
    }
    line.endArray();
  }
  line.endArray().endObject();
  Scenario::record(line.text());
}

}  // namespace

// What a scenario sets up, plus what gathers while it runs, such as posted events and the query
// count. load() replaces it whole, which resets those too, whereas monitors are kept outside it
// and carry over to the next scenario. Once installed it is guarded by the desktop's mutex.
struct SimulatedDesktop::Machine {
  struct BundleRecord {
    PropertyList::Dictionary info;
    PropertyList::Dictionary localizedInfo;
  };
  // Either `flags` is set or `changesFrontmost` is true, which readEvent enforces. With
  // `changesFrontmost`, an empty `frontmost` means that no application has the focus.
  struct Event {
    Clock::Duration at{0};
    std::optional<NSEventModifierFlags> flags;
    bool local = false;
    bool changesFrontmost = false;
    std::optional<pid_t> frontmost;
  };

  std::vector<std::shared_ptr<NSRunningApplication>> applications;
  std::map<std::string, BundleRecord, std::less<>> bundles;
  std::vector<NSPasteboardItem> pasteboard;
  long changeCount = 0;
  bool keyboardEventsFail = false;
  std::vector<Event> events;
  // An empty array means no windows, and an empty optional means that no list can be had. A
  // scenario without the key keeps the former; one that gives null gets the latter.
  std::optional<PropertyList> windowList = PropertyList::array({});
  std::vector<PostedKeyboardEvent> posted;
  std::size_t workspaceQueries = 0;

  // Callers hold the mutex, apart from the reader, whose Machine is not shared yet. Since
  // readApplication refuses a repeated pid, the first match is the sole one.
  std::shared_ptr<NSRunningApplication> application(pid_t pid) const {
    for (const auto& application : applications) {
      if (application->pid_ == pid) return application;
    }
    return nullptr;
  }
};

// Fills a Machine that no other code can see yet, so it takes no lock. An optional key that is
// null reads as if absent, except for windowList and an event's frontmost, where null has its own
// meaning.
class SimulatedDesktop::ScenarioReader {
 public:
  explicit ScenarioReader(Machine& machine) : machine_(machine) {}

  void readMachine(const Json& document) {
    requireOnlyKeys(document,
                    {"applications", "bundles", "pasteboard", "keyboardEventsFail", "events",
                     "windowList"},
                    "desktop");
    if (const Json* applications = member(document, "applications")) {
      if (!applications->is_array()) malformed("applications is not a list");
      for (const Json& application : *applications) readApplication(application);
    }
    if (const Json* bundles = member(document, "bundles")) {
      if (!bundles->is_array()) malformed("bundles is not a list");
      for (const Json& bundle : *bundles) readBundle(bundle);
    }
    if (const Json* pasteboard = member(document, "pasteboard")) readPasteboard(*pasteboard);
    machine_.keyboardEventsFail = booleanMember(document, "keyboardEventsFail").value_or(false);
    if (const Json* events = member(document, "events")) {
      if (!events->is_array()) malformed("events is not a list");
      for (const Json& event : *events) readEvent(event);
    }
    if (auto windowList = document.find("windowList"); windowList != document.end()) {
      machine_.windowList = windowList->is_null() ? std::nullopt
                                                  : std::optional(propertyListOf(*windowList));
    }
  }

 private:
  void readApplication(const Json& node) {
    requireOnlyKeys(node,
                    {"bundleIdentifier", "pid", "parentPid", "bundlePath", "terminated",
                     "activates", "paste"},
                    "an application");
    std::optional<pid_t> pid = pidMember(node, "pid");
    if (!pid) malformed("an application has no pid");
    if (machine_.application(*pid)) malformed("two applications share a pid");
    // The constructor is private and open to friends alone, so std::make_shared could not call it.
    std::shared_ptr<NSRunningApplication> application(new NSRunningApplication());
    application->pid_ = *pid;
    application->bundleIdentifier_ = stringMember(node, "bundleIdentifier");
    if (std::optional<std::string> path = stringMember(node, "bundlePath")) {
      application->bundleURL_ = URL::fileURL(*path, true);
    }
    application->parentPid_ = pidMember(node, "parentPid");
    application->terminated_ = booleanMember(node, "terminated").value_or(false);
    application->activates_ = booleanMember(node, "activates").value_or(true);
    if (std::optional<std::string> paste = stringMember(node, "paste")) {
      application->pasteBehavior_ = pasteBehaviorNamed(*paste);
    }
    machine_.applications.push_back(std::move(application));
  }

  void readBundle(const Json& node) {
    requireOnlyKeys(node, {"path", "info", "localizedInfo"}, "a bundle");
    std::optional<std::string> path = stringMember(node, "path");
    if (!path) malformed("a bundle has no path");
    // The key is the path as URL::fileURL gives it, since bundleAt() searches by url.path(). A
    // later bundle with the same path replaces the earlier one.
    machine_.bundles.insert_or_assign(
        URL::fileURL(*path, true).path(),
        Machine::BundleRecord{dictionaryMember(node, "info"), dictionaryMember(node, "localizedInfo")});
  }

  void readPasteboard(const Json& items) {
    if (!items.is_array()) malformed("pasteboard is not a list of items");
    for (const Json& entries : items) {
      if (!entries.is_array()) malformed("a pasteboard item is not a list of types");
      NSPasteboardItem item;
      for (const Json& entry : entries) {
        requireOnlyKeys(entry, {"type", "data"}, "a pasteboard entry");
        std::optional<std::string> type = stringMember(entry, "type");
        if (!type) malformed("a pasteboard entry has no type");
        // Empty text is still data: "" stores an empty string, while null or a missing key only
        // declares the type.
        if (std::optional<std::string> data = stringMember(entry, "data")) {
          item.setStringForType(*data, *type);
        } else {
          item.declareType(*type);
        }
      }
      machine_.pasteboard.push_back(std::move(item));
    }
  }

  void readEvent(const Json& node) {
    requireOnlyKeys(node, {"at", "flags", "local", "frontmost"}, "an event");
    Machine::Event event;
    if (const Json* at = member(node, "at")) {
      if (!at->is_number() || at->get<double>() < 0) malformed("at is not a time in seconds");
      event.at = std::chrono::duration_cast<Clock::Duration>(
          std::chrono::duration<double>(at->get<double>()));
    }
    if (const Json* flags = member(node, "flags")) {
      // The parser marks non-negative integers as unsigned already; the second test accepts a
      // signed one that is not negative. So 131072 passes, while -1 and 131072.0 are refused.
      if (!flags->is_number_unsigned() && !(flags->is_number_integer() && flags->get<long>() >= 0)) {
        malformed("flags is not a bit set");
      }
      event.flags = flags->get<NSEventModifierFlags>();
    }
    event.local = booleanMember(node, "local").value_or(false);
    // Asks contains() rather than member(), because a null here is a real event, the focus leaving
    // all applications, and must differ from a missing key.
    if (node.contains("frontmost")) {
      event.changesFrontmost = true;
      event.frontmost = pidMember(node, "frontmost");
    }
    // The two sides are equal when both or neither are given: flags with frontmost compares true
    // with true, an event with just "at" compares false with false, and both are refused.
    if (event.flags.has_value() == event.changesFrontmost) {
      malformed("an event needs either flags or frontmost");
    }
    machine_.events.push_back(event);
  }

  Machine& machine_;
};

SimulatedDesktop::SimulatedDesktop() : machine_(std::make_unique<Machine>()) {}

// The scenario loads inside the static's initialisation, so other threads wait until it is done,
// and nothing that load() runs may call shared() on the same thread.
SimulatedDesktop& SimulatedDesktop::shared() {
  // Never destroyed: threads may still ask it while the process exits.
  static SimulatedDesktop* const instance = [] {
    auto* model = new SimulatedDesktop();
    Scenario::loadSection("desktop", [&](std::string_view json) { model->load(json); });
    return model;
  }();
  return *instance;
}

void SimulatedDesktop::load(std::string_view json) {
  // Reading the tree recurses once per level: the depth is bounded before anything is parsed.
  if (!jsonNestsWithin(json)) {
    malformed("nests arrays or objects more than " + std::to_string(kJSONMaxNestingDepth) +
              " levels deep");
  }
  // With exceptions turned off, a syntax error gives a discarded value, so it can be reported as a
  // scenario error like the others.
  Json document = Json::parse(json, nullptr, false);
  if (document.is_discarded()) malformed("not JSON");
  auto machine = std::make_unique<Machine>();
  ScenarioReader(*machine).readMachine(document);
  // Declared outside the locked block so that the old machine is destroyed after the mutex is
  // released.
  std::unique_ptr<Machine> replaced;
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    replaced = std::exchange(machine_, std::move(machine));
    // Outdates the timers of earlier loads, which cannot be withdrawn here: when this goes from 1
    // to 2, a timer that captured 1 does nothing when it fires.
    generation = ++generation_;
  }
  scheduleEvents(generation);
}

void SimulatedDesktop::scheduleEvents(std::uint64_t generation) {
  // One start instant serves all deadlines, so an event at 2 seconds is due 2 seconds after this
  // point however long adding the other timers takes.
  const Clock::Instant start = machineClock()->now();
  std::vector<Machine::Event> events;
  {
    std::lock_guard lock(mutex_);
    events = machine_->events;
  }
  for (const Machine::Event& event : events) {
    // The event is captured by value because the timer outlives the local list.
    RunLoop::main().addTimer(Clock::deadlineAfter(start, event.at), [this, generation, event] {
      {
        // The lock covers just the comparison, since postFlagsChanged takes it again itself.
        std::lock_guard lock(mutex_);
        if (generation != generation_) return;
      }
      if (event.flags) {
        postFlagsChanged(*event.flags, event.local);
      } else {
        SimulatedAccessibility::shared().setFocusedApplication(event.frontmost);
      }
    });
  }
}

// Copies the matching monitors under the lock and calls them without it, in the order they were
// added, so a handler may add or remove monitors or use the pasteboard. A monitor added during the
// delivery does not get this event. The `local` values must be equal: a global monitor does not
// see a local event.
void SimulatedDesktop::postFlagsChanged(NSEventModifierFlags flags, bool local) {
  std::vector<std::shared_ptr<NSEventMonitor>> receivers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& monitor : monitors_) {
      if (monitor->local == local && (monitor->mask & NSEventMaskFlagsChanged)) {
        receivers.push_back(monitor);
      }
    }
  }
  const NSEvent event(NSEventType::flagsChanged, flags);
  for (const auto& monitor : receivers) monitor->handler(event);
}

void SimulatedDesktop::setTerminated(pid_t pid, bool terminated) {
  std::lock_guard lock(mutex_);
  // An unknown pid is ignored. The flag is atomic because isTerminated() reads it without the
  // mutex.
  if (auto application = machine_->application(pid)) application->terminated_ = terminated;
}

std::vector<SimulatedDesktop::PostedKeyboardEvent> SimulatedDesktop::postedKeyboardEvents() const {
  std::lock_guard lock(mutex_);
  return machine_->posted;
}

// Goes up with each runningApplications() and frontmostApplication() call, so the static lookups
// of NSRunningApplication count too, while bundle and parent lookups do not.
std::size_t SimulatedDesktop::workspaceQueryCount() const {
  std::lock_guard lock(mutex_);
  return machine_->workspaceQueries;
}

std::vector<std::shared_ptr<NSRunningApplication>> SimulatedDesktop::runningApplications() {
  std::lock_guard lock(mutex_);
  ++machine_->workspaceQueries;
  // The list is a copy, but its pointers share the machine's own objects, so a later setTerminated
  // shows through them.
  return machine_->applications;
}

std::shared_ptr<NSRunningApplication> SimulatedDesktop::frontmostApplication() {
  // Asked before locking, which keeps the accessibility model's code out of the mutex.
  std::optional<pid_t> focused = SimulatedAccessibility::shared().focusedApplication();
  std::lock_guard lock(mutex_);
  ++machine_->workspaceQueries;
  return focused ? machine_->application(*focused) : nullptr;
}

// Decides under the lock and moves the focus after releasing it. A refused attempt leaves the
// focus alone but is still journaled, with "activated" false.
bool SimulatedDesktop::activate(NSRunningApplication& application) {
  bool activated;
  {
    std::lock_guard lock(mutex_);
    activated = application.activates_ && !application.isTerminated();
  }
  if (activated) SimulatedAccessibility::shared().setFocusedApplication(application.pid_);
  JSONWriter line = journalLine("activate");
  line.key("pid").number(std::to_string(application.pid_));
  line.key("activated").boolean(activated).endObject();
  Scenario::record(line.text());
  return activated;
}

std::optional<Bundle> SimulatedDesktop::bundleAt(const URL& url) {
  if (!url.isFileURL()) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto found = machine_->bundles.find(url.path());
  if (found == machine_->bundles.end()) return std::nullopt;
  // The bundle gets its own copies of both dictionaries, so it stays usable after another scenario
  // is loaded.
  return Bundle(found->second.info, found->second.localizedInfo);
}

std::optional<pid_t> SimulatedDesktop::parentProcessIdentifier(pid_t pid) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<NSRunningApplication> application = machine_->application(pid);
  // Nothing stands for two cases: a pid that is not listed, and a listed application whose
  // scenario gives no parent.
  return application ? application->parentPid_ : std::nullopt;
}

std::vector<NSPasteboardItem> SimulatedDesktop::pasteboardItems() const {
  std::lock_guard lock(mutex_);
  return machine_->pasteboard;
}

// `change` runs with the mutex held, so it must not call back into the desktop. It returns whether
// it changed the items; on false nothing is journaled, so it must then leave them as they were.
// The count follows `countsAsChange` alone, whatever `change` returns. Items and count are copied
// under the same lock, so the journal line shows the state that this change left.
long SimulatedDesktop::changePasteboard(
    const std::function<bool(std::vector<NSPasteboardItem>&)>& change, bool countsAsChange,
    bool* succeeded) {
  std::vector<NSPasteboardItem> items;
  long changeCount;
  bool changed;
  {
    std::lock_guard lock(mutex_);
    changed = change(machine_->pasteboard);
    if (countsAsChange) ++machine_->changeCount;
    items = machine_->pasteboard;
    changeCount = machine_->changeCount;
  }
  if (succeeded) *succeeded = changed;
  if (changed) recordPasteboard(items);
  return changeCount;
}

long SimulatedDesktop::pasteboardChangeCount() const {
  std::lock_guard lock(mutex_);
  return machine_->changeCount;
}

std::shared_ptr<NSEventMonitor> SimulatedDesktop::addMonitor(
    NSEventMask mask, bool local, std::function<void(const NSEvent&)> handler) {
  auto monitor = std::make_shared<NSEventMonitor>(mask, local, std::move(handler));
  std::lock_guard lock(mutex_);
  monitors_.push_back(monitor);
  return monitor;
}

void SimulatedDesktop::removeMonitor(const std::shared_ptr<NSEventMonitor>& monitor) {
  // Declared before the lock and so destroyed after it is released, which keeps the monitor's
  // handler and its captures from being destroyed here under the mutex.
  std::shared_ptr<NSEventMonitor> removed;
  std::lock_guard lock(mutex_);
  auto found = std::find(monitors_.begin(), monitors_.end(), monitor);
  // Removing a monitor twice, or passing null, ends here without effect.
  if (found == monitors_.end()) return;
  removed = std::move(*found);
  monitors_.erase(found);
}

bool SimulatedDesktop::keyboardEventsFail() const {
  std::lock_guard lock(mutex_);
  return machine_->keyboardEventsFail;
}

// Stores and journals the event whatever it is, then pastes if it is a V key-down with Command.
// Further modifiers do not prevent that: flags of 0x120000, Command with Shift, still contain
// 0x100000. A key-up does not paste, so a down and up pair pastes once.
void SimulatedDesktop::post(CGEventTapLocation tap, const CGEvent& event) {
  {
    std::lock_guard lock(mutex_);
    machine_->posted.push_back({tap, event});
  }
  JSONWriter line = journalLine("keyboard");
  line.key("keyCode").number(std::to_string(event.keyCode));
  line.key("keyDown").boolean(event.keyDown);
  line.key("flags").number(std::to_string(event.flags)).endObject();
  Scenario::record(line.text());
  const bool isCommandV = event.keyDown && event.keyCode == kVKeyCode &&
                          (event.flags & CGEventFlag::maskCommand) != 0;
  if (isCommandV) pasteIntoFrontmostApplication();
}

// Picks the behaviour and text under the lock, then reads, edits and writes back the focused
// element without it. With no focused application, a terminated or unlisted one, no text or no
// focused element, it returns and journals no paste.
void SimulatedDesktop::pasteIntoFrontmostApplication() {
  SimulatedAccessibility& accessibility = SimulatedAccessibility::shared();
  std::optional<pid_t> pid = accessibility.focusedApplication();
  if (!pid) return;
  NSRunningApplication::PasteBehavior behavior;
  std::optional<std::string> text;
  {
    std::lock_guard lock(mutex_);
    std::shared_ptr<NSRunningApplication> application = machine_->application(*pid);
    if (!application || application->isTerminated()) return;
    behavior = application->pasteBehavior_;
    for (const NSPasteboardItem& item : machine_->pasteboard) {
      text = item.stringForType(NSPasteboardTypeString);
      // The first item that has text wins; text of later items is not appended.
      if (text) break;
    }
  }
  if (behavior == NSRunningApplication::PasteBehavior::ignore || !text) return;
  std::optional<AXUIElement> element = accessibility.focusedElement(*pid);
  if (!element) return;

  std::optional<AXAttributeValue> current = accessibility.attributeValue(*element, "AXValue");
  // The selection counts UTF-16 units, so the edit is done on them; an emoji may take two. An
  // element without a string value is treated as empty.
  std::u16string units;
  if (current && current->stringValue()) units = UnicodeText::utf16(*current->stringValue());
  const long size = static_cast<long>(units.size());
  // Used when the element gives no range: an empty selection at the end, which makes the paste
  // append.
  CFRange selection{size, 0};
  if (std::optional<AXAttributeValue> range =
          accessibility.attributeValue(*element, "AXSelectedTextRange")) {
    selection = range->rangeValue().value_or(selection);
  }
  // The range may reach outside the text, so the location is clamped first, which keeps `size -
  // location` from going negative. With "hello", a selection of {3, 10} and "p!" to paste, the
  // location stays 3, the length becomes 2, the value becomes "help!" and the caret goes to {5,
  // 0}.
  const long location = std::clamp(selection.location, 0L, size);
  const long length = std::clamp(selection.length, 0L, size - location);
  const std::u16string inserted = UnicodeText::utf16(*text);
  units.replace(static_cast<std::size_t>(location), static_cast<std::size_t>(length), inserted);
  const std::string value = UnicodeText::fromUTF16(units);
  // The value is written before the selection, so the new caret position lies within the text by
  // then.
  accessibility.setAttributeValue(*element, "AXValue", AXAttributeValue::string(value));
  accessibility.setAttributeValue(
      *element, "AXSelectedTextRange",
      AXAttributeValue::range({location + static_cast<long>(inserted.size()), 0}));

  JSONWriter line = journalLine("paste");
  line.key("pid").number(std::to_string(*pid));
  line.key("element").string(accessibility.identifier(*element));
  line.key("value").string(value).endObject();
  Scenario::record(line.text());
  // Comes after both writes, so an observer that reads the element when notified looks at it after
  // the edit.
  if (behavior == NSRunningApplication::PasteBehavior::insert) {
    accessibility.postNotification(*element, "AXValueChanged");
  }
}

std::optional<PropertyList> SimulatedDesktop::windowList(CGWindowListOption option) {
  std::optional<PropertyList> list;
  {
    std::lock_guard lock(mutex_);
    list = machine_->windowList;
  }
  // A missing list, or one the scenario made something other than an array, goes back as it is for
  // the reader to check.
  if (!list || !list->arrayValue()) return list;
  PropertyList::Array kept;
  for (const PropertyList& window : *list->arrayValue()) {
    if (window.dictionaryValue()) {
      const PropertyList* onScreen = window.valueForKey(kCGWindowIsOnscreen);
      // Needs a Boolean true: a missing key, or the number 1, counts as off screen.
      const bool isOnScreen = onScreen && onScreen->booleanValue() == true;
      // The options are bits: 17 applies both filters, 1 this one alone and 0 neither.
      if ((option & kCGWindowListOptionOnScreenOnly) && !isOnScreen) continue;
      const PropertyList* layer = window.valueForKey(kCGWindowLayer);
      // Layer -1 is a desktop element; a missing layer, or a real such as -1.0, is not and stays
      // in the list.
      const bool isDesktopElement = layer && layer->integerValue() && *layer->integerValue() < 0;
      if ((option & kCGWindowListExcludeDesktopElements) && isDesktopElement) continue;
    }
    kept.push_back(window);
  }
  return PropertyList::array(std::move(kept));
}

}  // namespace platform
