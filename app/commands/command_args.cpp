/*
 * Turns one key of a call's JSON arguments into a typed value or into the text the command is
 * rejected with. The readers go through lookup, which settles a bytes payload and a missing key,
 * and then apply the rule of their own kind. Optional readers have lookup put a null in place of a
 * missing key, so absent and null mean the same to them. Nothing here answers the call: the caller
 * tests ok() before reading the value and rejects with the failure.
 */
#include "commands/command_args.h"

#include <cmath>

namespace quelto {

// Scalars are shown with their value, arrays and objects only by kind, which keeps nested content
// out of the message. The number 5 where a string is wanted gives: invalid type: integer `5`,
// expected a string.
std::string type_mismatch(const shell::Json& value, std::string_view expected) {
    std::string found;
    switch (value.type()) {
    case shell::Json::value_t::null: found = "null"; break;
    case shell::Json::value_t::boolean: found = std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`"; break;
    case shell::Json::value_t::string: found = "string " + value.dump(); break;
    case shell::Json::value_t::number_integer:
    case shell::Json::value_t::number_unsigned: found = "integer `" + value.dump() + "`"; break;
    case shell::Json::value_t::number_float: found = "floating point `" + value.dump() + "`"; break;
    case shell::Json::value_t::array: found = "sequence"; break;
    case shell::Json::value_t::object: found = "map"; break;
    default: found = "value"; break;
    }
    return "invalid type: " + found + ", expected " + std::string(expected);
}

// Wraps a bare reason with the key and the command. A null under "on" in onboarding_set becomes:
// invalid args `on` for command `onboarding_set`: invalid type: null, expected a boolean.
std::string Args::invalid(std::string_view key, std::string_view reason) const {
    return fill(text_invalid_args, {key, m_call.command(), reason});
}

Arg<const shell::Json*> Args::lookup(std::string_view key, bool optional) const {
    // Static because its address is returned and must outlive this call.
    static const shell::Json null_value;
    // Tested before the key, so a bytes payload fails optional arguments too.
    if (m_call.has_bytes())
        return {std::nullopt, invalid(key, fill(text_bytes_payload, {m_call.command(), key}))};
    const auto& args = m_call.json();
    // On JSON that is not an object find gives end(), so such arguments are handled as a missing
    // key.
    auto it = args.find(key);
    if (it == args.end()) {
        if (optional) return {&null_value, {}};
        return {std::nullopt, invalid(key, fill(text_missing_key, {m_call.command(), key}))};
    }
    return {&*it, {}};
}

Arg<std::string> Args::text(std::string_view key) const {
    auto v = lookup(key, false);
    if (!v.ok()) return {std::nullopt, v.failure};
    if (!(*v)->is_string()) return {std::nullopt, invalid(key, type_mismatch(**v, "a string"))};
    return {(*v)->get<std::string>(), {}};
}

Arg<std::optional<std::string>> Args::optional_text(std::string_view key) const {
    auto v = lookup(key, true);
    if (!v.ok()) return {std::nullopt, v.failure};
    // Success with an empty inner optional: ok() is true, so callers must also test the inner
    // value before using it.
    if ((*v)->is_null()) return {std::optional<std::string>(), {}};
    if (!(*v)->is_string()) return {std::nullopt, invalid(key, type_mismatch(**v, "a string"))};
    return {std::optional<std::string>((*v)->get<std::string>()), {}};
}

Arg<bool> Args::boolean(std::string_view key) const {
    auto v = lookup(key, false);
    if (!v.ok()) return {std::nullopt, v.failure};
    if (!(*v)->is_boolean()) return {std::nullopt, invalid(key, type_mismatch(**v, "a boolean"))};
    return {(*v)->get<bool>(), {}};
}

Arg<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
    auto v = lookup(key, true);
    if (!v.ok()) return {std::nullopt, v.failure};
    if ((*v)->is_null()) return {std::optional<bool>(), {}};
    if (!(*v)->is_boolean()) return {std::nullopt, invalid(key, type_mismatch(**v, "a boolean"))};
    return {std::optional<bool>((*v)->get<bool>()), {}};
}

Arg<double> Args::number(std::string_view key) const {
    auto v = lookup(key, false);
    if (!v.ok()) return {std::nullopt, v.failure};
    // Integers pass as well: 3 reads as 3.0, and whole numbers beyond 2^53 may be rounded.
    if (!(*v)->is_number()) return {std::nullopt, invalid(key, type_mismatch(**v, "f64"))};
    return {(*v)->get<double>(), {}};
}

namespace {
// Reads a whole number within the range of T. For u32, 4294967295 is taken, 4294967296 and -1 are
// an invalid value, and 2.0 is an invalid type because a float is refused even when it has no
// fraction.
template <class T>
Arg<T> whole(const shell::Json& v, std::string_view expected, const std::function<std::string(std::string)>& invalid) {
    // Must come before the is_number_integer test, which is true for unsigned numbers too.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= std::numeric_limits<T>::max()) return {static_cast<T>(n), {}};
        return {std::nullopt, invalid("invalid value: integer `" + v.dump() + "`, expected " + std::string(expected))};
    }
    if (v.is_number_integer()) // negative
        return {std::nullopt, invalid("invalid value: integer `" + v.dump() + "`, expected " + std::string(expected))};
    return {std::nullopt, invalid(type_mismatch(v, expected))};
}
} // namespace

Arg<std::uint32_t> Args::u32(std::string_view key) const {
    auto v = lookup(key, false);
    if (!v.ok()) return {std::nullopt, v.failure};
    return whole<std::uint32_t>(**v, "u32", [&](std::string r) { return invalid(key, r); });
}

Arg<std::uint64_t> Args::u64(std::string_view key) const {
    auto v = lookup(key, false);
    if (!v.ok()) return {std::nullopt, v.failure};
    return whole<std::uint64_t>(**v, "u64", [&](std::string r) { return invalid(key, r); });
}

Arg<std::vector<std::string>> Args::text_list(std::string_view key) const {
    auto v = lookup(key, false);
    if (!v.ok()) return {std::nullopt, v.failure};
    if (!(*v)->is_array()) return {std::nullopt, invalid(key, type_mismatch(**v, "a sequence"))};
    std::vector<std::string> out;
    for (const auto& item : **v) {
        // One item of another kind fails the whole list; the text names the list's key but
        // describes the item. An empty array is a valid, empty list.
        if (!item.is_string()) return {std::nullopt, invalid(key, type_mismatch(item, "a string"))};
        out.push_back(item.get<std::string>());
    }
    return {std::move(out), {}};
}

Arg<shell::Json> Args::value(std::string_view key) const {
    auto v = lookup(key, false);
    if (!v.ok()) return {std::nullopt, v.failure};
    // Copies the JSON whatever its kind; an explicit null is accepted, and only a missing key or a
    // bytes payload fails.
    return {**v, {}};
}

Arg<shell::Json> Args::record_list(std::string_view key) const {
    auto v = lookup(key, false);
    if (!v.ok()) return {std::nullopt, v.failure};
    if (!(*v)->is_array()) return {std::nullopt, invalid(key, type_mismatch(**v, "a sequence"))};
    for (const auto& item : **v)
        if (!item.is_object()) return {std::nullopt, invalid(key, type_mismatch(item, "a map"))};
    return {**v, {}};
}

Arg<shell::Channel> Args::channel(std::string_view key) const {
    auto v = lookup(key, false);
    if (!v.ok()) return {std::nullopt, v.failure};
    if (!(*v)->is_string()) return {std::nullopt, invalid(key, type_mismatch(**v, "a string"))};
    auto text = (*v)->get<std::string>();
    auto id = shell::parse_channel_ref(text);
    // This text is not passed through invalid(), so it names neither the key nor the command.
    if (!id) return {std::nullopt, fill(text_invalid_channel, {text, shell::channel_prefix})};
    return {m_call.channel(*id), {}};
}

Arg<std::string> Args::agent(std::string_view key) const {
    auto v = text(key);
    if (!v.ok()) return v;
    // The match is exact and case-sensitive: "Codex" falls through to the failure.
    for (std::string_view name : {"claude_code", "codex", "cursor", "opencode"})
        if (*v == name) return v;
    return {std::nullopt, invalid(key, "unknown variant `" + *v +
                                           "`, expected one of `claude_code`, `codex`, `cursor`, `opencode`")};
}

} // namespace quelto
