/*
 * Maps each listed platform to a fixed name in a string literal, so the returned view stays valid
 * for the whole run; a value outside the cases ends in the panic.
 */
#include "detect/meeting_platform.h"

#include "log/log.h"

namespace detect {

std::string_view platform_display_name(MeetingPlatform platform) {
    switch (platform) {
    case MeetingPlatform::Zoom:
        return "Zoom";
    case MeetingPlatform::GoogleMeet:
        return "Google Meet";
    case MeetingPlatform::Teams:
        return "Microsoft Teams";
    case MeetingPlatform::Slack:
        return "Slack";
    case MeetingPlatform::Discord:
        return "Discord";
    case MeetingPlatform::Webex:
        return "Webex";
    case MeetingPlatform::Web:
        return "Web";
    }
    qlog::panic("meeting platform out of range");
}

} // namespace detect
