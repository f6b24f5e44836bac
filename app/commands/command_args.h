// Taking a command's arguments from the call: one key at a time, each kind with its own
// rule, and the failure texts the page receives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <nlohmann/json.hpp>

#include "shell/ipc.h"
#include "text/fill.h"

namespace quelto {

// Templates of the failure texts ("{}" filled in order).
inline constexpr std::string_view text_invalid_args = "invalid args `{}` for command `{}`: {}";
inline constexpr std::string_view text_missing_key = "command {} missing required key {}";
inline constexpr std::string_view text_bytes_payload =
    "command {} expected a value for key {} but the IPC call used a bytes payload";
inline constexpr std::string_view text_invalid_channel = "invalid channel value `{}`, expected a string in the `{}ID` format";
inline constexpr std::string_view text_state_not_managed =
    "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command";
inline constexpr std::string_view text_not_available = "not available yet";
inline constexpr std::string_view text_debug_builds_only = "debug builds only";
inline constexpr std::string_view text_debug_builds_macos_only = "debug builds on macOS only";

using qtext::fill;

// An argument, or the failure text that ends the command.
template <class T>
struct Arg {
    std::optional<T> value;
    std::string failure;
    bool ok() const { return value.has_value(); }
    const T& operator*() const { return *value; }
};

// The JSON reader's description of a value that is not of the expected kind.
std::string type_mismatch(const shell::Json& value, std::string_view expected);

class Args {
public:
    explicit Args(const shell::Call& call) : m_call(call) {}

    Arg<std::string> text(std::string_view key) const;
    Arg<std::optional<std::string>> optional_text(std::string_view key) const;
    Arg<bool> boolean(std::string_view key) const;
    Arg<std::optional<bool>> optional_boolean(std::string_view key) const;
    Arg<double> number(std::string_view key) const;
    Arg<std::uint32_t> u32(std::string_view key) const;
    Arg<std::uint64_t> u64(std::string_view key) const;
    Arg<std::vector<std::string>> text_list(std::string_view key) const;
    Arg<shell::Json> value(std::string_view key) const;
    Arg<shell::Json> record_list(std::string_view key) const; // an array of objects, taken whole
    Arg<shell::Channel> channel(std::string_view key) const;
    // A coding agent: "claude_code", "codex", "cursor" or "opencode".
    Arg<std::string> agent(std::string_view key) const;

private:
    // The value under the key, or the failure for a bytes payload / a missing key; a
    // missing optional key gives a null value.
    Arg<const shell::Json*> lookup(std::string_view key, bool optional) const;
    std::string invalid(std::string_view key, std::string_view reason) const;

    const shell::Call& m_call;
};

// The managed state object, or the failure text naming its field.
template <class T>
Arg<std::shared_ptr<T>> take_state(const shell::Call& call, std::string_view field) {
    if (auto s = call.app().try_state<T>()) return {s, {}};
    return {std::nullopt, fill(text_state_not_managed, {field, call.command()})};
}

} // namespace quelto
