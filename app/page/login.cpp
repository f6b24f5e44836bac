/*
 * Carries a sign-in from the main window to the system browser and back. open_login stops a
 * provider's login page and opens login_start_url in the browser instead; the returning link
 * passes through on_deep_link and handle_login_link, and login_exchange_url turns its code into
 * the page to enter. Values placed in a query go through form_encode, so a whole address can
 * travel inside "to" as one parameter.
 */
#include "page/login.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "page/actions.h"
#include "core/opener.h"

namespace quelto {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::string form_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: a negative char would make c >> 4 a negative index. Byte 0xE9
    // gives indexes 14 and 9, so "%E9".
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // An escape needs both digits inside the text: "%2F" becomes 2 * 16 + 15 = 47, the slash,
        // while a trailing "%2" is copied as written.
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> local_page_url(const std::optional<std::string>& target) {
    auto page = Url::parse(shell::builtin_url("index.html"));
    if (!page) return std::nullopt;
    if (!target) return page->str();
    return page->with_query("to=" + form_encode(*target)).str();
}

std::optional<std::string> signin_page_url(std::string_view target) {
    auto page = local_page_url(std::string(target));
    if (!page) return std::nullopt;
    // "&" is right here because a target is always passed, so the address already has its "to"
    // query.
    return *page + "&signin=1";
}

std::optional<std::string> login_start_url(std::string_view via_path) {
    auto start = service_root().resolve(login_start_path);
    if (!start) return std::nullopt;
    return start->with_query("via=" + form_encode(via_path) + "&next=" + form_encode("/") + "&app=" + form_encode("quelto"))
        .str();
}

bool open_login(std::string_view text) {
    auto url = Url::parse(text);
    if (!url) return true; // nothing to compare; WebKit refuses what it cannot load
    // Tested before the host, because an address with an empty host is let through below.
    if (url->scheme() == "file") return false;
    if (url->host().empty() || url->origin() != service_root().origin()) return true;
    std::string path = url->path();
    // "/accounts/x/login/" is stopped. "/accounts/login/" needs its own exception, since it passes
    // both the prefix and the suffix test by sharing a slash.
    if (path.size() < 10 || !path.starts_with("/accounts/") || !path.ends_with("/login/") ||
        path == "/accounts/login/")
        return true;
    auto start = login_start_url(path);
    // If no start page can be built, the window loads the login page itself, so the user is not
    // left with nothing.
    if (!start) return true;
    open_external(*start);
    return false;
}

std::optional<std::string> login_exchange_url(const Url& link) {
    if (link.scheme() != login_link_scheme || link.host() != login_link_host) return std::nullopt;
    std::optional<std::string> code;
    std::string query = link.query().value_or("");
    std::size_t at = 0;
    // The first "code" wins. With "a=1&code=x%2By" the first pair ends at 3, the next begins at 4
    // and gives "x+y". Using <= lets an empty query through once, and end + 1 then ends the loop.
    while (at <= query.size() && !code) {
        std::size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        std::string_view pair(query.data() + at, end - at);
        auto eq = pair.find('=');
        std::string name = form_decode(pair.substr(0, eq));
        // "code" without "=" counts as present but empty, so an exchange address is still built.
        if (name == "code") code = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        at = end + 1;
    }
    if (!code) return std::nullopt;
    auto exchange = service_root().resolve(login_exchange_path);
    if (!exchange) return std::nullopt;
    return exchange->with_query("code=" + form_encode(*code)).str();
}

void handle_login_link(const shell::AppHandle& app, const Url& link) {
    auto exchange = login_exchange_url(link);
    if (!exchange) return;
    // Reached only for a sign-in link, so other links do not bring the window forward.
    show_main_window(app);
    auto window = app.window(main_label);
    if (!window) return;
    // The exchange address is loaded directly if the launch page's address cannot be built.
    window->navigate(signin_page_url(*exchange).value_or(*exchange));
}

void on_deep_link(const shell::AppHandle& app, std::string_view payload) {
    // Links are collected before any is handled, so one bad item drops the whole list with nothing
    // half done.
    std::vector<Url> links;
    try {
        auto doc = nlohmann::json::parse(payload);
        if (!doc.is_array()) return;
        for (const auto& item : doc) {
            if (!item.is_string()) return;
            auto url = Url::parse(item.get<std::string>());
            if (!url) return;
            links.push_back(*url);
        }
    } catch (const nlohmann::json::exception&) {
        return;
    }
    for (const auto& link : links) handle_login_link(app, link);
}

} // namespace quelto
