// A call's arguments from the page's JSON text. The library's own parser inserts every key of
// an insertion-ordered object with a linear search, which makes an object of n keys cost n²
// on the main thread; this one builds each object from a plain list with an index of its keys.
#include "shell/ipc.h"
#include "shell/detail/page_bridge.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace shell {

namespace {

// Objects this small are searched instead of indexed.
constexpr std::size_t index_from = 32;

class ArgsBuilder final : public nlohmann::json_sax<Json> {
public:
    bool null() override { return value(Json(nullptr)); }
    bool boolean(bool v) override { return value(Json(v)); }
    bool number_integer(number_integer_t v) override { return value(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return value(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return value(Json(v)); }
    bool string(string_t& v) override { return value(Json(std::move(v))); }
    bool binary(binary_t& v) override { return value(Json::binary(std::move(v))); }

    bool start_object(std::size_t) override { return open(true); }
    bool key(string_t& k) override {
        m_levels.back().key = std::move(k);
        return true;
    }
    bool end_object() override {
        Level level = std::move(m_levels.back());
        m_levels.pop_back();
        merge_repeated_keys(level.members);
        Json object(Json::value_t::object);
        object.get_ref<Json::object_t&>() = Json::object_t(std::make_move_iterator(level.members.begin()),
                                                           std::make_move_iterator(level.members.end()));
        return value(std::move(object));
    }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override {
        Json array(Json::value_t::array);
        array.get_ref<Json::array_t&>() = std::move(m_levels.back().items);
        m_levels.pop_back();
        return value(std::move(array));
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    bool too_deep() const { return m_too_deep; }
    Json take() { return std::move(m_root); }

private:
    struct Level {
        bool object = false;
        std::string key;
        std::vector<std::pair<std::string, Json>> members; // in order, repeated keys included
        std::vector<Json> items;
    };

    bool open(bool object) {
        if (m_levels.size() >= max_args_depth) {
            m_too_deep = true;
            return false;
        }
        m_levels.emplace_back().object = object;
        return true;
    }

    bool value(Json v) {
        if (m_levels.empty()) {
            m_root = std::move(v);
            return true;
        }
        Level& level = m_levels.back();
        if (!level.object) {
            level.items.push_back(std::move(v));
            return true;
        }
        level.members.emplace_back(std::move(level.key), std::move(v));
        return true;
    }

    // A key that comes again keeps its first place and takes the last value, as the library's
    // own reading does. One pass over the finished list, indexed once it is not small.
    static void merge_repeated_keys(std::vector<std::pair<std::string, Json>>& members) {
        const std::size_t n = members.size();
        std::vector<bool> repeated;
        const auto merge = [&](std::size_t first, std::size_t again) {
            members[first].second = std::move(members[again].second);
            if (repeated.empty()) repeated.resize(n);
            repeated[again] = true;
        };
        if (n < index_from) {
            for (std::size_t i = 1; i < n; ++i)
                for (std::size_t j = 0; j < i; ++j)
                    if (!(repeated.size() && repeated[j]) && members[j].first == members[i].first) {
                        merge(j, i);
                        break;
                    }
        } else {
            std::unordered_map<std::string_view, std::size_t> first_at;
            first_at.reserve(n);
            for (std::size_t i = 0; i < n; ++i)
                if (auto [at, added] = first_at.try_emplace(members[i].first, i); !added) merge(at->second, i);
        }
        if (repeated.empty()) return;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (!repeated[i]) {
                if (kept != i) members[kept] = std::move(members[i]);
                ++kept;
            }
        members.resize(kept);
    }

    std::vector<Level> m_levels;
    Json m_root;
    bool m_too_deep = false;
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The UTF-16 unit of a "\uXXXX" escape at `at`, or -1.
int escaped_unit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int h = hex_value(text[i]);
        if (h < 0) return -1;
        unit = unit * 16 + h;
    }
    return unit;
}

// A "\uD800".."\uDFFF" escape that is not half of a pair. Escapes are read left to right, two
// characters at least each, so an escaped backslash never starts one.
bool has_lone_surrogate(std::string_view text) {
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '\\') continue;
        const int unit = escaped_unit(text, i);
        if (unit < 0) {
            ++i; // a two-character escape
            continue;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) return true;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const int low = escaped_unit(text, i + 6);
            if (low < 0xDC00 || low > 0xDFFF) return true;
            i += 6;
        }
        i += 5;
    }
    return false;
}

} // namespace

std::string args_error_text(std::string_view command, ArgsError error) {
    std::string text = "invalid args for command " + std::string(command) + ": ";
    switch (error) {
    case ArgsError::not_object: return text + "expected a JSON object";
    case ArgsError::not_unicode: return text + "text is not valid Unicode";
    case ArgsError::too_deep: return text + "nested deeper than " + std::to_string(max_args_depth) + " levels";
    case ArgsError::too_large:
        return text + "the message is larger than " + std::to_string(max_payload_bytes / (1024 * 1024)) + " MiB";
    }
    return text;
}

std::variant<Json, ArgsError> parse_call_args(std::string_view text) {
    if (text.size() > max_payload_bytes) return ArgsError::too_large;
    ArgsBuilder builder;
    if (!Json::sax_parse(text, &builder)) {
        if (builder.too_deep()) return ArgsError::too_deep;
        if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) || has_lone_surrogate(text))
            return ArgsError::not_unicode;
        return ArgsError::not_object;
    }
    Json args = builder.take();
    if (!args.is_object()) return ArgsError::not_object;
    return args;
}

namespace detail {

std::optional<std::vector<std::string>> parse_text_list(std::string_view text) {
    ArgsBuilder builder;
    if (!Json::sax_parse(text, &builder)) return std::nullopt;
    Json list = builder.take();
    if (!list.is_array()) return std::nullopt;
    std::vector<std::string> texts;
    for (auto& item : list) {
        if (!item.is_string()) return std::nullopt;
        texts.push_back(std::move(item.get_ref<std::string&>()));
    }
    return texts;
}

} // namespace detail

} // namespace shell
