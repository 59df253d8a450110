/*
 * Serves fixed host lists, each built on first use and returned by reference, and searches a text
 * for them.
 */
#include "SpeakerLens/MeetingWebHosts.h"

#include <string>

#include "SpeakerLens/CharacterText.h"

namespace sablewick::MeetingWebHosts {

const std::vector<std::string_view>& meet() {
  static const std::vector<std::string_view> hosts = {"meet.google.com"};
  return hosts;
}

const std::vector<std::string_view>& zoom() {
  static const std::vector<std::string_view> hosts = {"zoom.us"};
  return hosts;
}

const std::vector<std::string_view>& teams() {
  static const std::vector<std::string_view> hosts = {"teams.microsoft.com", "teams.live.com"};
  return hosts;
}

bool containsHostPath(std::string_view text, const std::vector<std::string_view>& hosts) {
  for (std::string_view host : hosts) {
    // The slash separates a link from a bare mention: with zoom(), "us02web.zoom.us/j/1" matches
    // and "zoom.us" alone does not.
    if (CharacterText::contains(text, std::string(host) + "/")) return true;
  }
  return false;
}

}  // namespace sablewick::MeetingWebHosts
