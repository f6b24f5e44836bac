/*
 * Assembles the record the shell is built from. Constants from the header fill the configuration
 * and package parts, the version text passes through the local semantic-version parser, and the
 * command authority is built for the service host set at build time. The result points at the
 * caller's assets without owning them, so they must outlive it.
 */
#include "resources/app_context.h"
#include "runtime/thread.h"


#include <charconv>
#include <exception>
#include <string>

#include "log/log.h"

#ifndef QUELTO_UPDATER_PUBKEY
#error "QUELTO_UPDATER_PUBKEY must be set by the build"
#endif

namespace resources {

namespace {
constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

// from_chars accepts no sign for an unsigned target and reports overflow through ec. The end check
// rejects trailing characters, so "2x" fails although 2 was parsed. "0" passes, "01" does not.
bool parse_number(std::string_view text, std::uint64_t& out) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

bool valid_identifiers(std::string_view text) {
    if (text.empty()) return false;
    std::size_t start = 0;
    // The bound includes text.size() so that a trailing dot is caught: for "rc." start becomes 3,
    // equal to the size, and the empty last part fails.
    while (start <= text.size()) {
        auto dot = text.find('.', start);
        auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return false;
        for (char c : part)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return true;
}
} // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // Build metadata is cut off first because it may itself contain '-': in "1.2.3+a-b" the dash
    // must not start a pre-release part.
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(v.build)) return std::nullopt;
        text = text.substr(0, plus);
    }
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (!valid_identifiers(v.pre)) return std::nullopt;
        text = text.substr(0, dash);
    }
    auto d1 = text.find('.');
    auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    if (!parse_number(text.substr(0, d1), v.major) || !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !parse_number(text.substr(d2 + 1), v.patch))
        return std::nullopt;
    return v;
}

std::string_view updater_public_key() { return QUELTO_UPDATER_PUBKEY; }

AppContext build_app_context(const EmbeddedAssets& assets) {
    AppContext ctx;
    AppConfig& c = ctx.config;
    c.product_name = product_name;
    c.version = product_version;
    c.identifier = app_identifier;
    c.frontend_dist = "../src";
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
    c.plugins = nlohmann::ordered_json::object();
    // The brace depth decides the JSON shape: a list holding one name-value pair becomes an
    // object, the list around the lone scheme an array.
    c.plugins["deep-link"] = {{"desktop", {{"schemes", {std::string(deep_link_scheme)}}}}};
    c.plugins["updater"] = nlohmann::ordered_json::object();
    c.plugins["updater"]["endpoints"] = nlohmann::ordered_json::array();
    c.plugins["updater"]["pubkey"] = std::string(updater_public_key());

    ctx.package.name = product_name;
    ctx.package.package_name = package_name;
    ctx.package.description = package_description;
    auto version = parse_semver(product_version);
    if (!version) qlog::panic("the program's version is not a semantic version");
    ctx.package.version = *version;

    ctx.authority = build_command_authority(service_host());
    ctx.assets = &assets;
    ctx.default_icon_rgba = default_window_icon();
    ctx.check_app_commands = true;
    ctx.page_scripts = {shell::page_bridge_script_template()};
    return ctx;
}

// The context's asset pointer stays valid after the thread ends, because embedded_assets() returns
// a function-local static.
AppContext build_app_context_on_context_thread() {
    return qrt::run_with_stack("quelto-context", context_stack_size,
                               [] { return build_app_context(embedded_assets()); });
}

} // namespace resources
