/*
 * Hands links and folders to xdg-open with an environment cleaned of what belongs only to this
 * program. open_link lets through just three URL schemes and passes the rebuilt URL to
 * open_external, which takes a fresh copy of the environment, filters it and starts the opener
 * without waiting for it. The filtering itself is a pure function of its two arguments, so it can
 * be tried without starting anything.
 */
#include "core/opener.h"

#include "log/log.h"
#include "core/names.h"
#include "core/startup.h"
#include "text/utf8.h"

#include <algorithm>
#include <glib.h>
#include <memory>

extern char** environ;

namespace quelto {
namespace {

// The slash test keeps neighbours with a longer name: for image /tmp/app the piece /tmp/app/lib is
// dropped, but /tmp/apple stays. Empty pieces are dropped as well.
bool drop_piece(std::string_view piece, std::string_view image) {
    if (piece.empty() || piece == image) return true;
    return piece.size() > image.size() && piece.starts_with(image) && piece[image.size()] == '/';
}

// The value without the pieces that point into the image, or nothing when none remain.
std::optional<std::string> clean_value(std::string_view value, std::string_view image) {
    std::string out;
    bool any = false;
    size_t pos = 0;
    // The last piece sets colon to the value's size, so pos ends one past it and the loop stops.
    // For image /img, the value /img/lib:/usr/lib becomes /usr/lib.
    while (pos <= value.size()) {
        size_t colon = value.find(':', pos);
        if (colon == std::string_view::npos) colon = value.size();
        std::string_view piece = value.substr(pos, colon - pos);
        pos = colon + 1;
        if (drop_piece(piece, image)) continue;
        if (any) out += ':';
        out += piece;
        any = true;
    }
    if (!any) return std::nullopt;
    return out;
}

const std::string* find(const Environment& env, std::string_view name) {
    for (const auto& [k, v] : env)
        if (k == name) return &v;
    return nullptr;
}

} // namespace

Environment opener_environment(const Environment& program_env, bool x11_forced) {
    Environment env = program_env;
    const std::string* appdir = find(env, "APPDIR");
    if (appdir && find(env, "APPIMAGE")) {
        std::string image = qtext::lossy_utf8(*appdir);
        while (!image.empty() && image.back() == '/') image.pop_back();
        // An empty or relative image folder would match nearly everything.
        if (!image.empty() && image.front() == '/') {
            Environment cleaned;
            for (auto& [name, value] : env) {
                // Values that do not mention the image are copied untouched, with their empty
                // pieces; only the others are split at colons. A variable with no piece left is
                // removed, not set to an empty value.
                if (value.find(image) == std::string::npos) {
                    cleaned.emplace_back(name, value);
                } else if (auto kept = clean_value(value, image)) {
                    cleaned.emplace_back(name, *kept);
                }
            }
            std::erase_if(cleaned, [](const auto& entry) {
                const auto& [name, value] = entry;
                return (name == "GTK_THEME" && value.empty()) || name == "APPDIR" || name == "APPIMAGE" ||
                       name == "ARGV0" || name == "OWD";
            });
            env = std::move(cleaned);
        }
    }
    if (x11_forced) std::erase_if(env, [](const auto& entry) { return entry.first == "GDK_BACKEND"; });
    return env;
}

Environment current_environment() {
    Environment program_env;
    for (char** e = environ; e && *e; ++e) {
        // Split at the first equals sign, so the value may hold more of them.
        std::string_view entry(*e);
        size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        program_env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return program_env;
}

void open_external(std::string_view target) {
    Environment env = opener_environment(current_environment(), x11_forced());
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    // Pointers are taken only once env_strings is complete: a later push_back could move the
    // strings and leave them dangling.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = "xdg-open";
    std::string argument(target);
    char* argv[] = {program.data(), argument.data(), nullptr};

    // Without DO_NOT_REAP_CHILD GLib starts the opener through an intermediate child, so it is
    // reparented to init and never becomes our zombie. The search uses the PATH of envp.
    GError* error = nullptr;
    auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH_FROM_ENVP | G_SPAWN_CHILD_INHERITS_STDIN);
    if (!g_spawn_async(nullptr, argv, envp.data(), flags, nullptr, nullptr, nullptr, &error)) {
        std::string message = std::string(msg_could_not_open) + " " + qlog::loggable_url(argument);
        qlog::warn(target_os, message, {{"error", error ? error->message : "unknown error"}});
        g_clear_error(&error);
    }
}

bool open_link(std::string_view url) {
    std::string text(url);
    std::unique_ptr<GUri, decltype(&g_uri_unref)> parsed(
        g_uri_parse(text.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE),
                    nullptr),
        &g_uri_unref);
    if (!parsed) return false;
    std::string_view scheme = g_uri_get_scheme(parsed.get());
    if (scheme != "http" && scheme != "https" && scheme != "mailto") return false;
    std::unique_ptr<char, decltype(&g_free)> normal(g_uri_to_string(parsed.get()), &g_free);
    open_external(normal.get());
    return true;
}

} // namespace quelto
