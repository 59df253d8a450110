/*
 * Encodes a context and its options into fixed-size id arrays. The arrays start out all zero, so
 * the constructor writes just the bytes that are present and what it leaves alone is padding.
 * encodeBytes cuts a text at its limit and reports the cut, which fills the truncation fields.
 */
#include "Decision/ZevS1Forms/ZevS1FormsInput.h"

#include <algorithm>

#include "Decision/ZevS1Forms/ZevS1FormsError.h"
#include "Decision/ZevS1Forms/ZevS1FormsManager.h"

namespace sonarelle {

namespace {

// Writes the first min(size, limit) bytes of `text` as ids at `out`; true when more than
// `limit` bytes were there.
bool encodeBytes(const std::string& text, std::size_t limit, std::int32_t* out) {
  const std::size_t count = std::min(text.size(), limit);
  // Goes through unsigned char because plain char may be signed: byte 0xC3 becomes 196, not a
  // negative id. The + 1 keeps a zero byte apart from padding.
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int32_t>(static_cast<unsigned char>(text[i])) + 1;
  return text.size() > limit;
}

}  // namespace

ZevS1FormsInput::ZevS1FormsInput(const std::string& context, const std::vector<std::string>& options)
    : contextIds(ZevS1FormsManager::contextByteLimit, 0),
      optionIds(static_cast<std::size_t>(ZevS1FormsManager::maximumOptions) * ZevS1FormsManager::optionByteLimit, 0),
      optionMask(ZevS1FormsManager::maximumOptions, 0) {
  if (context.empty()) throw ZevS1FormsError::emptyContext();
  // Capped before narrowing, so a huge list cannot wrap round to a valid count.
  const int count = static_cast<int>(std::min<std::size_t>(options.size(), 1'000'000'000));
  if (count < 2 || count > ZevS1FormsManager::maximumOptions) throw ZevS1FormsError::invalidOptionCount(count);

  contextWasTruncated = encodeBytes(context, ZevS1FormsManager::contextByteLimit, contextIds.data());
  for (int i = 0; i < count; ++i) {
    const std::string& option = options[static_cast<std::size_t>(i)];
    if (option.empty()) throw ZevS1FormsError::emptyOption(i);
    std::int32_t* slot = optionIds.data() + static_cast<std::size_t>(i) * ZevS1FormsManager::optionByteLimit;
    if (encodeBytes(option, ZevS1FormsManager::optionByteLimit, slot)) truncatedOptionIndices.push_back(i);
    optionMask[static_cast<std::size_t>(i)] = 1;
  }
}

}  // namespace sonarelle
