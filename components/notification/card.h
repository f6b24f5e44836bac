// The record of one notification card, the answer codes a card reports, and the images a card
// can carry. Plain values: whoever shows a card keeps its own copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qcard {

// Images. An absent image means the program's own icon; Blank means none at all.
struct OwnIcon {
    bool operator==(const OwnIcon&) const = default;
};
struct CalendarIcon {
    bool operator==(const CalendarIcon&) const = default;
};
struct SymbolName {
    std::string name;
    bool operator==(const SymbolName&) const = default;
};
struct ThemeIcon {
    std::string name;
    bool operator==(const ThemeIcon&) const = default;
};
struct ImageFile {
    std::string path;
    bool operator==(const ImageFile&) const = default;
};
using ImageSource = std::variant<OwnIcon, CalendarIcon, SymbolName, ThemeIcon, ImageFile>;

struct Badged {
    ImageSource main;
    ImageSource badge;
    bool operator==(const Badged&) const = default;
};
struct Blank {
    bool operator==(const Blank&) const = default;
};
using CardImage = std::variant<Badged, Blank, ThemeIcon, SymbolName, ImageFile>;

struct CardFooter {
    std::optional<CardImage> icon;
    std::string text;
    std::string button_label;
    bool operator==(const CardFooter&) const = default;
};

enum class ParticipantStatus : std::uint8_t { accepted = 0, maybe = 1, declined = 2 };

struct Participant {
    std::string email;
    std::optional<std::string> name;
    ParticipantStatus status = ParticipantStatus::accepted;
    bool operator==(const Participant&) const = default;
};

struct InviteDetails {
    std::string what;
    std::optional<std::string> time_zone;
    std::optional<std::string> location;
    bool operator==(const InviteDetails&) const = default;
};

// A value kept with the card's id until the card is answered. Kind 1 forbids expansion.
struct CardContext {
    std::uint8_t kind = 1; // 1, 2 or 3
    std::string text;      // kinds 1 and 2
    std::vector<std::string> first, second, third; // kind 3
    bool operator==(const CardContext&) const = default;
};

struct CardNotification {
    std::optional<std::string> id;
    std::string title;
    std::string message;
    std::optional<CardImage> icon;
    std::optional<std::int64_t> starts_at; // Unix seconds
    std::optional<std::chrono::nanoseconds> timeout; // zero counts as none
    std::optional<CardFooter> footer;
    std::optional<std::vector<Participant>> participants;
    std::optional<InviteDetails> invite;
    std::optional<std::string> action_label;
    std::optional<std::vector<std::string>> options;
    bool destructive = false;
    std::optional<CardContext> context;
    bool operator==(const CardNotification&) const = default;
};

// The name a card goes by in the window registry and in every answer: its id, else its title.
inline const std::string& card_key(const CardNotification& n) { return n.id ? *n.id : n.title; }

// The timeout when it is set and not zero.
inline std::optional<std::chrono::nanoseconds> effective_timeout(const CardNotification& n) {
    if (n.timeout && n.timeout->count() > 0) return n.timeout;
    return std::nullopt;
}

// Answer codes that travel with the card id.
using CardAnswer = std::uint8_t;
inline constexpr CardAnswer answer_action = 0;    // main button
inline constexpr CardAnswer answer_pressed = 1;   // the card itself
inline constexpr CardAnswer answer_closed = 2;    // closed by the user
inline constexpr CardAnswer answer_timed_out = 3; // the countdown ran out
inline constexpr CardAnswer answer_footer = 4;    // footer button

// Texts the window falls back on; the program always sets its own captions.
inline constexpr std::string_view default_compact_action = "Open Dovrane";
inline constexpr std::string_view default_expanded_action = "Accept";

inline constexpr std::string_view log_target = "notification";

} // namespace qcard
