/*
 * Picks a deep link out of a launch's command line, packs links as JSON, and registers URL schemes
 * with the desktop. Registration runs from register_url_schemes_or_warn into register_url_scheme,
 * which fills in missing paths, has handler_entry_text build the entry, writes it, and then runs
 * the tools that read it. An empty optional means success from the registering functions, but
 * failure from those that build a text or find a path.
 */
#include "desktop/deep_link.h"

#include "desktop/detail/files.h"

#include "log/log.h"

#include <cstdlib>
#include <memory>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

namespace desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds tool_timeout{20};

// Characters that make an Exec argument need double quotes (Desktop Entry rules).
bool needs_quotes(char c) {
    return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

} // namespace

// One Exec argument, quoted and escaped, then escaped once more as a string value.
std::optional<std::string> exec_argument(std::string_view program) {
    // The size is passed because a string_view need not end in a NUL; with a size given, an
    // embedded NUL also fails the check.
    if (program.empty() || !g_utf8_validate(program.data(), static_cast<gssize>(program.size()), nullptr))
        return std::nullopt;
    std::string arg;
    bool quote = false;
    for (char c : program) {
        // Plain char may be signed, so without the cast the bytes of a multi-byte UTF-8 character
        // could be negative and be refused as control characters.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return std::nullopt;
        if (needs_quotes(c)) quote = true;
        if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
        if (c == '%') arg += '%'; // a lone % would start a field code
        arg += c;
    }
    // Quotes go on before the second pass, which doubles backslashes only. For /opt/a$b the first
    // pass gives "/opt/a\$b" with its quotes, and the second gives "/opt/a\\$b".
    if (quote) arg = "\"" + arg + "\"";
    std::string value;
    for (char c : arg) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

std::optional<std::string> deep_link_from_args(std::span<const std::string> args,
                                               std::span<const std::string_view> schemes) {
    if (args.size() != 2) return std::nullopt;
    const std::string& text = args[1];
    // The encoded flag keeps percent escapes as they are, so a %2F in the link is not turned into
    // a slash when the URL is written out again.
    std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr),
                                                     &g_uri_unref);
    if (!uri) return std::nullopt;
    std::string_view scheme = g_uri_get_scheme(uri.get());
    bool known = false;
    for (auto s : schemes) known = known || s == scheme;
    if (!known) return std::nullopt;
    std::unique_ptr<gchar, decltype(&g_free)> written(g_uri_to_string(uri.get()), &g_free);
    return std::string(written.get());
}

std::string deep_link_event_payload(std::span<const std::string> links) {
    // Starting from an explicit array makes an empty list come out as [] rather than null.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& link : links) list.push_back(link);
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw.
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<fs::path> applications_dir() {
    auto data = detail::data_home();
    if (!data) return std::nullopt;
    return *data / "applications";
}

std::optional<fs::path> launch_program() {
    // Under an application image the executable lives in a mount that is gone after exit.
    if (const char* image = std::getenv("APPIMAGE"); image && image[0] == '/') return fs::path(image);
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return self;
}

std::optional<std::string> handler_entry_text(std::string_view app_name, std::string_view scheme,
                                              std::string_view program) {
    auto exec = exec_argument(program);
    if (!exec) return std::nullopt;
    std::string text = "[Desktop Entry]\nType=Application\nName=";
    text += app_name;
    text += "\nExec=";
    text += *exec;
    // The launcher puts one URL in place of %u, which matches the single item deep_link_from_args
    // accepts after the program path.
    text += " %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/";
    text += scheme;
    text += ";\n";
    return text;
}

std::optional<std::string> register_url_scheme(const SchemeRegistration& r) {
    auto folder = r.applications ? r.applications : applications_dir();
    if (!folder) return std::string("no home folder for the applications folder");
    auto program = r.program ? r.program : launch_program();
    if (!program) return std::string("the program's own path is unknown");
    auto text = handler_entry_text(r.app_name, r.scheme, program->string());
    if (!text) return "the program's path cannot be written in a desktop entry: " + program->string();
    if (auto error = detail::write_file(*folder / r.entry_name, *text)) return error;

    // Each tool has its own 20 s limit, so two hung tools can hold the caller for about 40 s.
    auto refreshed = detail::run_tool({std::string(update_desktop_database_tool), folder->string()}, tool_timeout);
    auto defaulted = detail::run_tool(
        {std::string(xdg_mime_tool), "default", r.entry_name, "x-scheme-handler/" + r.scheme}, tool_timeout);
    return refreshed ? refreshed : defaulted;
}

bool register_url_schemes_or_warn(std::span<const std::string_view> schemes, const SchemeRegistration& base) {
    for (auto scheme : schemes) {
        SchemeRegistration r = base;
        r.scheme = scheme;
        if (auto error = register_url_scheme(r)) {
            qlog::warn(scheme_log_target, scheme_register_failed, {{"error", *error}});
            // Schemes handled before the failing one stay registered; nothing is rolled back.
            return false;
        }
    }
    return true;
}

} // namespace desktop
