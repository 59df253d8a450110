// CFPropertyList values: the dictionaries, arrays, strings, numbers and Booleans that describe
// hardware objects made at run time, such as an aggregate device.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace platform {

struct CFPropertyList;
using CFArray = std::vector<CFPropertyList>;
using CFDictionary = std::map<std::string, CFPropertyList>;

struct CFPropertyList {
  std::variant<bool, std::int64_t, std::string, CFArray, CFDictionary> value;

  CFPropertyList(bool flag) : value(flag) {}
  CFPropertyList(std::int64_t number) : value(number) {}
  CFPropertyList(std::string text) : value(std::move(text)) {}
  CFPropertyList(const char* text) : value(std::string(text)) {}
  CFPropertyList(CFArray array) : value(std::move(array)) {}
  CFPropertyList(CFDictionary dictionary) : value(std::move(dictionary)) {}

  // The value as that type, or null when it holds another.
  template <class Type>
  const Type* as() const {
    return std::get_if<Type>(&value);
  }

  friend bool operator==(const CFPropertyList&, const CFPropertyList&) = default;
};

// The member `key` of `dictionary` as `Type`, or null when it is missing or of another type.
template <class Type>
const Type* dictionaryValue(const CFDictionary& dictionary, const std::string& key) {
  auto found = dictionary.find(key);
  return found == dictionary.end() ? nullptr : found->second.as<Type>();
}

}  // namespace platform
