#include "core/web_app.h"

#include "core/text.h"
#include "log/log.h"
#include "core/names.h"

#include <glib.h>
#include <memory>

namespace quelto {
namespace {

constexpr auto uri_flags = static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE);

using UriPtr = std::unique_ptr<GUri, decltype(&g_uri_unref)>;

UriPtr parse_uri(std::string_view text) {
    std::string copy(text);
    return UriPtr(g_uri_parse(copy.c_str(), uri_flags, nullptr), &g_uri_unref);
}

std::string to_text(GUri* uri) {
    std::unique_ptr<char, decltype(&g_free)> s(g_uri_to_string(uri), &g_free);
    return s ? std::string(s.get()) : std::string();
}

std::string or_empty(const char* s) { return s ? std::string(s) : std::string(); }

std::optional<std::string> optional_text(const char* s) {
    if (!s) return std::nullopt;
    return std::string(s);
}

int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return -1;
}

} // namespace

std::optional<Url> Url::parse(std::string_view text) {
    auto uri = parse_uri(text);
    if (!uri) return std::nullopt;
    return Url(to_text(uri.get()));
}

std::string Url::scheme() const { return or_empty(g_uri_get_scheme(parse_uri(m_text).get())); }
std::string Url::host() const { return or_empty(g_uri_get_host(parse_uri(m_text).get())); }
int Url::port() const { return g_uri_get_port(parse_uri(m_text).get()); }
std::string Url::path() const { return or_empty(g_uri_get_path(parse_uri(m_text).get())); }
std::optional<std::string> Url::query() const { return optional_text(g_uri_get_query(parse_uri(m_text).get())); }
std::optional<std::string> Url::fragment() const {
    return optional_text(g_uri_get_fragment(parse_uri(m_text).get()));
}

namespace {
struct Parts {
    std::string scheme, userinfo, host, path;
    std::optional<std::string> query, fragment;
    int port;
};

Parts split(const std::string& text) {
    auto uri = parse_uri(text);
    GUri* u = uri.get();
    return {or_empty(g_uri_get_scheme(u)), or_empty(g_uri_get_userinfo(u)),  or_empty(g_uri_get_host(u)),
            or_empty(g_uri_get_path(u)),   optional_text(g_uri_get_query(u)), optional_text(g_uri_get_fragment(u)),
            g_uri_get_port(u)};
}

std::string join(const Parts& p) {
    GUri* uri = g_uri_build(uri_flags, p.scheme.c_str(), p.userinfo.empty() ? nullptr : p.userinfo.c_str(),
                            p.host.empty() ? nullptr : p.host.c_str(), p.port, p.path.c_str(),
                            p.query ? p.query->c_str() : nullptr, p.fragment ? p.fragment->c_str() : nullptr);
    UriPtr owned(uri, &g_uri_unref);
    return to_text(uri);
}
} // namespace

Url Url::with_path(std::string_view path) const {
    Parts p = split(m_text);
    p.path = path;
    return Url(join(p));
}

Url Url::with_query(std::optional<std::string_view> query) const {
    Parts p = split(m_text);
    p.query = query ? std::optional<std::string>(*query) : std::nullopt;
    return Url(join(p));
}

Url Url::with_fragment(std::optional<std::string_view> fragment) const {
    Parts p = split(m_text);
    p.fragment = fragment ? std::optional<std::string>(*fragment) : std::nullopt;
    return Url(join(p));
}

std::optional<Url> Url::resolve(std::string_view reference) const {
    auto base = parse_uri(m_text);
    std::string ref(reference);
    UriPtr resolved(g_uri_parse_relative(base.get(), ref.c_str(), uri_flags, nullptr), &g_uri_unref);
    if (!resolved) return std::nullopt;
    return Url(to_text(resolved.get()));
}

std::string Url::origin() const {
    Parts p = split(m_text);
    if (p.host.empty()) return "null";
    std::string out = p.scheme + "://" + p.host;
    if (p.port != -1 && p.port != default_port(p.scheme)) out += ":" + std::to_string(p.port);
    return out;
}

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

} // namespace quelto
