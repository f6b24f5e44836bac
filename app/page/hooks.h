// Glue between the shell's menu events, the notification component's card answers and the
// services behind them (the tray's menu handler, the card dispatcher). The services arrive
// with their own subsystems and are passed in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/application.h"

namespace quelto {

inline constexpr std::string_view app_menu_prefix = "app:";

// The item after "app:" (possibly empty), or nothing for any other identifier.
std::optional<std::string_view> app_menu_item(std::string_view id);

using MenuHandler = std::function<void(const shell::AppHandle&, std::string_view item)>;
// Forwards "app:" items to the tray's menu handler.
void on_app_menu_event(const shell::AppHandle& app, std::string_view id, const MenuHandler& handle_menu_event);

// A card's stored context is taken (the identifier comes back even without one), then the
// answer with its code goes to the card dispatcher.
template <class Context>
struct CardServices {
    std::function<std::pair<std::optional<Context>, std::string>(std::string_view id)> take_notification_context;
    std::function<void(const shell::AppHandle&, int code, std::pair<std::optional<Context>, std::string>)>
        dispatch_card_answer;
};
template <class Context>
void on_card_answer(const shell::AppHandle& app, int code, std::string_view id, const CardServices<Context>& services) {
    services.dispatch_card_answer(app, code, services.take_notification_context(id));
}

} // namespace quelto
