/*
 * Turns raw accessibility replies into the fields of an AxNode. The functions share no state, but
 * their order matters: apply_states reads the role and may rewrite it, and wants_frame and
 * build_search_text both depend on that role and on the text-input flag it sets. Run them after
 * it, or they judge a half-filled node.
 */
#include "detect/ax_read.h"

#include "detect/siphash.h"
#include "detect/unicode_text.h"
#include "text/white_space.h"

namespace detect {

std::optional<std::string_view> ax_role_name(std::uint32_t role) {
    // Without this guard the default case would name 130 an AXGroup. Unlisted numbers up to 129 do
    // get that name.
    if (role > 129) return std::nullopt;
    switch (role) {
    case 2: case 16: case 23: case 69: return "AXWindow";
    case 8: case 35: case 45: case 59: return "AXMenuItem";
    case 27: case 100: case 107: return "AXImage";
    case 29: case 61: case 73: case 81: case 83: case 116: return "AXStaticText";
    case 31: case 98: case 121: return "AXList";
    case 32: case 56: case 91: return "AXCell";
    case 33: case 41: return "AXMenu";
    case 34: return "AXMenuBar";
    case 37: return "AXTab";
    case 38: return "AXTabGroup";
    case 40: return "AXSecureTextField";
    case 43: case 44: case 62: case 88: return "AXButton";
    case 49: return "AXScrollArea";
    case 52: case 76: case 77: case 79: return "AXTextField";
    case 55: case 65: case 66: return "AXTable";
    case 75: return "AXApplication";
    case 82: case 84: case 94: case 95: return "AXWebArea";
    case 90: return "AXRow";
    default: return "AXGroup";
    }
}

std::optional<AxStates> decode_states(std::span<const std::uint32_t> words) {
    if (words.size() != 2) return std::nullopt;
    // Word 1 carries bits 32 to 63, so a shift by 12 leaves bits 44 and up. The flags read below
    // sit in word 0: 0x180 there means enabled and editable but not busy.
    if ((words[1] >> 12) != 0) return std::nullopt; // bits 44 to 63
    return AxStates{.enabled = ((words[0] >> 8) & 1) != 0,
                    .editable = ((words[0] >> 7) & 1) != 0,
                    .busy = ((words[0] >> 3) & 1) != 0};
}

std::optional<std::string> attribute_identifier(const std::map<std::string, std::string>& attributes) {
    if (auto it = attributes.find("id"); it != attributes.end()) return it->second;
    if (auto it = attributes.find("class"); it != attributes.end()) return it->second;
    return std::nullopt;
}

std::optional<std::string> attribute_placeholder(const std::map<std::string, std::string>& attributes) {
    auto it = attributes.find("placeholder-text");
    if (it == attributes.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

std::optional<std::string> clean_text_content(std::string_view text) {
    static constexpr std::string_view mark = "\xEF\xBF\xBC"; // U+FFFC
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        // Near the end substr gives a shorter view, which cannot equal the three-byte mark, so the
        // test never reads past the text. A text made only of marks becomes blanks and is then
        // trimmed to nothing.
        if (text.substr(at, mark.size()) == mark) {
            out += ' ';
            at += mark.size();
        } else {
            out += text[at++];
        }
    }
    auto trimmed = qtext::trim_white_space(out);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

namespace {
bool is_text_role(const std::optional<std::string>& role) {
    return role && (*role == "AXTextArea" || *role == "AXSecureTextField" || *role == "AXTextField");
}
} // namespace

void apply_states(AxNode& node, const std::optional<AxStates>& states) {
    // An empty enabled means the state is unknown, which differs from false; busy has no third
    // value and falls back to false.
    node.enabled = states ? std::optional<bool>(states->enabled) : std::nullopt;
    node.busy = states && states->busy;
    if (states && states->editable) {
        node.is_text_input = true;
        // Only these two plain roles are renamed. An editable node with another role, such as
        // AXTable, keeps it and still counts as a text input.
        if (node.role && (*node.role == "AXGroup" || *node.role == "AXStaticText")) node.role = "AXTextArea";
    } else {
        node.is_text_input = is_text_role(node.role);
    }
}

bool wants_frame(const AxNode& node) {
    if (node.is_text_input) return true;
    if (!node.role) return false;
    const auto& role = *node.role;
    if (role == "AXButton" || role == "AXMenuItem" || role == "AXTextArea" || role == "AXComboBox" ||
        role == "AXTextField" || role == "AXPopUpButton" || role == "AXSecureTextField")
        return true;
    // Tells the page a browser shows from one it keeps hidden (Firefox's preloaded new tab).
    if (role == "AXWebArea") return true;
    if (role == "AXStaticText" && node.name) {
        const auto name = ascii_lower(qtext::trim_white_space(*node.name));
        // The name is already trimmed, so the blank ending this prefix matches only if a recipient
        // follows: "Write a message to " alone fails.
        return name.starts_with("write a message to ") ;
    }
    return false;
}

std::string build_search_text(const AxNode& node) {
    std::string joined;
    auto add = [&](const std::optional<std::string>& text) {
        if (!text) return;
        if (!joined.empty()) joined += ' ';
        joined += *text;
    };
    add(node.role);
    add(node.name);
    if (!node.is_text_input) add(node.value);
    add(node.description);
    add(node.placeholder);
    // Lower-casing covers the role too, so an AXButton named "Mute" yields "axbutton mute" and
    // searches must use lower-case words.
    return to_lower_full(joined);
}

std::uint64_t node_id(std::string_view bus_name, std::string_view object_path) {
    std::string message;
    message.reserve(bus_name.size() + object_path.size() + 2);
    message.append(bus_name);
    // The byte 0xFF cannot occur in UTF-8, so it marks where each part ends: "ab" with "c" and "a"
    // with "bc" give different messages.
    message += '\xFF';
    message.append(object_path);
    message += '\xFF';
    return siphash13(message);
}

} // namespace detect
