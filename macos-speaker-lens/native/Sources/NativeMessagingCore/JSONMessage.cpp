#include "JSONMessage.h"

#include <nlohmann/json.hpp>

#include <string>

namespace sablewick {

namespace {

// Parses without building a document and stops at the first value when it is not a container,
// so validating a 64 KiB message costs one pass and no allocation per value.
class TopLevelContainerCheck {
 public:
  using json = nlohmann::json;

  bool null() { return container(false); }
  bool boolean(bool) { return container(false); }
  bool number_integer(json::number_integer_t) { return container(false); }
  bool number_unsigned(json::number_unsigned_t) { return container(false); }
  bool number_float(json::number_float_t, const std::string&) { return container(false); }
  bool string(std::string&) { return container(false); }
  bool binary(json::binary_t&) { return container(false); }
  bool start_object(std::size_t) { return container(true); }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return container(true); }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // The first value decides; every later one is inside the top-level container.
  bool container(bool isContainer) {
    if (sawValue_) return true;
    sawValue_ = true;
    return isContainer;
  }

  bool sawValue_ = false;
};

}  // namespace

bool isJSONMessage(std::span<const std::uint8_t> bytes) {
  TopLevelContainerCheck check;
  return nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &check);
}

}  // namespace sablewick
