// The web application's address: the base address (QUELTO_URL when it is
// a usable absolute URL, else the built-in one) and the filter of page paths that may be
// reopened at start; and the user agent the program's web views present to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "url/url.h"

namespace quelto {

inline constexpr std::string_view builtin_base_url = "https://quelto.app/";

using Url = qurl::Url;

// QUELTO_URL when it is set, valid UTF-8 and an absolute URL; otherwise the built-in address.
Url base_url();

// Whether a remembered page path may be reopened at start: it starts with "/" (but not "//"),
// is at most 512 bytes, and is not a sign-in, account or desktop page.
bool is_restorable_path(std::string_view path);

// "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/… QueltoDesktop/<version>".
std::string main_user_agent();

} // namespace quelto
