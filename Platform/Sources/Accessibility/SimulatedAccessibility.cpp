/*
 * Simulates a desktop's accessibility tree in memory, built from a JSON scenario and changed by
 * later calls. ScenarioReader turns the JSON into a Machine of linked element states, and load()
 * swaps it in as a whole. An attribute read passes the trust check, the set failures and the set
 * time-outs before valueLocked() looks for a stored or computed value. mutex_ guards the machine
 * and its elements, and methods ending in Locked expect it to be held. Action effects, observer
 * signals and time-out sleeps run after it is released.
 */
#include "Accessibility/SimulatedAccessibility.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "Concurrency/MachineClock.h"
#include "Concurrency/RunLoop.h"
#include "Foundation/Error.h"
#include "Foundation/JSONCoding.h"
#include "Foundation/JSONWriter.h"
#include "Foundation/Scenario.h"

namespace platform {

namespace detail {

// The state an AXUIElement points to. References compare by that pointer, so an element must keep
// one state object for its whole life; a second object for the same window would make two
// references to it unequal. The pid and the two flags are set before a state is handed out and
// stay as they are; the other fields can change and need the model's mutex_.
struct AXElementState {
  struct Action {
    AXError result = AXError::success;
    std::function<void()> effect;
    // Counts performances that got past the trust check, including those whose result is an error.
    std::size_t count = 0;
  };

  pid_t pid = 0;
  bool isSystemWide = false;
  bool isApplication = false;
  std::string id;
  std::map<std::string, AXAttributeValue, std::less<>> attributes;
  // Looked up before timeouts and attributes, so a name present in several of them gives the
  // failure.
  std::map<std::string, AXError, std::less<>> failures;
  std::set<std::string, std::less<>> timeouts;
  std::map<std::string, Action, std::less<>> actions;
  // Unset means that the application's time-out applies and, failing that, the machine's default.
  std::optional<Clock::Duration> messagingTimeout;
  // Weak because the parent owns its children: a strong pointer back would form a cycle that is
  // never freed.
  std::weak_ptr<AXElementState> parent;
  std::vector<std::shared_ptr<AXElementState>> children;

  // Application elements only.
  std::shared_ptr<AXElementState> menuBar;
  std::vector<std::shared_ptr<AXElementState>> windows;
  // An id instead of a pointer, looked up at each read. It may name an element that an action adds
  // later; until that element exists the application has no focused element.
  std::string focusedElementId;
  bool observerCreationFails = false;
  std::set<std::string, std::less<>> failingNotifications;
};

}  // namespace detail

namespace {

using Json = nlohmann::json;
using ElementState = detail::AXElementState;

constexpr Clock::Duration kDefaultMessagingTimeout = std::chrono::seconds(6);

// Throws, and being [[noreturn]] lets a function such as attributeValueOf end in this call without
// a return. During load() the Error goes to the caller; thrown from an action's effect it ends the
// process in performAction.
[[noreturn]] void malformed(const std::string& what) {
  throw Error("SimulatedAccessibility", 1, "accessibility scenario: " + what);
}

// Turns a misspelt key into an error: "childern" fails the load instead of quietly leaving an
// element without children.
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
  // The pointer leads into `object`, so it is good only while the document lives unchanged.
  // Whatever must outlast the load is copied out of it.
  return &*found;
}

bool booleanMember(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value) return false;
  if (!value->is_boolean()) malformed(std::string(key) + " is not a Boolean");
  return value->get<bool>();
}

std::set<std::string, std::less<>> nameSet(const Json& list, std::string_view what) {
  if (!list.is_array()) malformed(std::string(what) + " is not a list");
  std::set<std::string, std::less<>> names;
  for (const Json& name : list) {
    if (!name.is_string()) malformed(std::string(what) + " holds a non-string");
    names.insert(name.get<std::string>());
  }
  return names;
}

AXError errorNamed(const Json& name) {
  if (!name.is_string()) malformed("an error is not a name");
  std::optional<AXError> error = axErrorNamed(name.get<std::string>());
  if (!error) malformed("unknown error \"" + name.get<std::string>() + "\"");
  return *error;
}

// Picks the accessibility type from the JSON type. Numbers become doubles, so 3 is stored as 3.0,
// and lists convert entry by entry. The one object accepted is a range: {"location": 3, "length":
// 0} becomes a CFRange, while a third key or a location of 1.5 is malformed. Null is malformed
// too, so JSON cannot ask for an attribute to be removed.
AXAttributeValue attributeValueOf(const Json& value) {
  if (value.is_string()) return AXAttributeValue::string(value.get<std::string>());
  if (value.is_boolean()) return AXAttributeValue::boolean(value.get<bool>());
  if (value.is_number()) return AXAttributeValue::number(value.get<double>());
  if (value.is_array()) {
    AXAttributeValue::Array values;
    for (const Json& element : value) values.push_back(attributeValueOf(element));
    return AXAttributeValue::array(std::move(values));
  }
  // The contains() checks must come before the lookups, since operator[] on a const JSON object
  // requires the key to exist.
  const bool isRange = value.is_object() && value.size() == 2 && value.contains("location") &&
                       value.contains("length") && value["location"].is_number_integer() &&
                       value["length"].is_number_integer();
  if (isRange) {
    return AXAttributeValue::range({value["location"].get<long>(), value["length"].get<long>()});
  }
  malformed("attribute value " + value.dump() + " has no accessibility type");
}

// The short keys of an element object, as the reader's fixture nodes spell them.
constexpr std::pair<std::string_view, std::string_view> kShortKeys[] = {
    {"role", "AXRole"},
    {"subrole", "AXSubrole"},
    {"title", "AXTitle"},
    {"value", "AXValue"},
    {"description", "AXDescription"},
    {"identifier", "AXIdentifier"},
};

// Adds one line to the scenario's record: performing "AXPress" on the element "send" writes the
// event "action", that element id, that action and the name of the result, such as "success".
void recordAction(const std::string& id, std::string_view action, AXError result) {
  JSONWriter line(JSONWriter::Options{.escapesSlashes = false});
  line.beginObject().key("event").string("action");
  line.key("element").string(id).key("action").string(action);
  line.key("result").string(axErrorName(result)).endObject();
  Scenario::record(line.text());
}

void recordTrustPrompt() {
  JSONWriter line(JSONWriter::Options{.escapesSlashes = false});
  line.beginObject().key("event").string("trustPrompt").endObject();
  Scenario::record(line.text());
}

AXAttributeValue arrayOfElements(std::vector<AXAttributeValue> values) {
  return AXAttributeValue::array(std::move(values));
}

}  // namespace

// One complete desktop. It owns the states through shared pointers but holds observers weakly, so
// that dropping an observer is enough to end its notifications. Replacing the machine also resets
// trust, the prompt count, the read counts and the list of observers.
struct SimulatedAccessibility::Machine {
  bool trusted = false;
  std::size_t trustPrompts = 0;
  std::optional<pid_t> focusedApplication;
  Clock::Duration defaultTimeout = kDefaultMessagingTimeout;
  std::shared_ptr<ElementState> systemWide = std::make_shared<ElementState>();
  std::map<pid_t, std::shared_ptr<ElementState>> applications;
  std::map<std::string, std::shared_ptr<ElementState>, std::less<>> elementsById;
  std::multimap<pid_t, std::weak_ptr<AXObserver>> observers;
  std::map<std::string, std::size_t, std::less<>> readCounts;

  Machine() { systemWide->isSystemWide = true; }

  // Makes the state on the first request and returns the same one afterwards, which is what makes
  // two elements for one pid equal. A pid the scenario does not list therefore gets an entry that
  // stays; its window and child lists read as empty.
  std::shared_ptr<ElementState> application(pid_t pid) {
    std::shared_ptr<ElementState>& state = applications[pid];
    if (!state) {
      state = std::make_shared<ElementState>();
      state->pid = pid;
      state->isApplication = true;
    }
    return state;
  }

  std::shared_ptr<ElementState> byId(std::string_view id) const {
    auto found = elementsById.find(id);
    return found == elementsById.end() ? nullptr : found->second;
  }
};

// Builds a machine from its JSON description. Action effects hold the model and look up the
// elements they name when the action is performed.
class SimulatedAccessibility::ScenarioReader {
 public:
  ScenarioReader(SimulatedAccessibility& model, Machine& machine)
      : model_(model), machine_(machine) {}

  // A missing "trusted" means false, so a scenario must grant trust before reads succeed. The
  // focused pid need not be among the applications; until it is, the system-wide element has no
  // focused application or element.
  void readMachine(const Json& document) {
    requireOnlyKeys(document, {"trusted", "focusedApplication", "applications"}, "accessibility");
    machine_.trusted = booleanMember(document, "trusted");
    if (const Json* focused = member(document, "focusedApplication")) {
      if (!focused->is_number_integer()) malformed("focusedApplication is not a process id");
      machine_.focusedApplication = focused->get<pid_t>();
    }
    if (const Json* applications = member(document, "applications")) {
      if (!applications->is_array()) malformed("applications is not a list");
      for (const Json& application : *applications) readApplication(application);
    }
  }

  // Reads a list depth first: readElement calls readElementBody, which comes back here for the
  // children. The pid is handed down unchanged, so a whole subtree belongs to one application. The
  // states are returned without being attached, and the caller puts them into the parent's list.
  std::vector<std::shared_ptr<ElementState>> readElements(
      const Json& list, pid_t pid, const std::shared_ptr<ElementState>& parent) {
    if (!list.is_array()) malformed("a list of elements is not a list");
    std::vector<std::shared_ptr<ElementState>> elements;
    for (const Json& node : list) elements.push_back(readElement(node, pid, parent));
    return elements;
  }

 private:
  std::shared_ptr<ElementState> readElement(const Json& node, pid_t pid,
                                            const std::shared_ptr<ElementState>& parent) {
    requireOnlyKeys(node,
                    {"id", "role", "subrole", "title", "value", "description", "identifier",
                     "domClassList", "attributes", "children", "failures", "timeouts", "actions"},
                    "an element");
    auto state = std::make_shared<ElementState>();
    // Both are set before the body is read, because the children read there take their pid from
    // this state and point back to it.
    state->pid = pid;
    state->parent = parent;
    readElementBody(node, state);
    return state;
  }

  void readApplication(const Json& node) {
    requireOnlyKeys(node,
                    {"pid", "id", "role", "subrole", "title", "value", "description", "identifier",
                     "domClassList", "attributes", "children", "failures", "timeouts", "actions",
                     "windows", "menuBar", "focusedElement", "observerCreationFails",
                     "failingNotifications"},
                    "an application");
    const Json* pid = member(node, "pid");
    if (!pid || !pid->is_number_integer()) malformed("an application has no pid");
    // Must be tested before application() is called, which would return the existing state and let
    // a second description merge into the first.
    if (machine_.applications.contains(pid->get<pid_t>())) malformed("two applications share a pid");
    std::shared_ptr<ElementState> state = machine_.application(pid->get<pid_t>());
    readElementBody(node, state);
    if (const Json* menuBar = member(node, "menuBar")) {
      state->menuBar = readElement(*menuBar, state->pid, state);
    }
    if (const Json* windows = member(node, "windows")) {
      state->windows = readElements(*windows, state->pid, state);
    }
    if (const Json* focused = member(node, "focusedElement")) {
      if (!focused->is_string()) malformed("focusedElement is not an element id");
      state->focusedElementId = focused->get<std::string>();
    }
    state->observerCreationFails = booleanMember(node, "observerCreationFails");
    if (const Json* notifications = member(node, "failingNotifications")) {
      state->failingNotifications = nameSet(*notifications, "failingNotifications");
    }
  }

  void readElementBody(const Json& node, const std::shared_ptr<ElementState>& state) {
    if (const Json* id = member(node, "id")) {
      if (!id->is_string()) malformed("an id is not a string");
      state->id = id->get<std::string>();
      // The id is registered before the children are read, so a child that repeats its parent's id
      // is caught as well. The check covers the whole machine, across applications.
      if (machine_.byId(state->id)) malformed("two elements have the id \"" + state->id + "\"");
      machine_.elementsById.emplace(state->id, state);
    }
    for (const auto& [shortKey, attribute] : kShortKeys) {
      const Json* value = member(node, shortKey);
      if (!value) continue;
      if (!value->is_string()) malformed(std::string(shortKey) + " is not a string");
      state->attributes.insert_or_assign(std::string(attribute),
                                         AXAttributeValue::string(value->get<std::string>()));
    }
    if (const Json* classes = member(node, "domClassList")) {
      if (!classes->is_array()) malformed("domClassList is not a list");
      state->attributes.insert_or_assign("AXDOMClassList", attributeValueOf(*classes));
    }
    // Read after the short keys and domClassList, so a full name wins: with "title": "A" and
    // "attributes": {"AXTitle": "B"} the title is "B".
    if (const Json* attributes = member(node, "attributes")) {
      if (!attributes->is_object()) malformed("attributes is not an object");
      for (const auto& [name, value] : attributes->items()) {
        state->attributes.insert_or_assign(name, attributeValueOf(value));
      }
    }
    if (const Json* failures = member(node, "failures")) {
      if (!failures->is_object()) malformed("failures is not an object");
      for (const auto& [name, error] : failures->items()) {
        state->failures.insert_or_assign(name, errorNamed(error));
      }
    }
    if (const Json* timeouts = member(node, "timeouts")) {
      state->timeouts = nameSet(*timeouts, "timeouts");
    }
    if (const Json* actions = member(node, "actions")) {
      if (!actions->is_object()) malformed("actions is not an object");
      for (const auto& [name, action] : actions->items()) state->actions[name] = readAction(action);
    }
    if (const Json* children = member(node, "children")) {
      state->children = readElements(*children, state->pid, state);
    }
  }

  // Builds the result and the effect of one action. Additions are put before attribute settings
  // whatever their order in the JSON, so a setting can name an element that the same action has
  // just added.
  ElementState::Action readAction(const Json& node) {
    requireOnlyKeys(node, {"result", "addChildren", "setAttributes"}, "an action");
    ElementState::Action action;
    if (const Json* result = member(node, "result")) action.result = errorNamed(*result);
    std::vector<std::function<void()>> effects;
    // The reader is a temporary that is gone before an action can run, so the effects capture the
    // model and not `this`.
    SimulatedAccessibility* model = &model_;
    if (const Json* additions = member(node, "addChildren")) {
      if (!additions->is_array()) malformed("addChildren is not a list");
      for (const Json& addition : *additions) {
        requireOnlyKeys(addition, {"to", "children"}, "an addition");
        const Json* to = member(addition, "to");
        const Json* children = member(addition, "children");
        if (!to || !to->is_string() || !children) malformed("an addition lacks to or children");
        // The children are kept as JSON text and parsed anew at each performance, which gives new
        // elements each time. Errors inside them therefore appear when the action is performed,
        // not at load. Children with ids can be added once per machine, since a second performance
        // finds the ids taken.
        effects.push_back([model, id = to->get<std::string>(), text = children->dump()] {
          model->addChildren(model->requiredElement(id), text);
        });
      }
    }
    if (const Json* settings = member(node, "setAttributes")) {
      if (!settings->is_array()) malformed("setAttributes is not a list");
      for (const Json& setting : *settings) {
        requireOnlyKeys(setting, {"of", "attributes"}, "a setting");
        const Json* of = member(setting, "of");
        const Json* attributes = member(setting, "attributes");
        if (!of || !of->is_string() || !attributes || !attributes->is_object()) {
          malformed("a setting lacks of or attributes");
        }
        // Values are converted now, so one without an accessibility type already fails the load;
        // just the element's id is left to be looked up at performance.
        std::vector<std::pair<std::string, AXAttributeValue>> values;
        for (const auto& [name, value] : attributes->items()) {
          values.emplace_back(name, attributeValueOf(value));
        }
        effects.push_back([model, id = of->get<std::string>(), values = std::move(values)] {
          AXUIElement element = model->requiredElement(id);
          for (const auto& [name, value] : values) model->setAttributeValue(element, name, value);
        });
      }
    }
    // An action without additions or settings keeps an empty effect, which performAction tests
    // before it calls.
    if (!effects.empty()) {
      action.effect = [effects = std::move(effects)] {
        for (const auto& effect : effects) effect();
      };
    }
    return action;
  }

  SimulatedAccessibility& model_;
  Machine& machine_;
};

SimulatedAccessibility::SimulatedAccessibility() : machine_(std::make_unique<Machine>()) {}

SimulatedAccessibility& SimulatedAccessibility::shared() {
  // Never destroyed: threads of the reader may still ask it while the process exits.
  static SimulatedAccessibility* const instance = [] {
    auto* model = new SimulatedAccessibility();
    // Calls load() on the new object and not through shared(): the static is still being
    // initialised here, and entering its initialisation again from the same thread is undefined.
    Scenario::loadSection("accessibility", [&](std::string_view json) { model->load(json); });
    return model;
  }();
  return *instance;
}

// Builds the new machine aside, without the lock, and swaps it in once it is complete, so a
// malformed scenario throws and leaves the current desktop as it was. Elements obtained earlier
// keep their old states, which the new machine does not know.
void SimulatedAccessibility::load(std::string_view json) {
  // Reading the tree recurses once per level: the depth is bounded before anything is parsed.
  if (!jsonNestsWithin(json)) {
    malformed("nests arrays or objects more than " + std::to_string(kJSONMaxNestingDepth) +
              " levels deep");
  }
  // With exceptions turned off, parse() reports bad input as a discarded value, which becomes the
  // scenario's own kind of error.
  Json document = Json::parse(json, nullptr, false);
  if (document.is_discarded()) malformed("not JSON");
  auto machine = std::make_unique<Machine>();
  ScenarioReader(*this, *machine).readMachine(document);
  // Declared before the lock so that it is destroyed after it: the old tree is torn down with
  // mutex_ already released.
  std::unique_ptr<Machine> replaced;
  std::lock_guard lock(mutex_);
  replaced = std::exchange(machine_, std::move(machine));
}

void SimulatedAccessibility::setTrusted(bool trusted) {
  std::lock_guard lock(mutex_);
  machine_->trusted = trusted;
}

std::size_t SimulatedAccessibility::trustPromptCount() const {
  std::lock_guard lock(mutex_);
  return machine_->trustPrompts;
}

std::optional<AXUIElement> SimulatedAccessibility::element(std::string_view id) const {
  std::lock_guard lock(mutex_);
  if (std::shared_ptr<ElementState> state = machine_->byId(id)) return AXUIElement(state);
  return std::nullopt;
}

// Takes no lock itself, because element() does. Action effects rely on the Error it throws for an
// unknown id.
AXUIElement SimulatedAccessibility::requiredElement(std::string_view id) const {
  std::optional<AXUIElement> found = element(id);
  if (!found) malformed("no element has the id \"" + std::string(id) + "\"");
  return *found;
}

std::string SimulatedAccessibility::identifier(const AXUIElement& element) const {
  std::lock_guard lock(mutex_);
  return element.state_->id;
}

std::optional<pid_t> SimulatedAccessibility::focusedApplication() const {
  std::lock_guard lock(mutex_);
  return machine_->focusedApplication;
}

void SimulatedAccessibility::setFocusedApplication(std::optional<pid_t> pid) {
  std::lock_guard lock(mutex_);
  machine_->focusedApplication = pid;
}

// Goes by the application's focused id alone, whereas an attribute read would first use a stored
// "AXFocusedUIElement" value.
std::optional<AXUIElement> SimulatedAccessibility::focusedElement(pid_t pid) const {
  std::lock_guard lock(mutex_);
  auto application = machine_->applications.find(pid);
  if (application == machine_->applications.end()) return std::nullopt;
  if (std::shared_ptr<ElementState> focused = machine_->byId(application->second->focusedElementId)) {
    return AXUIElement(focused);
  }
  return std::nullopt;
}

// Looks at the value directly: trust, set failures and time-outs do not apply, and the read is not
// counted.
std::optional<AXAttributeValue> SimulatedAccessibility::attributeValue(
    const AXUIElement& element, std::string_view attribute) const {
  std::lock_guard lock(mutex_);
  return valueLocked(*element.state_, attribute);
}

// Stores a value, or with nullopt removes the stored one. After a removal a computed attribute
// shows through again: erasing a stored "AXChildren" brings back the list made from the real
// children. No notification is posted; that takes a separate postNotification call.
void SimulatedAccessibility::setAttributeValue(const AXUIElement& element,
                                               std::string_view attribute,
                                               std::optional<AXAttributeValue> value) {
  std::lock_guard lock(mutex_);
  if (value) {
    element.state_->attributes.insert_or_assign(std::string(attribute), std::move(*value));
  } else if (auto found = element.state_->attributes.find(attribute);
             found != element.state_->attributes.end()) {
    element.state_->attributes.erase(found);
  }
}

// Sets the error that reads of this attribute return, or clears it with nullopt. The stored value
// is kept meanwhile and can be read again once the error is cleared.
void SimulatedAccessibility::setAttributeError(const AXUIElement& element,
                                               std::string_view attribute,
                                               std::optional<AXError> error) {
  std::lock_guard lock(mutex_);
  if (error) {
    element.state_->failures.insert_or_assign(std::string(attribute), *error);
  } else if (auto found = element.state_->failures.find(attribute);
             found != element.state_->failures.end()) {
    element.state_->failures.erase(found);
  }
}

void SimulatedAccessibility::setAttributeTimesOut(const AXUIElement& element,
                                                  std::string_view attribute, bool timesOut) {
  std::lock_guard lock(mutex_);
  if (timesOut) {
    element.state_->timeouts.emplace(attribute);
  } else if (auto found = element.state_->timeouts.find(attribute);
             found != element.state_->timeouts.end()) {
    element.state_->timeouts.erase(found);
  }
}

// Parses a JSON list of elements and appends them after the existing children, with the parent's
// pid.
void SimulatedAccessibility::addChildren(const AXUIElement& parent, std::string_view json) {
  Json list = Json::parse(json, nullptr, false);
  if (list.is_discarded()) malformed("children are not JSON");
  // Held while the elements are read, not just while they are appended, because reading them
  // checks and registers their ids in the live machine.
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<ElementState>> children =
      ScenarioReader(*this, *machine_).readElements(list, parent.state_->pid, parent.state_);
  auto& siblings = parent.state_->children;
  siblings.insert(siblings.end(), children.begin(), children.end());
}

// Adds the action or replaces its result and effect. The count of an existing action is kept, so
// actionCount goes on from the earlier performances.
void SimulatedAccessibility::setAction(const AXUIElement& element, std::string_view action,
                                       AXError result, std::function<void()> effect) {
  std::lock_guard lock(mutex_);
  ElementState::Action& entry = element.state_->actions[std::string(action)];
  entry.result = result;
  entry.effect = std::move(effect);
}

std::size_t SimulatedAccessibility::actionCount(const AXUIElement& element,
                                                std::string_view action) const {
  std::lock_guard lock(mutex_);
  auto found = element.state_->actions.find(action);
  return found == element.state_->actions.end() ? 0 : found->second.count;
}

// Counts reads of the attribute on whichever element, including those that failed, since the
// current machine was loaded.
std::size_t SimulatedAccessibility::attributeReadCount(std::string_view attribute) const {
  std::lock_guard lock(mutex_);
  auto found = machine_->readCounts.find(attribute);
  return found == machine_->readCounts.end() ? 0 : found->second;
}

// Queues the notification for the matching registrations of the application's live observers, then
// signals their sources; the callback itself runs later, from the source. An observer registered
// on both the application and the element gets two deliveries, each with its own refcon.
void SimulatedAccessibility::postNotification(const AXUIElement& element,
                                              std::string_view notification) {
  std::vector<std::shared_ptr<AXObserver>> notified;
  {
    std::lock_guard lock(mutex_);
    auto [first, last] = machine_->observers.equal_range(element.state_->pid);
    for (auto entry = first; entry != last; ++entry) {
      std::shared_ptr<AXObserver> observer = entry->second.lock();
      if (!observer) continue;
      for (const AXObserver::Registration& registration : observer->registrations_) {
        // Comparing pids again is not needed for an application registration: observers were
        // picked by the element's pid, and addNotification accepts just elements with the
        // observer's pid.
        const bool covers = registration.element.state_->isApplication ||
                            registration.element == element;
        if (registration.notification != notification || !covers) continue;
        // Taken while mutex_ is held. Code that holds pendingMutex_ must not ask for mutex_, or
        // the two threads could wait for each other; deliverPending keeps to this by calling back
        // unlocked.
        std::lock_guard pendingLock(observer->pendingMutex_);
        observer->pending_.push_back({element, std::string(notification), registration.refcon});
        notified.push_back(observer);
      }
    }
  }
  // Done after mutex_ is released. The shared pointers in `notified` keep each observer, and with
  // it its source, alive until it has been signalled.
  for (const auto& observer : notified) observer->source_->signal();
}

AXUIElement SimulatedAccessibility::applicationElement(pid_t pid) {
  std::lock_guard lock(mutex_);
  return AXUIElement(machine_->application(pid));
}

AXUIElement SimulatedAccessibility::systemWideElement() {
  std::lock_guard lock(mutex_);
  return AXUIElement(machine_->systemWide);
}

// Finds a value with mutex_ already held: first the stored attributes, then those computed from
// the tree. A stored value thus overrides a computed one, even "AXParent" or "AXWindows". Nullopt
// means no value, while an element without children gives an empty "AXChildren" list.
std::optional<AXAttributeValue> SimulatedAccessibility::valueLocked(
    const ElementState& element, std::string_view attribute) const {
  if (auto found = element.attributes.find(attribute); found != element.attributes.end()) {
    return found->second;
  }
  auto elementValue = [](const std::shared_ptr<ElementState>& state) {
    return std::optional<AXAttributeValue>(AXAttributeValue::element(AXUIElement(state)));
  };
  if (element.isSystemWide) {
    if (!machine_->focusedApplication) return std::nullopt;
    auto application = machine_->applications.find(*machine_->focusedApplication);
    if (application == machine_->applications.end()) return std::nullopt;
    if (attribute == "AXFocusedApplication") return elementValue(application->second);
    // Recurses once, into the application's state. Just its value is looked up, so a failure or
    // time-out set on the application for this attribute does not affect a read through the
    // system-wide element.
    if (attribute == "AXFocusedUIElement") return valueLocked(*application->second, attribute);
    return std::nullopt;
  }
  if (attribute == "AXParent") {
    // The parent may be gone when a caller still holds an element of a machine that load() has
    // replaced; the attribute then has no value.
    if (std::shared_ptr<ElementState> parent = element.parent.lock()) return elementValue(parent);
    return std::nullopt;
  }
  std::vector<AXAttributeValue> children;
  if (element.isApplication) {
    if (attribute == "AXFocusedUIElement") {
      if (std::shared_ptr<ElementState> focused = machine_->byId(element.focusedElementId)) {
        return elementValue(focused);
      }
      return std::nullopt;
    }
    if (attribute == "AXMenuBar") {
      return element.menuBar ? elementValue(element.menuBar) : std::nullopt;
    }
    if (attribute == "AXWindows") {
      std::vector<AXAttributeValue> windows;
      for (const auto& window : element.windows) windows.push_back(*elementValue(window));
      return arrayOfElements(std::move(windows));
    }
    // An application lists its menu bar first, then its windows. There is no return here: control
    // falls through to the general case below, which adds the application's own children and
    // builds the list.
    if (attribute == "AXChildren") {
      if (element.menuBar) children.push_back(*elementValue(element.menuBar));
      for (const auto& window : element.windows) children.push_back(*elementValue(window));
    }
  }
  if (attribute == "AXChildren") {
    for (const auto& child : element.children) children.push_back(*elementValue(child));
    return arrayOfElements(std::move(children));
  }
  return std::nullopt;
}

// The nearest setting wins: the element's own, then its application's, then the default. With 200
// ms on the application and nothing on a button, a read of the button that times out takes 200 ms
// and not the default 6 s.
Clock::Duration SimulatedAccessibility::messagingTimeoutLocked(const ElementState& element) const {
  if (element.messagingTimeout) return *element.messagingTimeout;
  auto application = machine_->applications.find(element.pid);
  // The system-wide element keeps pid 0, so without this test it could pick up the time-out of an
  // application listed under 0.
  if (!element.isSystemWide && application != machine_->applications.end() &&
      application->second->messagingTimeout) {
    return *application->second->messagingTimeout;
  }
  return machine_->defaultTimeout;
}

// Answers a read in a fixed order: trust, set failure, time-out, value. The count goes up before
// the trust check, so refused reads are counted too. `value` is written just before success is
// returned and is otherwise left alone.
AXError SimulatedAccessibility::copyAttributeValue(const AXUIElement& element,
                                                   std::string_view attribute,
                                                   AXAttributeValue& value) {
  std::unique_lock lock(mutex_);
  ++machine_->readCounts[std::string(attribute)];
  if (!machine_->trusted) return AXError::apiDisabled;
  const ElementState& state = *element.state_;
  if (auto failure = state.failures.find(attribute); failure != state.failures.end()) {
    return failure->second;
  }
  if (state.timeouts.contains(attribute)) {
    Clock::Duration timeout = messagingTimeoutLocked(state);
    // The sleep must not hold mutex_, or one slow read would block other threads' calls for the
    // whole time-out. Nothing of the element is used after this point.
    lock.unlock();
    machineClock()->sleepFor(timeout);
    return AXError::cannotComplete;
  }
  std::optional<AXAttributeValue> found = valueLocked(state, attribute);
  if (!found) return AXError::noValue;
  value = std::move(*found);
  return AXError::success;
}

// Counts the action, records it and then runs its effect. An unsupported or untrusted request
// returns early and is neither counted nor recorded. The effect runs even when the set result is
// an error, so a scenario can have an action report failure and still change the tree.
AXError SimulatedAccessibility::performAction(const AXUIElement& element,
                                              std::string_view action) {
  AXError result;
  std::function<void()> effect;
  std::string id;
  {
    std::lock_guard lock(mutex_);
    if (!machine_->trusted) return AXError::apiDisabled;
    auto found = element.state_->actions.find(action);
    if (found == element.state_->actions.end()) return AXError::actionUnsupported;
    ++found->second.count;
    result = found->second.result;
    // Copied out so that the effect can run unlocked: effects from a scenario call addChildren and
    // setAttributeValue, which take mutex_ themselves. The copy also stays valid if the effect
    // replaces this very action.
    effect = found->second.effect;
    id = element.state_->id;
  }
  // Written before the effect runs, so an effect that ends in abort() still has its action
  // recorded first.
  recordAction(id, action, result);
  if (!effect) return result;
  try {
    effect();
  } catch (const Error& error) {
    // A scenario whose action names an element that is not there is a broken test.
    std::fprintf(stderr, "%s\n", error.errorDescription().c_str());
    std::abort();
  }
  return result;
}

// Stores the time-out at the level the element stands for: the machine's default for the
// system-wide element, otherwise the element's own, which messagingTimeoutLocked also consults for
// an application's elements. Zero leaves `timeout` unset, which restores 6 s in the first case and
// clears the own setting in the second.
AXError SimulatedAccessibility::setMessagingTimeout(const AXUIElement& element, float seconds) {
  if (seconds < 0) return AXError::illegalArgument;
  std::optional<Clock::Duration> timeout;
  if (seconds > 0) {
    // To whole microseconds, so that 0.2f, which a float cannot hold exactly, means 200 ms.
    timeout = std::chrono::round<std::chrono::microseconds>(
        std::chrono::duration<double>(static_cast<double>(seconds)));
  }
  std::lock_guard lock(mutex_);
  if (element.state_->isSystemWide) {
    machine_->defaultTimeout = timeout.value_or(kDefaultMessagingTimeout);
  } else {
    element.state_->messagingTimeout = timeout;
  }
  return AXError::success;
}

AXError SimulatedAccessibility::processIdentifier(const AXUIElement& element, pid_t& pid) const {
  // Read without the lock, which is sound because the flag and the pid do not change once a state
  // has been handed out.
  if (element.state_->isSystemWide) return AXError::illegalArgument;
  pid = element.state_->pid;
  return AXError::success;
}

// Reports trust and counts a prompt just when one was asked for and trust is missing. Prompting
// leaves `trusted` as it is, so each further such call counts another prompt.
bool SimulatedAccessibility::isTrusted(bool prompt) {
  bool prompted = false;
  bool trusted;
  {
    std::lock_guard lock(mutex_);
    trusted = machine_->trusted;
    if (prompt && !trusted) {
      ++machine_->trustPrompts;
      prompted = true;
    }
  }
  // Recorded after the lock is released, so writing the record does not hold up other calls.
  if (prompted) recordTrustPrompt();
  return trusted;
}

// Makes an observer, its source and its weak entry under the pid. Trust is not checked until a
// notification is added, and a pid without an entry is accepted. `observer` is assigned at the
// end, so a failure leaves it as it was.
AXError SimulatedAccessibility::createObserver(pid_t pid, AXObserverCallback callback,
                                               std::shared_ptr<AXObserver>& observer) {
  std::lock_guard lock(mutex_);
  auto application = machine_->applications.find(pid);
  if (application != machine_->applications.end() && application->second->observerCreationFails) {
    return AXError::failure;
  }
  // Dropped observers leave expired entries behind, since nothing removes them at that moment;
  // they are cleared whenever a new observer is made.
  std::erase_if(machine_->observers, [](const auto& entry) { return entry.second.expired(); });
  // Uses new because the constructor is private: this class is a friend, but std::make_shared is
  // not.
  std::shared_ptr<AXObserver> created(new AXObserver(pid, callback));
  std::weak_ptr<AXObserver> weakObserver = created;
  // The observer owns the source, so a strong capture would keep both alive forever. While the
  // source runs, the locked pointer holds the observer until its callbacks have returned, even if
  // one of them drops the owner's last reference.
  created->source_ = std::make_shared<RunLoopSource>([weakObserver] {
    if (std::shared_ptr<AXObserver> alive = weakObserver.lock()) alive->deliverPending();
  });
  machine_->observers.emplace(pid, weakObserver);
  observer = std::move(created);
  return AXError::success;
}

// Checks trust first, then that the element belongs to the observer's application, then the
// scenario's failing notifications, and repeats last. A notification set to fail therefore gives
// failure each time and is never stored.
AXError SimulatedAccessibility::addNotification(AXObserver& observer, const AXUIElement& element,
                                                std::string_view notification, void* refcon) {
  std::lock_guard lock(mutex_);
  if (!machine_->trusted) return AXError::apiDisabled;
  if (element.state_->isSystemWide || element.state_->pid != observer.pid_) {
    return AXError::illegalArgument;
  }
  auto application = machine_->applications.find(observer.pid_);
  if (application != machine_->applications.end() &&
      application->second->failingNotifications.contains(notification)) {
    return AXError::failure;
  }
  for (const AXObserver::Registration& registration : observer.registrations_) {
    // The refcon plays no part in the comparison: registering the same element and name with
    // another refcon is still a repeat, and the first refcon stays in use.
    if (registration.element == element && registration.notification == notification) {
      return AXError::notificationAlreadyRegistered;
    }
  }
  observer.registrations_.push_back({element, std::string(notification), refcon});
  return AXError::success;
}

}  // namespace platform
