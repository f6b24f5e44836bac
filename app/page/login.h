// Sign-in through the system browser: the main window's navigation hook sends provider login
// pages to the browser, the browser comes back with a "quelto://auth?code=…" link, and the
// link's code is shown in the main window as the service's exchange page, entered through
// the launch page with the sign-in mark. The one-time code is never stored or logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/application.h"
#include "core/web_app.h"

namespace quelto {

inline constexpr std::string_view login_start_path = "/desktop/login/start/";
inline constexpr std::string_view login_exchange_path = "/desktop/login/exchange/";
inline constexpr std::string_view login_link_scheme = "quelto";
inline constexpr std::string_view login_link_host = "auth";

// application/x-www-form-urlencoded: letters, digits and "*-._" unchanged, blank as "+",
// every other byte as %XX.
std::string form_encode(std::string_view text);
// "+" as blank, %XX decoded (a broken escape stays as written).
std::string form_decode(std::string_view text);

// The launch page (built-in "index.html"), with `to` when a target is given.
std::optional<std::string> local_page_url(const std::optional<std::string>& target);
// The launch page with `to` and signin=1.
std::optional<std::string> signin_page_url(std::string_view target);

// The sign-in start page on the service for a stopped page path.
std::optional<std::string> login_start_url(std::string_view via_path);
// Whether the main window may load the URL; provider login pages on the service's origin
// are handed to the browser instead (and refused here). file: URLs are refused.
bool open_login(std::string_view url);
// The exchange page for a sign-in link, or nothing when the link is not one.
std::optional<std::string> login_exchange_url(const Url& link);
// A sign-in link: the main window comes forward and enters the exchange page.
void handle_login_link(const shell::AppHandle& app, const Url& link);
// The deep-link event's payload: a JSON array of URL texts; anything else is dropped whole.
void on_deep_link(const shell::AppHandle& app, std::string_view payload);

} // namespace quelto
