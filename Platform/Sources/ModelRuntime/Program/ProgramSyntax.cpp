/*
 * Makes Literal trees, setting the kind and just the fields that kind uses; numbers rely on the
 * default kind. tensor() folds a flat list of scalars into nested lists with nested() and wraps
 * the result with typed().
 */
#include "ProgramSyntax.h"

#include <cassert>
#include <cmath>
#include <cstdio>

namespace platform::mil {

namespace {

// Walks the dimensions depth first with one shared cursor, `next`, and moves the scalars out.
// Shape {2, 3} puts scalars 0 to 2 in the first list and 3 to 5 in the second.
Literal nested(const Shape& shape, size_t dim, std::vector<Literal>& scalars, size_t& next) {
  if (dim == shape.size()) return std::move(scalars[next++]);
  Literal list;
  list.kind = Literal::Kind::list;
  for (int64_t i = 0; i < shape[dim]; ++i) list.items.push_back(nested(shape, dim + 1, scalars, next));
  return list;
}

}  // namespace

Literal Literal::floating(double value) {
  Literal l;
  // Handled before printf, whose spelling of these values varies between platforms.
  if (std::isnan(value)) {
    l.token = "nan";
  } else if (std::isinf(value)) {
    l.token = value < 0 ? "-inf" : "inf";
  } else {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%a", value);
    l.token = buffer;
  }
  return l;
}

Literal Literal::integer(int64_t value) {
  Literal l;
  l.token = std::to_string(value);
  return l;
}

Literal Literal::boolean(bool value) {
  Literal l;
  l.kind = Kind::boolean;
  l.flag = value;
  return l;
}

Literal Literal::string(std::string value) {
  Literal l;
  l.kind = Kind::text;
  l.token = std::move(value);
  return l;
}

Literal Literal::blob(std::string path, uint64_t offset) {
  Literal l;
  l.kind = Kind::blob;
  l.blobPath = std::move(path);
  l.blobOffset = offset;
  return l;
}

Literal Literal::typed(const ValueType& type, Literal body) {
  Literal l;
  l.kind = Kind::typed;
  l.type = type;
  l.items.push_back(std::move(body));
  return l;
}

Literal Literal::tensor(const ValueType& type, std::vector<Literal> scalars) {
  // Without this, shape {2, 0} would become two empty lists instead of one. Rank 0 goes on, as it
  // needs one scalar.
  if (scalars.empty() && !type.shape.empty()) {
    Literal empty;
    empty.kind = Kind::list;
    return typed(type, std::move(empty));
  }
  assert(static_cast<int64_t>(scalars.size()) == elementCount(type.shape) && "one scalar per element");
  size_t next = 0;
  return typed(type, nested(type.shape, 0, scalars, next));
}

}  // namespace platform::mil
