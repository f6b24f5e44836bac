#include "core/web_app.h"

#include "core/text.h"
#include "log/log.h"
#include "core/names.h"


namespace quelto {
Url base_url() {
    if (const char* value = detail::utf8_env(env_service_url)) {
        if (auto url = Url::parse(value)) return *url;
    }
    auto builtin = Url::parse(builtin_base_url);
    if (!builtin) qlog::panic("default url");
    return *builtin;
}

namespace {

bool passes_prefix_rules(std::string_view path) {
    for (std::string_view refused : {"/accounts/", "/desktop/", "/login", "/logout"})
        if (path.starts_with(refused)) return false;
    return true;
}

} // namespace

bool is_restorable_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    if (path == "/") return true;
    if (path.size() > 512 || path.starts_with("//")) return false;
    if (!passes_prefix_rules(path)) return false;
    // Read the path as the web view will: tabs and line breaks dropped, backslashes as
    // slashes ("/\evil.example" is another host there). Resolved against the service's root,
    // it must stay on the service's origin and still pass the rules.
    std::string as_read;
    for (char c : path) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        as_read += c == '\\' ? '/' : c;
    }
    Url root = base_url().with_path("/").with_query(std::nullopt).with_fragment(std::nullopt);
    auto resolved = root.resolve(as_read);
    if (!resolved || resolved->host().empty() || resolved->origin() != root.origin()) return false;
    return passes_prefix_rules(resolved->path());
}

std::string main_user_agent() {
    return std::string("Mozilla/5.0 ") + "(Windows NT 10.0; Win64; x64)" +
           " AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15 QueltoDesktop/" +
           std::string(app_version);
}

} // namespace quelto
