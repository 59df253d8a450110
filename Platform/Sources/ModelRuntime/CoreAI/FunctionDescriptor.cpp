/*
 * Stores a function's inputs, outputs and states in name-keyed maps, with a separate vector for
 * the order of the inputs, since a map iterates in name order. The add methods overwrite an
 * existing name, and the lookups share one helper that returns copies.
 */
#include "ModelRuntime/CoreAI/FunctionDescriptor.h"

#include <utility>

namespace platform {

namespace {

std::optional<ValueDescriptor> find(const std::map<std::string, ValueDescriptor, std::less<>>& values,
                                    std::string_view name) {
  // The maps' std::less<> comparator lets a string_view be searched directly, without building a
  // std::string.
  const auto found = values.find(name);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

}  // namespace

void FunctionDescriptor::addInput(std::string name, ValueDescriptor value) {
  // The test must come before the insertion, and the name must be copied here before it is moved
  // below. Adding "b", "a", then "b" again leaves the order "b", "a", with the last descriptor
  // given for "b".
  if (!inputs_.contains(name)) inputNames_.push_back(name);
  inputs_.insert_or_assign(std::move(name), std::move(value));
}

void FunctionDescriptor::addOutput(std::string name, ValueDescriptor value) {
  outputs_.insert_or_assign(std::move(name), std::move(value));
}

void FunctionDescriptor::addState(std::string name, ValueDescriptor value) {
  states_.insert_or_assign(std::move(name), std::move(value));
}

std::optional<ValueDescriptor> FunctionDescriptor::inputDescriptor(std::string_view name) const {
  return find(inputs_, name);
}

std::optional<ValueDescriptor> FunctionDescriptor::outputDescriptor(std::string_view name) const {
  return find(outputs_, name);
}

std::optional<ValueDescriptor> FunctionDescriptor::stateDescriptor(std::string_view name) const {
  return find(states_, name);
}

std::set<std::string> FunctionDescriptor::stateNames() const {
  std::set<std::string> names;
  for (const auto& [name, value] : states_) names.insert(name);
  return names;
}

}  // namespace platform
