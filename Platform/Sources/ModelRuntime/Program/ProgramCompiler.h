// ProgramCompiler turns one function of a parsed program into a FunctionGraph: it resolves every
// argument to a parameter, an earlier output or a literal, reads constants (blob data through the
// shared mapping of each weight file), infers every operation's output types and checks them
// against the declared ones, and evaluates at load every operation whose inputs are all known
// (constants, decompression, shapes of fixed inputs). Errors name model.mil and the line.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "FunctionGraph.h"
#include "ProgramSyntax.h"
#include "QuantizedWeight.h"

namespace platform::mil {

class BlobFile;
class ThreadPool;

class ProgramCompiler {
 public:
  // `modelDirectory` resolves "@model_path"; `pool` runs the load-time evaluation.
  ProgramCompiler(std::string modelDirectory, ThreadPool& pool);

  FunctionGraph compile(const FunctionSyntax& function);
  // A typed literal as a tensor (tensors and scalars only).
  Tensor decode(const Literal& literal);

 private:
  const BlobFile& blobFile(const std::string& path, int line);
  // A literal of int8 or uint8 values in a weight file: read when something needs its values.
  bool isDeferredBlob(const Literal& literal) const;
  std::string blobKey(const Literal& literal);
  // The int8 weight that decompression `op` makes from the deferred blob `data`, kept as stored,
  // or null where the layout is not one linear layers read so.
  std::shared_ptr<const QuantizedWeight> quantizedWeight(const GraphOperation& op, const FunctionGraph& graph,
                                                         const Literal& data, const ValueType& type, const std::string& key);
  // What makes `value`, decoded from `literal`, what it is: empty for a literal too large to key.
  std::string literalKey(const Literal& literal, const Tensor& value);

  std::string directory_;
  ThreadPool& pool_;
  std::map<std::string, std::shared_ptr<const BlobFile>> blobs_;
};

}  // namespace platform::mil
