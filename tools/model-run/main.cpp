// model-run: loads a compiled model directory with this machine's runtime, prints its
// description, runs predictions on zero or random inputs and prints per-output statistics and
// the median time per prediction.
//
//   model-run <dir.mlmodelc> [--function NAME] [--inputs zeros|random] [--threads N] [--repeat K]
//
// Exit status: 0 after a successful run, 1 when the model fails to load or run, 2 for a usage
// error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "ModelRuntime/Program/LoadedProgram.h"
#include "ModelRuntime/Program/ProgramError.h"

using namespace platform::mil;

namespace {

// An empty `function` and 0 `threads` mean that the flag was not given; positive() refuses a 0
// from the command line.
struct Arguments {
  std::string model;
  std::string function;
  bool random = false;
  int threads = 0;
  int repeat = 1;
};

// Ends the process at once with status 2. Callers rely on it not returning: parse goes on as if
// each check had passed.
[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "model-run: " << problem << "\n"
            << "usage: model-run <dir.mlmodelc> [--function NAME] [--inputs zeros|random] "
               "[--threads N] [--repeat K]\n";
  std::exit(2);
}

int positive(const std::string& flag, const char* text) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // strtol stops at the first character that is not part of a number, so "12x" leaves `end` at the
  // x and is refused. Empty text gives 0, and a number too large for long is clamped to its limit;
  // both fall outside 1 to 100000.
  if (!end || *end || v < 1 || v > 100000) usage(flag + " needs a positive number");
  return static_cast<int>(v);
}

Arguments parse(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves `i` on to the value, so the loop does not read it again as an argument. The value is
    // taken as it stands, even if it begins with a dash.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--function") {
      a.function = value();
    } else if (arg == "--inputs") {
      const std::string kind = value();
      if (kind != "zeros" && kind != "random") usage("--inputs takes zeros or random");
      a.random = kind == "random";
    } else if (arg == "--threads") {
      a.threads = positive(arg, value());
    } else if (arg == "--repeat") {
      a.repeat = positive(arg, value());
    } else if (!arg.empty() && arg[0] == '-') {
      // Tested before the model name, so a directory whose name begins with a dash has to be given
      // as ./-name.
      usage("unknown option " + arg);
    } else if (a.model.empty()) {
      a.model = arg;
    } else {
      usage("more than one model given");
    }
  }
  if (a.model.empty()) usage("no model given");
  return a;
}

// Uses the array type's name, such as Float32, and falls back to the program's own type name where
// there is none.
std::string typeName(DataType t) {
  std::string name = arrayTypeName(t);
  return name.empty() ? std::string(dataTypeName(t)) : name;
}

std::string flexibility(const FeatureSchema& f) {
  std::string s;
  if (!f.enumeratedShapes.empty()) {
    s += "  one of";
    for (const Shape& shape : f.enumeratedShapes) s.append(" ").append(shapeText(shape));
  }
  if (!f.ranges.empty()) {
    s += "  ranges";
    // A negative upper bound means no limit: {1, 512} prints as 1..512 and {1, -1} as 1.. with
    // nothing after it.
    for (const auto& [lo, hi] : f.ranges) {
      s.append(" ").append(std::to_string(lo)).append("..");
      if (hi >= 0) s.append(std::to_string(hi));
    }
  }
  if (f.optional) s += "  optional";
  return s;
}

void describe(const LoadedProgram& p) {
  std::cout << "Model: " << p.directory() << "\n";
  std::cout << "Function: " << p.function().name << " (program functions:";
  for (const std::string& n : p.functionNames()) std::cout << " " << n;
  std::cout << ")\n";
  auto list = [](const char* title, const std::vector<FeatureSchema>& features) {
    if (features.empty()) return;
    std::cout << title << ":\n";
    for (const FeatureSchema& f : features) {
      std::cout << "  " << f.name << "  " << typeName(f.dataType) << " " << shapeText(f.shape) << flexibility(f) << "\n";
    }
  };
  list("Inputs", p.function().inputs);
  list("Outputs", p.function().outputs);
  list("States", p.function().states);
  if (!p.schema().userDefined.empty()) {
    std::cout << "Metadata:\n";
    for (const auto& [k, v] : p.schema().userDefined) std::cout << "  " << k << ": " << v << "\n";
  }
}

// Builds one input of the feature's type, filled with zeros or random values.
Tensor makeInput(const FeatureSchema& f, bool random, std::mt19937& engine) {
  Shape shape = f.shape;
  for (size_t i = 0; i < shape.size(); ++i) {
    // A size of 0 or less is not fixed, so it takes the lower bound of its range, but at least 1.
    // Shape [-1, 80] becomes [16, 80] with a first range of {16, 512}, and [1, 80] with no ranges.
    if (shape[i] <= 0) shape[i] = i < f.ranges.size() ? std::max<int64_t>(1, f.ranges[i].first) : 1;
  }
  Tensor t = Tensor::zeros(f.dataType, shape);
  if (!random) return t;
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::uniform_int_distribution<int32_t> small(0, 9);
  for (int64_t i = 0; i < t.count(); ++i) {
    // Floats are drawn from -1 to 1 and integers from 0 to 9. A tensor with another storage kind
    // keeps its zeros, even when random inputs were asked for.
    if (t.storage() == StorageKind::f32) t.f32()[i] = uniform(engine);
    else if (t.storage() == StorageKind::i32) t.i32()[i] = small(engine);
  }
  return t;
}

void statistics(const LoadedProgram::Output& o) {
  const Tensor& t = o.value;
  double lo = 0, hi = 0, sum = 0;
  for (int64_t i = 0; i < t.count(); ++i) {
    const double v = t.number(i);
    // The first value sets both bounds. Starting from 0 instead would report a minimum of 0 for
    // the values 2 and 5.
    lo = i ? std::min(lo, v) : v;
    hi = i ? std::max(hi, v) : v;
    sum += v;
  }
  // An output without elements reports 0 for all three figures, without dividing by 0.
  const double mean = t.count() ? sum / static_cast<double>(t.count()) : 0;
  std::printf("  %s  shape %s  %s  min %.6g  max %.6g  mean %.6g\n", o.name.c_str(), shapeText(t.shape()).c_str(),
              typeName(t.dataType()).c_str(), lo, hi, mean);
}

}  // namespace

int main(int argc, char** argv) {
  // Stands outside the try block; a wrong command line ends the process in usage() and never
  // reaches the return of 1.
  Arguments args = parse(argc, argv);
  try {
    auto program = LoadedProgram::load(args.model, {args.function, args.threads});
    describe(*program);
    // The fixed seed repeats the same random inputs on every run, so outputs can be compared. The
    // inputs share one engine, so two of the same shape get different values.
    std::mt19937 engine(1234);
    std::map<std::string, Tensor> inputs;
    for (const FeatureSchema& f : program->function().inputs) inputs[f.name] = makeInput(f, args.random, engine);
    // One state object serves all the predictions, so a model that updates its state starts each
    // repeat from what the one before left.
    auto state = program->makeState();
    // Hands out pointers into `inputs`, which must not change while predictions run; an unknown
    // name gives null.
    auto feed = [&](const std::string& name) -> const Tensor* {
      auto it = inputs.find(name);
      return it == inputs.end() ? nullptr : &it->second;
    };
    std::vector<double> times;
    std::vector<LoadedProgram::Output> outputs;
    for (int k = 0; k < args.repeat; ++k) {
      // Only the prediction is timed, not loading or making inputs. A steady clock is not moved by
      // changes to the system time.
      const auto start = std::chrono::steady_clock::now();
      // Each repeat replaces the outputs, so the statistics describe the last prediction.
      outputs = program->predict(feed, state.get());
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::cout << "Outputs after " << args.repeat << " prediction(s) on " << (args.random ? "random" : "zero")
              << " inputs with " << program->threads() << " thread(s):\n";
    for (const auto& o : outputs) statistics(o);
    std::sort(times.begin(), times.end());
    // `repeat` is at least 1, so there is a time to read. Three times give the middle one, index
    // 1; four give index 2, the upper of the two in the middle.
    std::printf("Median time per prediction: %.3f ms\n", times[times.size() / 2]);
    return 0;
  } catch (const platform::Error& e) {
    std::cerr << "model-run: " << e.errorDescription() << "\n";
  } catch (const std::bad_alloc&) {
    // Has to stand before the handler for std::exception, the base class of std::bad_alloc, or it
    // would not be reached. All three handlers go on to return 1.
    std::cerr << "model-run: out of memory\n";
  } catch (const std::exception& e) {
    std::cerr << "model-run: " << e.what() << "\n";
  }
  return 1;
}
