/*
 * Turns D-Bus screen saver calls into a list that tests can read. The bus service hands each call
 * to on_call, which unpacks it, appends it under the mutex, wakes waiters and then replies. Test
 * threads copy the list with calls() or block in wait_for_calls() until it is long enough.
 */
#include "testing/fake_screensaver.h"

#include <condition_variable>
#include <mutex>

#include "testing/fake_bus_service.h"

namespace testkit {
namespace {

constexpr const char* screensaver_xml = R"(<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="UnInhibit"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

} // namespace

struct FakeScreenSaver::Impl {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::vector<ScreenSaverCall> calls;
    std::uint32_t next_cookie = 1;
    // Declared last so that it is destroyed first: its callback uses the mutex, the condition
    // variable and the list above.
    std::unique_ptr<FakeBusService> service;

    void on_call(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
        ScreenSaverCall call;
        call.method = method;
        if (call.method == "Inhibit") {
            const gchar *app = nullptr, *reason = nullptr;
            g_variant_get(parameters, "(&s&s)", &app, &reason);
            call.application = app;
            call.reason = reason;
        } else {
            g_variant_get(parameters, "(u)", &call.cookie);
        }
        {
            std::lock_guard lock(mutex);
            // Numbered under the same lock as the append, so cookies rise in list order: two
            // Inhibits get 1 and 2. An UnInhibit keeps the cookie it was sent and uses up no
            // number.
            if (call.method == "Inhibit") call.cookie = next_cookie++;
            calls.push_back(call);
        }
        // Waiters wake before the reply goes out, so a test may see an Inhibit while its caller
        // still waits for the cookie.
        cv.notify_all();
        g_dbus_method_invocation_return_value(invocation,
                                              call.method == "Inhibit" ? g_variant_new("(u)", call.cookie) : nullptr);
    }
};

FakeScreenSaver::FakeScreenSaver() : m_impl(std::make_unique<Impl>()) {
    m_impl->service = std::make_unique<FakeBusService>(
        "screen saver", "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", screensaver_xml,
        [impl = m_impl.get()](const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
            impl->on_call(method, parameters, invocation);
        });
}

FakeScreenSaver::~FakeScreenSaver() = default;

std::vector<ScreenSaverCall> FakeScreenSaver::calls() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->calls;
}

bool FakeScreenSaver::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->cv.wait_for(lock, timeout, [&] { return m_impl->calls.size() >= count; });
}

} // namespace testkit
