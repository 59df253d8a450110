// MeetingWebHosts lists the web hosts of the three meeting services in one place. A text on
// screen that holds one of them followed by "/" is a link (a meeting address, an invitation),
// never a participant's name.
#pragma once

#include <string_view>
#include <vector>

namespace sablewick::MeetingWebHosts {

// "meet.google.com".
const std::vector<std::string_view>& meet();
// "zoom.us"; a subdomain such as "us02web.zoom.us" ends with it, so it is covered too.
const std::vector<std::string_view>& zoom();
// "teams.microsoft.com" and "teams.live.com".
const std::vector<std::string_view>& teams();

// True when `text` contains one of `hosts` followed by "/". Compare lower-cased text.
bool containsHostPath(std::string_view text, const std::vector<std::string_view>& hosts);

}  // namespace sablewick::MeetingWebHosts
