// Desktop notifications through the org.freedesktop.Notifications service on the session
// bus, called directly over GDBus (libnotify would add a library, a global init and a
// blocking call for what is one method call).
//
// `Notifier::connect` blocks briefly to reach the session bus; call it once at start.
// `notify` may be called from any thread and never blocks: the call goes out at once and its
// answer is handled in the GLib main context that is thread-default on the calling thread
// (the application's main loop for threads that push none). The Notifier must outlive no
// GLib main loop it relies on; pending answers keep what they need alive themselves.
#pragma once

#include "desktop/result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace desktop {

inline constexpr std::string_view notifications_bus_name = "org.freedesktop.Notifications";
inline constexpr std::string_view notifications_object_path = "/org/freedesktop/Notifications";
inline constexpr std::string_view notifications_interface = "org.freedesktop.Notifications";
inline constexpr std::string_view notification_log_target = "desktop::notification";
inline constexpr std::string_view notification_failed = "desktop notification failed";

class Notifier {
public:
    // Reaches the session bus. `app_name` and `app_icon` (an icon name or file URI; may be
    // empty) go with every notification.
    static Result<std::unique_ptr<Notifier>> connect(std::string app_name, std::string app_icon = {});
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // The notification's id from the server, or the failure text.
    using Done = std::function<void(Result<std::uint32_t>)>;
    // Shows a notification with the server's default timeout. Without `done`, a failure is
    // logged as the warning `notification_failed` with the field "error".
    void notify(std::string_view summary, std::string_view body, Done done = {});

    struct Impl;

private:
    explicit Notifier(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace desktop
