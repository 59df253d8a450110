/*
 * Turns a window's loosely typed bounds into a rectangle.
 */
#include "Desktop/CGGeometry.h"

#include <optional>

#include "Desktop/PropertyList.h"

namespace platform {

bool CGRectMakeWithDictionaryRepresentation(const PropertyList& dictionary, CGRect& rect) {
  // Integers and reals both count, so an "X" of 10 beside a "Y" of 20.5 reads; on a value that is
  // no dictionary each lookup finds nothing.
  auto number = [&](const char* key) -> std::optional<double> {
    const PropertyList* value = dictionary.valueForKey(key);
    return value ? value->numberValue() : std::nullopt;
  };
  std::optional<double> x = number("X");
  std::optional<double> y = number("Y");
  std::optional<double> width = number("Width");
  std::optional<double> height = number("Height");
  if (!x || !y || !width || !height) return false;
  rect = CGRect{{*x, *y}, {*width, *height}};
  return true;
}

}  // namespace platform
