// The meeting services the program tells apart, with the names shown to the user.
#pragma once

#include <cstdint>
#include <string_view>

namespace detect {

enum class MeetingPlatform : std::uint8_t {
    Zoom = 0,
    GoogleMeet = 1,
    Teams = 2,
    Slack = 3,
    Discord = 4,
    Webex = 5,
    Web = 6, // a meeting in a browser that is none of the named services
};

std::string_view platform_display_name(MeetingPlatform platform);

} // namespace detect
