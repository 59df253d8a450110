/*
 * Leaves the layout checks and gathering to ModelOutputReader, and turns an unreadable layout into
 * an exception.
 */
#include "Shared/DenseFloatValues.h"

#include <stdexcept>

#include "Shared/ModelOutputReader.h"

namespace sonarelle {

const float* denseFloatValues(const platform::MLMultiArray& array, std::vector<float>& scratch) {
  const ModelOutputReader reader(array, 1, ModelOutputReader::anyRank);
  // Handled before the readable() test, so an empty array returns no values; the pointer may be
  // null.
  if (reader.fault() == ModelOutputReader::Fault::emptyDimension) {
    scratch.clear();
    return scratch.data();
  }
  if (!reader.readable()) throw std::out_of_range(reader.refusal("Model output"));
  return reader.all(scratch);
}

}  // namespace sonarelle
