// Which window and page may call which command.
#include "shell/ipc.h"

#include <glib.h>

namespace shell {

// Grants are looked up by command key, and one entry must fit both the window label and the page's
// origin: the built-in host, or an https pattern matched here against the parsed URL. Without such
// an entry the answer is no.
bool url_pattern_matches(std::string_view pattern, std::string_view url) {
    // The two forms in use: "https://HOST/*" and "https://*.HOST/*".
    if (!pattern.starts_with("https://") || !pattern.ends_with("/*")) return false;
    std::string_view host_pattern = pattern.substr(8, pattern.size() - 10);
    bool subdomains = host_pattern.starts_with("*.");
    if (subdomains) host_pattern.remove_prefix(2);

    GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return false;
    // Copied, because the getters' strings belong to the GUri released below.
    std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
    std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    int port = g_uri_get_port(uri);
    bool has_userinfo = g_uri_get_userinfo(uri) != nullptr;
    g_uri_unref(uri);
    for (auto& c : host) c = static_cast<char>(g_ascii_tolower(c));
    // Port -1 means the URL names none. Only the URL's host was lowercased, so a pattern must be
    // written in lower case.
    if (scheme != "https" || has_userinfo || (port != -1 && port != 443)) return false;
    if (!subdomains) return host == host_pattern;
    // For "*.example.com", "a.example.com" passes (13 > 12, dot at index 1); "badexample.com" has
    // 'd' there, and bare "example.com" is too short.
    return host.size() > host_pattern.size() + 1 && host.ends_with(host_pattern) &&
           host[host.size() - host_pattern.size() - 1] == '.';
}

bool CommandGrants::allows(std::string_view key, std::string_view window_label, std::string_view page_url) const {
    auto it = m_allowed.find(key);
    if (it == m_allowed.end()) return false;
    // The closing slash keeps out longer hosts that merely begin with the built-in one.
    bool local = is_builtin_url(page_url) &&
                 page_url.substr(builtin_scheme.size()).starts_with("://" + std::string(builtin_host) + "/");
    for (const auto& entry : it->second) {
        if (entry.window != window_label) continue;
        if (entry.origin == GrantEntry::Origin::local ? local : url_pattern_matches(entry.url_pattern, page_url))
            return true;
    }
    return false;
}

} // namespace shell
