// Decoding agenda events from the page's JSON, with the wording the page's command failures
// use elsewhere ("missing field …", "invalid type: …, expected …", "invalid length …").
#include <nlohmann/json.hpp>

#include <array>

#include "agenda/agenda.h"
#include "agenda/detail/failure.h"

namespace qagenda {

namespace {

using Json = nlohmann::json;
using detail::fail;

// Describes the value that was met. Scalars are shown with their content, strings quoted and
// escaped by dump(); arrays and objects are named by kind, which keeps the message short.
std::string found(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
    }
}

std::string invalid_type(const Json& value, std::string_view expected) {
    return "invalid type: " + found(value) + ", expected " + std::string(expected);
}

constexpr std::string_view expected_text = "a string";
constexpr std::string_view expected_bool = "a boolean";
constexpr std::string_view expected_date = "a formatted date and time string";
constexpr std::string_view expected_event = "struct Event";
constexpr std::string_view expected_prep = "struct PrepLine";
constexpr std::string_view expected_fewer = "fewer elements in array";

// The order is a contract: an enumerator's number is the field's position in the array form and
// its index in field_names and in decode_event's seen. Both lists have to change together.
enum class Field : std::uint8_t { id, name, start, end, url, platform, platform_label, bot, prep };
constexpr std::array<std::string_view, 9> field_names = {"id",  "name",     "start",          "end", "url",
                                                         "platform", "platform_label", "bot", "prep"};
// The first five fields are required. The count is also the shortest array accepted, so an
// optional field has to come after them.
constexpr std::size_t required_fields = 5;

// Returns the fault, so nullopt means success. An empty string passes.
std::optional<std::string> take_text(const Json& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, expected_text);
    out = v.get<std::string>();
    return std::nullopt;
}

// Both forms of an event go through here, so a bad value gives the same message from an array as
// from an object. As in take_text, nullopt means success.
std::optional<std::string> take_field(Event& e, Field f, const Json& v) {
    switch (f) {
    case Field::id: return take_text(v, e.id);
    case Field::name: return take_text(v, e.name);
    case Field::url: return take_text(v, e.url);
    case Field::platform: return take_text(v, e.platform);
    case Field::platform_label: return take_text(v, e.platform_label);
    case Field::start:
    case Field::end: {
        if (!v.is_string()) return invalid_type(v, expected_date);
        auto t = parse_date_time(v.get_ref<const std::string&>());
        // The date reader's message is passed on as it is, without the field's name.
        if (!t) return t.error();
        (f == Field::start ? e.start : e.end) = *t;
        return std::nullopt;
    }
    case Field::bot:
        if (!v.is_boolean()) return invalid_type(v, expected_bool);
        e.bot = v.get<bool>();
        return std::nullopt;
    case Field::prep: {
        // Prep is the one field where null is accepted; it means the event has none.
        if (v.is_null()) {
            e.prep.reset();
            return std::nullopt;
        }
        auto p = decode_prep(v);
        if (!p) return p.error();
        e.prep = std::move(*p);
        return std::nullopt;
    }
    }
    // Reached only for a number outside the enumeration; decode_event keeps its index below nine.
    return std::nullopt;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

} // namespace

// Accepts ["text", "url"] or an object with those keys. Its faults pass through take_field
// unchanged, so a prep without a url reads the same as an event without one.
qrt::Expected<PrepLine, std::string> decode_prep(const Json& value) {
    PrepLine p;
    if (value.is_array()) {
        if (value.size() < 2) return fail(invalid_length(value.size(), "struct PrepLine with 2 elements"));
        for (std::size_t i = 0; i < 2; ++i)
            if (auto e = take_text(value[i], i == 0 ? p.text : p.url)) return fail(*e);
        // Surplus elements are refused after the first two are decoded, so [1, "/p", "x"] reports
        // the integer, not the length.
        if (value.size() > 2) return fail(invalid_length(value.size(), expected_fewer));
        return p;
    }
    if (!value.is_object()) return fail(invalid_type(value, expected_prep));
    bool has_text = false, has_url = false;
    // Type faults come in the object's key order, then the first missing key.
    for (const auto& [key, v] : value.items()) {
        if (key == "text") {
            if (auto e = take_text(v, p.text)) return fail(*e);
            has_text = true;
        } else if (key == "url") {
            if (auto e = take_text(v, p.url)) return fail(*e);
            has_url = true;
        }
    }
    if (!has_text) return fail("missing field `text`");
    if (!has_url) return fail("missing field `url`");
    return p;
}

// Decodes from an array by position or from an object by key. Nothing of a half-filled event gets
// out: the first fault is returned in its place.
qrt::Expected<Event, std::string> decode_event(const Json& value) {
    Event e;
    if (value.is_array()) {
        if (value.size() < required_fields)
            return fail(invalid_length(value.size(), "struct Event with 9 elements"));
        // An array of five to eight elements is valid; the fields it does not reach keep Event's
        // defaults.
        for (std::size_t i = 0; i < value.size() && i < field_names.size(); ++i)
            if (auto fault = take_field(e, static_cast<Field>(i), value[i])) return fail(*fault);
        if (value.size() > field_names.size()) return fail(invalid_length(value.size(), expected_fewer));
        return e;
    }
    if (!value.is_object()) return fail(invalid_type(value, expected_event));
    std::array<bool, field_names.size()> seen{};
    // As in decode_prep, values are checked in sorted key order and before missing keys, so
    // {"name":5} complains about the integer, not about the absent id.
    for (const auto& [key, v] : value.items()) {
        for (std::size_t i = 0; i < field_names.size(); ++i) {
            if (key != field_names[i]) continue;
            if (auto fault = take_field(e, static_cast<Field>(i), v)) return fail(*fault);
            seen[i] = true;
        }
    }
    // Missing keys are reported in Field order: with just url and name given, the message names
    // id.
    for (std::size_t i = 0; i < required_fields; ++i)
        if (!seen[i]) return fail("missing field `" + std::string(field_names[i]) + "`");
    return e;
}

// One bad event refuses the whole list; the events decoded before it are dropped, and the message
// does not say which item failed.
qrt::Expected<std::vector<Event>, std::string> decode_events(const Json& value) {
    if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
    std::vector<Event> events;
    events.reserve(value.size());
    for (const auto& item : value) {
        auto e = decode_event(item);
        if (!e) return fail(std::move(e).error());
        events.push_back(std::move(*e));
    }
    return events;
}

} // namespace qagenda
