/*
 * Puts a memory of names behind a parser that keeps none: a roster the parser accepts is checked
 * against the name history before it goes out. The two lists of bundle identifiers take no part in
 * this and share no state with it.
 */
#include "SpeakerLens/MeetChromiumAdapter.h"

#include <utility>

namespace sablewick {

MeetChromiumAdapter::MeetChromiumAdapter(MeetSnapshotParser parser) : parser_(std::move(parser)) {}

ParsedMeetSnapshot MeetChromiumAdapter::parse(const AXNodeList& windows) {
  std::lock_guard lock(stateLock_);
  ParsedMeetSnapshot parsed = parser_.parse(windows);
  if (parsed.blindReason) return parsed;
  return names_.checkedRoster(std::move(parsed));
}

void MeetChromiumAdapter::resetRecording() {
  std::lock_guard lock(stateLock_);
  names_.reset();
}

const std::vector<std::string_view>& MeetChromiumAdapter::browserBundleIds() {
  // Built once, at the first call, and its views refer to string literals, so the returned
  // reference stays good for as long as the program runs.
  static const std::vector<std::string_view> ids = {
      "com.google.Chrome",          "com.google.Chrome.beta", "company.thebrowser.dia",
      "company.thebrowser.Browser", "com.microsoft.edgemac",  "com.brave.Browser",
      "org.chromium.Chromium",      "com.vivaldi.Vivaldi",    "com.operasoftware.Opera",
  };
  return ids;
}

const std::vector<std::string_view>& MeetChromiumAdapter::appFormBundleIds() {
  static const std::vector<std::string_view> ids = {
      "com.google.Chrome.app.kjgfgldnnfoeklkmfkjfagphfepbbdan",
      "com.google.Chrome.beta.app.kjgfgldnnfoeklkmfkjfagphfepbbdan",
      "company.thebrowser.dia.app.kjgfgldnnfoeklkmfkjfagphfepbbdan",
  };
  return ids;
}

}  // namespace sablewick
