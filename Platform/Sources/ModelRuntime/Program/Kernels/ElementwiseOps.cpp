// Element-wise arithmetic, comparison and logic with broadcasting, unary math, clip, cast and
// select.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "../FusedArguments.h"
#include "../Half.h"
#include "../OpRegistry.h"
#include "Broadcast.h"
#include "KernelSupport.h"
#include "VectorMath.h"

namespace platform::mil {

namespace {

// The order of the enumerators carries meaning: arithmetic comes first, then the comparisons from
// equal to greaterEqual, then the logical kinds to the end. isComparison and isLogical test by
// position, so a new kind has to go inside its own group or it will be given the wrong output type
// and the wrong kernel.
enum class Binary {
  add, sub, mul, realDiv, floorDiv, mod, pow, maximum, minimum,
  equal, notEqual, less, lessEqual, greater, greaterEqual,
  logicalAnd, logicalOr, logicalXor,
};

// Looked up by a linear scan, once in inferBinary and once in runBinary, so the cost is per
// operation and not per element. The names must stay in step with the first list in
// registerElementwiseOps: a name registered there without a row here throws as soon as its types
// are inferred.
Binary binaryKind(const std::string& op) {
  static const std::pair<const char*, Binary> kTable[] = {
      {"add", Binary::add}, {"sub", Binary::sub}, {"mul", Binary::mul},
      {"real_div", Binary::realDiv}, {"floor_div", Binary::floorDiv}, {"mod", Binary::mod},
      {"pow", Binary::pow}, {"maximum", Binary::maximum}, {"minimum", Binary::minimum},
      {"equal", Binary::equal}, {"not_equal", Binary::notEqual}, {"less", Binary::less},
      {"less_equal", Binary::lessEqual}, {"greater", Binary::greater},
      {"greater_equal", Binary::greaterEqual}, {"logical_and", Binary::logicalAnd},
      {"logical_or", Binary::logicalOr}, {"logical_xor", Binary::logicalXor},
  };
  for (const auto& [name, kind] : kTable) {
    if (op == name) return kind;
  }
  throw OpError("not a binary operation");
}

bool isComparison(Binary k) { return k >= Binary::equal && k <= Binary::greaterEqual; }
// There is no upper bound because the logical kinds close the enum; anything added after
// logicalXor would count as logical.
bool isLogical(Binary k) { return k >= Binary::logicalAnd; }

void inferBinary(OpContext& c) {
  Binary kind = binaryKind(c.opType());
  requireSameType(c, "x", "y");
  DataType t = c.dataType("x");
  if (isLogical(kind) && t != DataType::boolean) c.fail("logical operations take bool inputs");
  // Comparisons are left out of this test, so two bool tensors may be compared. Because bool
  // arithmetic is refused here, the tail of runBinary has to choose only between f32 and i32
  // storage.
  if (!isLogical(kind) && !isComparison(kind) && t == DataType::boolean) {
    c.fail("arithmetic needs numeric inputs");
  }
  Shape shape = broadcastShapes(c.shape("x"), c.shape("y"));
  // Comparisons and logic yield bool whatever they were given; arithmetic keeps the operand type,
  // so real_div of two int32 tensors is int32 too.
  c.addOutput(isComparison(kind) || isLogical(kind) ? DataType::boolean : t, shape);
}

// Integer arithmetic wraps in two's complement, and division by zero gives 0, so no program
// value can reach undefined behaviour; the minimum divided by -1 wraps to the minimum.
template <typename T>
T wrappingAdd(T x, T y) {
  // Signed overflow is undefined in C++, while unsigned arithmetic is modulo 2^32, so integers
  // take a detour through uint32_t. For int32, 2147483647 + 1 becomes 2147483648 unsigned and
  // comes back as -2147483648.
  if constexpr (std::is_floating_point_v<T>) return x + y;
  else return static_cast<T>(static_cast<uint32_t>(x) + static_cast<uint32_t>(y));
}
template <typename T>
T wrappingSub(T x, T y) {
  if constexpr (std::is_floating_point_v<T>) return x - y;
  else return static_cast<T>(static_cast<uint32_t>(x) - static_cast<uint32_t>(y));
}
template <typename T>
T wrappingMul(T x, T y) {
  // The same detour keeps the low 32 bits of the product: 65536 * 65536 gives 0.
  if constexpr (std::is_floating_point_v<T>) return x * y;
  else return static_cast<T>(static_cast<uint32_t>(x) * static_cast<uint32_t>(y));
}

int32_t floorDivide(int32_t x, int32_t y) {
  if (y == 0) return 0;
  // The minimum divided by -1 does not fit in int32 and would be undefined with the plain
  // operator, so the negation goes through the wrapping subtraction.
  if (y == -1) return wrappingSub<int32_t>(0, x);
  const int32_t q = x / y;
  // C++ division truncates toward zero, so the quotient is one too high when the division is
  // inexact and the signs differ. For -7 / 2, q is -3 and -3 * 2 is not -7, so the result is -4;
  // for -8 / 2 the product matches and -4 stays.
  return (q * y != x && ((x < 0) != (y < 0))) ? q - 1 : q;
}

int32_t floorModulo(int32_t x, int32_t y) {
  // Every remainder by -1 is 0, and answering early keeps the minimum away from the % operator,
  // where that pair is undefined.
  if (y == 0 || y == -1) return 0;
  const int32_t r = x % y;
  // The % operator takes the sign of the dividend; adding y moves the result to the sign of the
  // divisor. -7 % 2 is -1 and becomes 1, which agrees with floorDivide: -4 * 2 + 1 = -7.
  return (r != 0 && ((r < 0) != (y < 0))) ? r + y : r;
}

// The kind is switched on once and each case passes its own lambda to broadcastBinary, so no
// choice of operation is made per element. The buffers must follow the shapes of x and y in
// element order; the channels-last path of runBinary may break that only because all three shapes
// are equal there.
template <typename T>
void runArithmetic(OpContext& c, Binary kind, const T* a, const T* b, T* o) {
  const Shape& target = c.outputTypes()[0].shape;
  const Shape& sa = c.shape("x");
  const Shape& sb = c.shape("y");
  ThreadPool& p = c.pool();
  switch (kind) {
    case Binary::add: return broadcastBinary(p, target, a, sa, b, sb, o, [](T x, T y) { return wrappingAdd(x, y); });
    case Binary::sub: return broadcastBinary(p, target, a, sa, b, sb, o, [](T x, T y) { return wrappingSub(x, y); });
    case Binary::mul: return broadcastBinary(p, target, a, sa, b, sb, o, [](T x, T y) { return wrappingMul(x, y); });
    case Binary::maximum:
      // A comparison with NaN is false, so if either operand is NaN the second operand is
      // returned; swapping the operands can therefore change the result.
      return broadcastBinary(p, target, a, sa, b, sb, o, [](T x, T y) { return x > y ? x : y; });
    case Binary::minimum:
      return broadcastBinary(p, target, a, sa, b, sb, o, [](T x, T y) { return x < y ? x : y; });
    case Binary::realDiv:
      if constexpr (std::is_floating_point_v<T>) {
        return broadcastBinary(p, target, a, sa, b, sb, o, [](T x, T y) { return x / y; });
      }
      // Reached only in the integer instantiation, where real_div is the same as floor_div: 7 / 2
      // gives 3 and -7 / 2 gives -4.
      [[fallthrough]];
    case Binary::floorDiv:
      return broadcastBinary(p, target, a, sa, b, sb, o, [](T x, T y) -> T {
        if constexpr (std::is_floating_point_v<T>) {
          // Floats have no special case for zero: the division yields an infinity or NaN, and
          // floor passes it on.
          return std::floor(x / y);
        } else {
          return floorDivide(x, y);
        }
      });
    case Binary::mod:
      return broadcastBinary(p, target, a, sa, b, sb, o, [](T x, T y) -> T {
        if constexpr (std::is_floating_point_v<T>) {
          // std::fmod also takes the sign of the dividend, so the correction of floorModulo is
          // repeated for floats: -7.5 mod 2 is first -1.5, then 0.5.
          T r = std::fmod(x, y);
          return (r != 0 && ((r < 0) != (y < 0))) ? r + y : r;
        } else {
          return floorModulo(x, y);
        }
      });
    case Binary::pow:
      return broadcastBinary(p, target, a, sa, b, sb, o, [](T x, T y) -> T {
        // A double holds every int32 exactly, so integer operands lose nothing on the way in. An
        // integer result that is too large goes to saturatingInt32 and is not wrapped as mul would
        // do: 10 to the power 10 is such a case.
        const double r = std::pow(static_cast<double>(x), static_cast<double>(y));
        if constexpr (std::is_floating_point_v<T>) return static_cast<T>(r);
        else return saturatingInt32(r);
      });
    // Comparison and logical kinds end here and nothing is written; runBinary sends those to
    // runComparison.
    default:
      break;
  }
}

// T is the element type of the operands, while the result is one byte per element, 0 or 1,
// whatever T is. As with the arithmetic, the kind is resolved once, before the element loop.
template <typename T>
void runComparison(OpContext& c, Binary kind, const T* a, const T* b, uint8_t* o) {
  const Shape& target = c.outputTypes()[0].shape;
  const Shape& sa = c.shape("x");
  const Shape& sb = c.shape("y");
  ThreadPool& p = c.pool();
  // The operands, shapes and pool are bound here, so each case supplies just its predicate.
  auto cmp = [&](auto f) { broadcastBinary(p, target, a, sa, b, sb, o, f); };
  switch (kind) {
    case Binary::equal: return cmp([](T x, T y) -> uint8_t { return x == y; });
    case Binary::notEqual: return cmp([](T x, T y) -> uint8_t { return x != y; });
    case Binary::less: return cmp([](T x, T y) -> uint8_t { return x < y; });
    case Binary::lessEqual: return cmp([](T x, T y) -> uint8_t { return x <= y; });
    case Binary::greater: return cmp([](T x, T y) -> uint8_t { return x > y; });
    case Binary::greaterEqual: return cmp([](T x, T y) -> uint8_t { return x >= y; });
    // Operands are tested against 0 before they are combined, so any non-zero byte counts as true.
    // In the exclusive or, comparing the raw bytes 2 and 1 would give 1, whereas comparing their
    // truth values gives 0.
    case Binary::logicalAnd: return cmp([](T x, T y) -> uint8_t { return (x != 0) && (y != 0); });
    case Binary::logicalOr: return cmp([](T x, T y) -> uint8_t { return (x != 0) || (y != 0); });
    case Binary::logicalXor: return cmp([](T x, T y) -> uint8_t { return (x != 0) != (y != 0); });
    default:
      break;
  }
}

void runBinary(OpContext& c) {
  Binary kind = binaryKind(c.opType());
  // Held by value and not by reference, because both may be replaced by their contiguous forms
  // below.
  Tensor x = c.in("x");
  Tensor y = c.in("y");
  if (c.boolArg(fused::channelsLast, false)) {
    // An add of two channels-last values of the output's shape (what the graph optimizer marks)
    // runs over their storage as it lies: both hold each element at the same place.
    const Shape& shape = c.outputTypes()[0].shape;
    // Equal shapes mean that nothing is broadcast, so walking both buffers in storage order pairs
    // the right elements. The operands are read as f32 and the kind has to be arithmetic, since
    // runArithmetic writes nothing for other kinds.
    if (isChannelsLast(x) && isChannelsLast(y) && x.shape() == shape && y.shape() == shape) {
      Tensor out = channelsLastTensor(shape);
      runArithmetic(c, kind, x.f32(), y.f32(), out.f32());
      // The result lies in the same order as its inputs, so a channels-last tensor is installed as
      // the output in place of the one c.out(0) would give.
      c.setOutput(0, out);
      return;
    }
    // A marked operation whose inputs do not both qualify ends up here. The general path finds
    // elements from the shapes alone, so the storage must first be put in plain order.
    x = x.contiguous();
    y = y.contiguous();
  }
  Tensor& out = c.out(0);
  if (isComparison(kind) || isLogical(kind)) {
    // The operand storage picks T; the output is read as u8 in each case because inferBinary
    // declared it bool.
    switch (x.storage()) {
      case StorageKind::f32: return runComparison(c, kind, x.f32(), y.f32(), out.u8());
      case StorageKind::i32: return runComparison(c, kind, x.i32(), y.i32(), out.u8());
      case StorageKind::u8: return runComparison(c, kind, x.u8(), y.u8(), out.u8());
      case StorageKind::text: c.fail("strings cannot be compared");
    }
  }
  if (x.storage() == StorageKind::f32) return runArithmetic(c, kind, x.f32(), y.f32(), out.f32());
  runArithmetic(c, kind, x.i32(), y.i32(), out.i32());
}

// --- unary ---

void inferSameAsX(OpContext& c) { c.addOutput(c.dataType("x"), c.shape("x")); }

void inferUnaryFloat(OpContext& c) {
  requireFloat(c, "x");
  inferSameAsX(c);
}

void inferUnaryNumeric(OpContext& c) {
  DataType t = c.dataType("x");
  // int32 is the only integer type let through. mapInt works on i32 elements and does nothing to
  // bring a result back into the range of a narrower type.
  if (!isFloat(t) && t != DataType::int32) c.fail("needs fp16, fp32 or int32 input");
  inferSameAsX(c);
}

// Runs on the calling thread, element by element. The output has as many elements as x because
// inferSameAsX gave it the same shape.
template <typename F>
void mapInt(OpContext& c, F f) {
  const Tensor& x = c.in("x");
  Tensor& out = c.out(0);
  for (int64_t i = 0; i < x.count(); ++i) out.i32()[i] = f(x.i32()[i]);
}

// The operation name is matched once per call and the chosen lambda then runs over the whole
// tensor. Only abs, sign, square and exp2 look at the integer flag: they alone are registered with
// inferUnaryNumeric, and the others have had integer input refused by inferUnaryFloat.
void runUnary(OpContext& c) {
  const std::string& op = c.opType();
  const bool integer = c.in("x").storage() == StorageKind::i32;
  // Negating through wrappingSub keeps the minimum defined: the absolute value of -2147483648 is
  // -2147483648 again.
  if (op == "abs") return integer ? mapInt(c, [](int32_t v) { return v < 0 ? wrappingSub<int32_t>(0, v) : v; })
                                  : mapFloats(c, [](float v) { return std::fabs(v); });
  if (op == "sign") {
    // The difference of two truth values gives the sign without a branch: -5 yields 0 - 1 = -1.
    // For a float NaN both comparisons are false, so the result is 0.
    return integer ? mapInt(c, [](int32_t v) { return (v > 0) - (v < 0); })
                   : mapFloats(c, [](float v) { return static_cast<float>((v > 0) - (v < 0)); });
  }
  if (op == "square") return integer ? mapInt(c, [](int32_t v) { return wrappingMul(v, v); })
                                     : mapFloats(c, [](float v) { return v * v; });
  if (op == "exp2") {
    // A shift is defined here only for counts from 0 to 30 if the result is to stay positive in
    // int32. Negative exponents give 0, as the fraction is dropped, and so do exponents from 31
    // up.
    return integer ? mapInt(c, [](int32_t v) { return v >= 0 && v < 31 ? 1 << v : 0; })
                   : mapFloats(c, [](float v) { return std::exp2(v); });
  }
  if (op == "exp") {
    const Tensor& x = c.in("x");
    Tensor& out = c.out(0);
    // Each part [b, e) is handed whole to vectorExp, so both pointers are advanced by b. The parts
    // write separate stretches of the output and need no locking; tanh and erf below work the same
    // way.
    parallelRange(c.pool(), x.count(), 4, [&](int64_t b, int64_t e) {
      vectorExp(x.f32() + b, out.f32() + b, static_cast<size_t>(e - b));
    });
    return;
  }
  if (op == "tanh") {
    const Tensor& x = c.in("x");
    Tensor& out = c.out(0);
    parallelRange(c.pool(), x.count(), 4, [&](int64_t b, int64_t e) {
      vectorTanh(x.f32() + b, out.f32() + b, static_cast<size_t>(e - b));
    });
    return;
  }
  if (op == "sqrt") return mapFloats(c, [](float v) { return std::sqrt(v); });
  if (op == "erf") {
    const Tensor& x = c.in("x");
    Tensor& out = c.out(0);
    parallelRange(c.pool(), x.count(), 4, [&](int64_t b, int64_t e) {
      vectorErf(x.f32() + b, out.f32() + b, static_cast<size_t>(e - b));
    });
    return;
  }
  if (op == "sin") return mapFloats(c, [](float v) { return std::sin(v); });
  if (op == "cos") return mapFloats(c, [](float v) { return std::cos(v); });
  if (op == "tan") return mapFloats(c, [](float v) { return std::tan(v); });
  if (op == "sinh") return mapFloats(c, [](float v) { return std::sinh(v); });
  if (op == "cosh") return mapFloats(c, [](float v) { return std::cosh(v); });
  if (op == "asin") return mapFloats(c, [](float v) { return std::asin(v); });
  if (op == "acos") return mapFloats(c, [](float v) { return std::acos(v); });
  if (op == "atan") return mapFloats(c, [](float v) { return std::atan(v); });
  if (op == "atanh") return mapFloats(c, [](float v) { return std::atanh(v); });
  if (op == "ceil") return mapFloats(c, [](float v) { return std::ceil(v); });
  if (op == "floor") return mapFloats(c, [](float v) { return std::floor(v); });
  // nearbyint follows the current rounding mode, which by default sends ties to the even
  // neighbour: 2.5 gives 2 and 3.5 gives 4, where std::round would give 3 and 4.
  if (op == "round") return mapFloats(c, [](float v) { return std::nearbyint(v); });
  if (op == "rsqrt") {
    // The epsilon is added under the root, so with the default an input of 0 gives about 1e6 and
    // not infinity.
    const float eps = static_cast<float>(c.floatArg("epsilon", 1e-12));
    return mapFloats(c, [eps](float v) { return 1.0f / std::sqrt(v + eps); });
  }
  if (op == "inverse") {
    // Added to the divisor itself, so with the default an input of 0 gives about 10000.
    const float eps = static_cast<float>(c.floatArg("epsilon", 1e-4));
    return mapFloats(c, [eps](float v) { return 1.0f / (v + eps); });
  }
  if (op == "log") {
    // As a float the default becomes the smallest positive subnormal. It changes no ordinary
    // value, but turns the logarithm of 0 from minus infinity into about -103.
    const float eps = static_cast<float>(c.floatArg("epsilon", 1e-45));
    return mapFloats(c, [eps](float v) { return std::log(v + eps); });
  }
  // Reached when a name is registered with runUnary but has no branch above.
  c.unsupported("no kernel");
}

void inferClip(OpContext& c) {
  requireFloat(c, "x");
  inferSameAsX(c);
}

void runClip(OpContext& c) {
  const float lo = static_cast<float>(c.floatArg("alpha", 0));
  const float hi = static_cast<float>(c.floatArg("beta", 0));
  // The lower bound is applied first, so if lo is above hi the result is hi. fmax returns its
  // other argument for NaN, so NaN ends as lo limited by hi: with bounds 0 and 6, -2 gives 0, 8
  // gives 6 and NaN gives 0.
  mapFloats(c, [lo, hi](float v) { return std::fmin(std::fmax(v, lo), hi); });
}

void inferThreshold(OpContext& c) { inferUnaryNumeric(c); }

void runThreshold(OpContext& c) {
  // Kept as a double until the storage is known, because a float could not hold every int32 bound:
  // 16777217 would already be rounded.
  const double alpha = c.floatArg("alpha", 0);
  if (c.in("x").storage() == StorageKind::i32) {
    const int32_t a = saturatingInt32(alpha);
    return mapInt(c, [a](int32_t v) { return v > a ? v : a; });
  }
  const float a = static_cast<float>(alpha);
  // fmax replaces a NaN element with the bound as well.
  mapFloats(c, [a](float v) { return std::fmax(v, a); });
}

void inferLogicalNot(OpContext& c) {
  if (c.dataType("x") != DataType::boolean) c.fail("logical_not takes a bool input");
  inferSameAsX(c);
}

void runLogicalNot(OpContext& c) {
  const Tensor& x = c.in("x");
  Tensor& out = c.out(0);
  for (int64_t i = 0; i < x.count(); ++i) out.u8()[i] = !x.u8()[i];
}

// --- cast ---

void inferCast(OpContext& c) {
  DataType to = dataTypeArgument(c, c.stringArg("dtype", "fp32"));
  c.addOutput(to, c.shape("x"));
}

// Float to integer saturates at the limits of the target type (NaN gives 0); integer to a
// narrower integer keeps the low bits.
int32_t saturateInteger(double v, DataType to) {
  // This must come before the clamps: std::clamp lets NaN through, and converting NaN to an
  // integer is undefined.
  if (std::isnan(v)) return 0;
  switch (to) {
    // Clamping comes before the conversion, since a double outside the range of the integer type
    // must not be converted. For int8, 200.7 gives 127, -200 gives -128, and 3.9 is cut to 3.
    case DataType::int8: return static_cast<int32_t>(std::clamp(v, -128.0, 127.0));
    case DataType::uint8: return static_cast<int32_t>(std::clamp(v, 0.0, 255.0));
    case DataType::int16: return static_cast<int32_t>(std::clamp(v, -32768.0, 32767.0));
    case DataType::uint16: return static_cast<int32_t>(std::clamp(v, 0.0, 65535.0));
    case DataType::uint32:
      // Unsigned 32-bit values share the int32 storage as a bit pattern: 3000000000 is stored as
      // -1294967296.
      return static_cast<int32_t>(static_cast<uint32_t>(std::clamp(v, 0.0, 4294967295.0)));
    default: return saturatingInt32(v);
  }
}

// The conversion to the narrow type keeps the low bits, and the return widens them back to int32
// by value: 200 to int8 gives -56, 300 to uint8 gives 44. uint32 takes the default branch and
// keeps its 32 bits.
int32_t wrapInteger(int64_t v, DataType to) {
  switch (to) {
    case DataType::int8: return static_cast<int8_t>(v);
    case DataType::uint8: return static_cast<uint8_t>(v);
    case DataType::int16: return static_cast<int16_t>(v);
    case DataType::uint16: return static_cast<uint16_t>(v);
    default: return static_cast<int32_t>(v);
  }
}

void runCast(OpContext& c) {
  const Tensor& x = c.in("x");
  const DataType to = c.outputTypes()[0].dataType;
  // fp16 values inside a program are not rounded as computed; a cast to or from fp16 is where
  // they are, so what a program casts holds fp16 values.
  const bool half = to == DataType::fp16 || x.dataType() == DataType::fp16;
  // Equal storage is not enough for a shortcut. A cast between integer types that share i32
  // storage still needs the loop below when the target is narrower, or values outside its range
  // would survive.
  if (storageKind(to) == x.storage() && (isFloat(to) || to == DataType::int32 || to == DataType::boolean)) {
    if (half) {
      // This covers fp16 to fp32 as well: the source may carry more precision than fp16, and it
      // has to be dropped at this point.
      roundToHalfOnPool(c.pool(), x.f32(), c.out(0).f32(), x.count());
      c.markWrittenExactly(0);
      return;
    }
    // No element changes, so the output is x under a new type label and no loop runs.
    c.setOutput(0, x.relabeled(to));
    return;
  }
  Tensor& out = c.out(0);
  const int64_t n = x.count();
  for (int64_t i = 0; i < n; ++i) {
    // A double carries every int32 and every float exactly, so one variable serves all sources.
    // Rounding an fp16 source first can change the answer: 1e-9 is 0 in fp16, so its cast to bool
    // gives false.
    double v = x.storage() == StorageKind::f32   ? (half ? halfToFloat(floatToHalf(x.f32()[i])) : x.f32()[i])
               : x.storage() == StorageKind::i32 ? x.i32()[i]
                                                 : x.u8()[i];
    switch (out.storage()) {
      case StorageKind::f32: out.f32()[i] = static_cast<float>(v); break;
      // Float to integer truncates toward zero and saturates.
      case StorageKind::i32:
        // The source decides the rule: floats saturate, integers wrap. Casting 300 to int8 gives
        // 127 from a float and 44 from an int32.
        out.i32()[i] = x.storage() == StorageKind::f32 ? saturateInteger(v, to) : wrapInteger(static_cast<int64_t>(v), to);
        break;
      case StorageKind::u8: out.u8()[i] = v != 0; break;
      case StorageKind::text: c.unsupported("cast to string");
    }
  }
  // Integer and bool sources reach this point with exact floats in the output; 2049, for example,
  // has no fp16 value and must still be rounded.
  if (to == DataType::fp16) {
    roundToHalf(out.f32(), static_cast<size_t>(n));
    c.markWrittenExactly(0);
  }
}

// --- select ---

void inferSelect(OpContext& c) {
  // Any bool, integer or float condition is accepted, because runSelect tests its elements against
  // 0.
  if (c.dataType("cond") != DataType::boolean && !isInteger(c.dataType("cond")) &&
      !isFloat(c.dataType("cond"))) {
    c.fail("cond must be a tensor");
  }
  requireSameType(c, "a", "b");
  // All three inputs broadcast together: cond [3, 1], a [1, 4] and a scalar b give [3, 4].
  Shape shape = broadcastShapes(broadcastShapes(c.shape("cond"), c.shape("a")), c.shape("b"));
  c.addOutput(c.dataType("a"), shape);
}

void runSelect(OpContext& c) {
  const Tensor& cond = c.in("cond");
  const Tensor& a = c.in("a");
  const Tensor& b = c.in("b");
  Tensor& out = c.out(0);
  const Shape& target = out.shape();
  const int64_t total = out.count();
  // Must come before the division by inner, which is 0 when the last dimension is empty.
  if (total == 0) return;
  std::array<Shape, 3> strides = {broadcastStrides(cond.shape(), target),
                                  broadcastStrides(a.shape(), target),
                                  broadcastStrides(b.shape(), target)};
  // A scalar output has no last dimension, so it is treated as one row of one element; the
  // target.empty() tests below serve the same case.
  const int64_t inner = target.empty() ? 1 : target.back();
  const int64_t rows = total / inner;
  const size_t size = out.elementSize();
  // Elements are moved as raw bytes, so one loop serves every element size. That relies on a and b
  // having the same type, which inferSelect requires.
  auto* po = static_cast<uint8_t*>(out.raw());
  const auto* pa = static_cast<const uint8_t*>(a.raw());
  const auto* pb = static_cast<const uint8_t*>(b.raw());
  parallelRange(c.pool(), rows, inner, [&](int64_t begin, int64_t end) {
    std::array<int64_t, 3> o;
    for (int64_t r = begin; r < end; ++r) {
      if (target.empty()) {
        o.fill(0);
      } else {
        // Gives the start of row r in cond, a and b. Within the row each input then advances by
        // its own last stride, so a stride of 0 repeats a single element along the row.
        rowOffsets<3>(target, strides, r, o);
      }
      for (int64_t i = 0; i < inner; ++i) {
        int64_t ci = o[0] + (target.empty() ? 0 : i * strides[0].back());
        bool take;
        if (cond.storage() == StorageKind::u8) take = cond.u8()[ci] != 0;
        else if (cond.storage() == StorageKind::i32) take = cond.i32()[ci] != 0;
        else take = cond.f32()[ci] != 0;
        int64_t ai = o[1] + (target.empty() ? 0 : i * strides[1].back());
        int64_t bi = o[2] + (target.empty() ? 0 : i * strides[2].back());
        const uint8_t* src = take ? pa + ai * size : pb + bi * size;
        // The output is dense, so element i of row r lies at r * inner + i, and rows handled by
        // different threads never overlap.
        std::memcpy(po + (r * inner + i) * size, src, size);
      }
    }
  });
}

}  // namespace

// Ties each operation name to the function that checks its inputs and declares its output and to
// the kernel that fills it. The kernels lean on those checks, so moving a name to another list
// also changes which storage kinds its kernel may meet.
void registerElementwiseOps(OpRegistry& r) {
  for (const char* name : {"add", "sub", "mul", "real_div", "floor_div", "mod", "pow", "maximum",
                           "minimum", "equal", "not_equal", "less", "less_equal", "greater",
                           "greater_equal", "logical_and", "logical_or", "logical_xor"}) {
    r.add(name, inferBinary, runBinary);
  }
  for (const char* name : {"abs", "sign", "square", "exp2"}) r.add(name, inferUnaryNumeric, runUnary);
  for (const char* name : {"exp", "tanh", "sqrt", "erf", "sin", "cos", "tan", "sinh", "cosh", "asin",
                           "acos", "atan", "atanh", "ceil", "floor", "round", "rsqrt", "inverse",
                           "log"}) {
    r.add(name, inferUnaryFloat, runUnary);
  }
  r.add("clip", inferClip, runClip);
  r.add("threshold", inferThreshold, runThreshold);
  r.add("logical_not", inferLogicalNot, runLogicalNot);
  r.add("cast", inferCast, runCast);
  r.add("select", inferSelect, runSelect);
}

}  // namespace platform::mil
