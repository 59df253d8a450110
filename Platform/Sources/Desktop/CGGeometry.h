// Points, sizes and rectangles in the window server's global display coordinates: points, with the
// origin at the top-left corner of the main display.
#pragma once

#include <cmath>

namespace platform {

class PropertyList;

struct CGPoint {
  double x = 0;
  double y = 0;
};

struct CGSize {
  double width = 0;
  double height = 0;
};

struct CGRect {
  CGPoint origin;
  CGSize size;

  // The width and height of the standardised rectangle, so never negative.
  double width() const { return std::fabs(size.width); }
  double height() const { return std::fabs(size.height); }
};

// Reads a rectangle from the dictionary form the window list uses: numbers under "X", "Y",
// "Width" and "Height". Returns false, leaving `rect` untouched, when `dictionary` is not such a
// dictionary.
bool CGRectMakeWithDictionaryRepresentation(const PropertyList& dictionary, CGRect& rect);

}  // namespace platform
