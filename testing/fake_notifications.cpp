/*
 * Answers desktop notification calls and keeps a record of the accepted ones for the test to
 * inspect. Calls arrive on the FakeBusService thread in Impl::on_call, while tests read the
 * record, wait on it or switch failures on from their own threads. One mutex guards this shared
 * state, and the condition variable wakes waiting tests after each accepted call.
 */
#include "testing/fake_notifications.h"

#include "testing/fake_bus_service.h"

namespace testkit {
namespace {

// GDBus checks incoming calls against this description and refuses unknown methods and wrong
// argument types itself, so the handler can unpack the arguments without checking them.
constexpr const char* notifications_xml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

} // namespace

// The mutex guards `calls`, `fail_name` and `next_id`.
struct FakeNotifications::Impl {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::vector<NotifyCall> calls;
    std::optional<std::string> fail_name;
    std::uint32_t next_id = 1;

    // Declared last so that it is destroyed first: its thread is joined before the mutex and the
    // record it uses go away.
    std::unique_ptr<FakeBusService> service;

    void on_call(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation);
};

void FakeNotifications::Impl::on_call(const gchar* method, GVariant* parameters,
                                      GDBusMethodInvocation* invocation) {
    std::string name = method;
    if (name == "GetCapabilities") {
        // The "^as" format reads the array up to the null entry.
        const gchar* caps[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        return;
    }
    if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "fake", "testkit", "1", "1.2"));
        return;
    }
    if (name == "CloseNotification") {
        // Null stands for an empty reply, as the description gives this method no output.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    // Of the four methods described, only Notify is left at this point.
    NotifyCall call;
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    GVariantIter* actions = nullptr;
    GVariantIter* hints = nullptr;
    // "&s" lends pointers into `parameters`, so the texts are copied into `call` below. The two
    // iterators are new objects and have to be freed.
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &call.replaces_id, &icon, &summary, &body,
                  &actions, &hints, &call.expire_timeout);
    call.app_name = app;
    call.app_icon = icon;
    call.summary = summary;
    call.body = body;
    const gchar* action = nullptr;
    while (g_variant_iter_loop(actions, "&s", &action)) call.actions.emplace_back(action);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // Each turn of the loop frees the previous value; leaving it early would leak the current one.
    while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
        // FALSE leaves out type prefixes: the string x is kept as 'x' with its quotes, and the
        // byte 1 as 0x01.
        gchar* text = g_variant_print(value, FALSE);
        call.hints[key] = text;
        g_free(text);
    }
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);

    std::optional<std::string> fail;
    {
        // The check and the recording share one lock, so a change by fail_with falls wholly before
        // or after a call. A refused call is not recorded and uses up no id: accepted, refused,
        // accepted gives ids 1 and 2.
        std::lock_guard lock(mutex);
        fail = fail_name;
        if (!fail) {
            call.id = next_id++;
            calls.push_back(call);
        }
    }
    if (fail) {
        g_dbus_method_invocation_return_dbus_error(invocation, fail->c_str(), "refused by the test");
        return;
    }
    // The call is recorded before the reply goes out, so a client that has its id can already find
    // the call in the record.
    cv.notify_all();
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.id));
}

FakeNotifications::FakeNotifications() : m_impl(std::make_unique<Impl>()) {
    // Calls can arrive before this assignment is done, because the name is taken inside the
    // constructor; on_call therefore must not use `service`. The plain pointer stays valid, as the
    // service ends before the rest of Impl.
    m_impl->service = std::make_unique<FakeBusService>(
        "notification server", "org.freedesktop.Notifications", "/org/freedesktop/Notifications", notifications_xml,
        [impl = m_impl.get()](const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
            impl->on_call(method, parameters, invocation);
        });
}

// Defined here because the unique_ptr needs the complete Impl to delete it.
FakeNotifications::~FakeNotifications() = default;

std::vector<NotifyCall> FakeNotifications::calls() const {
    // The copy is made under the lock, so the caller can read it while further calls arrive.
    std::lock_guard lock(m_impl->mutex);
    return m_impl->calls;
}

bool FakeNotifications::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_impl->mutex);
    // Counts every call recorded since construction, not just those after the wait began: with 2
    // recorded, waiting for 2 returns at once, and one more needs a count of 3.
    return m_impl->cv.wait_for(lock, timeout, [&] { return m_impl->calls.size() >= count; });
}

void FakeNotifications::fail_with(std::optional<std::string> error_name) {
    // Applies from the next Notify that takes the lock; an empty optional makes Notify succeed
    // again.
    std::lock_guard lock(m_impl->mutex);
    m_impl->fail_name = std::move(error_name);
}

} // namespace testkit
