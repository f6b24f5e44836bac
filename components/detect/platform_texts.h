// Which meeting service a window shows, from its texts: keyword rules on titles and labels,
// the Google Meet room title, and the host of an https address. Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detect/ax_node.h"
#include "detect/meeting_platform.h"

namespace detect {

// The platforms a title names, each once, in a fixed order (never Web).
std::vector<MeetingPlatform> title_meeting_platforms(std::string_view title);

// "meet - abc-defg-hij ..." as browsers title a Meet room. Case-sensitive: pass lower case.
bool is_meet_code_title(std::string_view text);

// The platform of an https address by its host; nothing for other schemes, hosts or text
// that is no absolute URL.
std::optional<MeetingPlatform> url_meeting_platform(const std::optional<std::string>& address);

// The platforms of a title, then of each label of a node, then of each further text, in that
// order; computed text by text as the sequence is read. Holds views of its arguments.
class TextPlatforms {
public:
    TextPlatforms(std::optional<std::string_view> title, const AxNode* node,
                  std::optional<std::span<const std::string>> further);

    std::optional<MeetingPlatform> next();
    std::vector<MeetingPlatform> collect();

private:
    std::vector<std::string_view> m_texts;
    std::size_t m_next_text = 0;
    std::vector<MeetingPlatform> m_pending;
    std::size_t m_next_pending = 0;
};

inline TextPlatforms texts_meeting_platforms(std::optional<std::string_view> title, const AxNode* node,
                                             std::optional<std::span<const std::string>> further) {
    return TextPlatforms(title, node, further);
}

} // namespace detect
