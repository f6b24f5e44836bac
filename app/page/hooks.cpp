/*
 * Routes menu identifiers by their prefix: "app:quit" reaches the handler as "quit", while other
 * identifiers, or an empty handler, lead to no call.
 */
#include "page/hooks.h"

namespace quelto {

std::optional<std::string_view> app_menu_item(std::string_view id) {
    if (!id.starts_with(app_menu_prefix)) return std::nullopt;
    return id.substr(app_menu_prefix.size());
}

void on_app_menu_event(const shell::AppHandle& app, std::string_view id, const MenuHandler& handle_menu_event) {
    if (auto item = app_menu_item(id); item && handle_menu_event) handle_menu_event(app, *item);
}

} // namespace quelto
