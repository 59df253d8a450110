/*
 * Writes the output document as JSON and reads it back, the document handing each row to
 * DiarizerSegment. The order of the writer calls is the order of members in the text, while
 * decoding looks members up by name.
 */
#include "SablewickDiarizerCore/DiarizerOutput.h"

#include "Foundation/JSONCoding.h"
#include "Foundation/JSONWriter.h"

namespace sablewick {

void DiarizerSegment::encode(platform::JSONWriter& writer) const {
  writer.beginObject()
      .key("clusterId").string(clusterId)
      .key("startMs").number(std::to_string(startMs))
      .key("endMs").number(std::to_string(endMs))
      .endObject();
}

// Takes the values as they stand in the text; the bounds noted on the fields come from normalize.
DiarizerSegment DiarizerSegment::decode(const platform::JSONObjectDecoder& object) {
  return {object.decodeString("clusterId"), object.decodeInt("startMs"), object.decodeInt("endMs")};
}

void DiarizerOutput::encode(platform::JSONWriter& writer) const {
  writer.beginObject().key("segments").beginArray();
  for (const DiarizerSegment& segment : segments) segment.encode(writer);
  writer.endArray().key("modelId").string(modelId).endObject();
}

DiarizerOutput DiarizerOutput::decode(const platform::JSONObjectDecoder& object) {
  DiarizerOutput output;
  for (const platform::JSONObjectDecoder& row : object.decodeObjectArray("segments")) {
    output.segments.push_back(DiarizerSegment::decode(row));
  }
  output.modelId = object.decodeString("modelId");
  return output;
}

}  // namespace sablewick
