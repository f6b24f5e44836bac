/*
 * Serves a fixed map of fake accessible objects on a real bus connection, so tests can read them
 * as they would an application. The object owns a thread with its own GLib context and loop; the
 * connection, the call handler and the timers all run there. Each incoming call is counted, its
 * answer is worked out from the node, and the reply goes out at once, after the node's delay, or
 * in paced bursts. Only the call counts and the ready flag are shared with the test's thread while
 * it serves.
 */
#include "fake_accessible.h"

#include <chrono>

#include "runtime/thread.h"
#include "testing/rig.h"

namespace atspi_test {

namespace {

// Works out the answer for one call, wrapped in the tuple that D-Bus replies need. Null means
// there is no answer, which the caller turns into an UnknownMethod error; tests get failing calls
// this way.
GVariant* node_reply(const FakeNode& node, const std::string& own, const std::string& interface,
                     const std::string& member, GVariant* args) {
    // Property reads arrive here as ordinary method calls, because the vtable has no property
    // getter.
    if (interface == "org.freedesktop.DBus.Properties" && member == "Get") {
        const gchar* iface = nullptr;
        const gchar* property = nullptr;
        g_variant_get(args, "(&s&s)", &iface, &property);
        const std::string p = property;
        if (p == "Name") return g_variant_new("(v)", g_variant_new_string(node.name.c_str()));
        if (p == "Description") return g_variant_new("(v)", g_variant_new_string(node.description.c_str()));
        // Embedded children are counted only when there are no ordinary ones. A node with two
        // embedded children reports 2 here, while its GetChildren list is empty.
        if (p == "ChildCount") {
            const auto count = node.children.empty() ? node.embedded.size() : node.children.size();
            return g_variant_new("(v)", g_variant_new_int32(static_cast<gint32>(count)));
        }
        return nullptr;
    }
    if (interface == "org.a11y.atspi.Accessible") {
        if (member == "GetRole") return g_variant_new("(u)", node.role);
        if (member == "GetAttributes") {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
            for (const auto& [k, v] : node.attributes) g_variant_builder_add(&b, "{ss}", k.c_str(), v.c_str());
            return g_variant_new("(a{ss})", &b);
        }
        if (member == "GetState") {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("au"));
            for (auto w : node.states) g_variant_builder_add(&b, "u", w);
            return g_variant_new("(au)", &b);
        }
        if (member == "GetChildren") {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("a(so)"));
            // An empty bus name stands for this connection's own unique name, which is not known
            // when a test writes its nodes.
            for (const auto& [bus, path] : node.children)
                g_variant_builder_add(&b, "(so)", bus.empty() ? own.c_str() : bus.c_str(), path.c_str());
            return g_variant_new("(a(so))", &b);
        }
        if (member == "GetChildAtIndex") {
            gint32 index = 0;
            g_variant_get(args, "(i)", &index);
            // Indexed access serves embedded children only: a node with ordinary children, or an
            // index out of range, gets an error.
            if (!node.children.empty() || index < 0 || static_cast<std::size_t>(index) >= node.embedded.size())
                return nullptr;
            const auto& [bus, path] = node.embedded[static_cast<std::size_t>(index)];
            // An empty path plays a child that is counted but cannot be read.
            if (path.empty()) return nullptr;
            return g_variant_new("((so))", bus.empty() ? own.c_str() : bus.c_str(), path.c_str());
        }
    }
    // The offsets are ignored and the whole text is returned. A node without text falls through to
    // the error.
    if (interface == "org.a11y.atspi.Text" && member == "GetText" && node.text)
        return g_variant_new("(s)", node.text->c_str());
    if (interface == "org.a11y.atspi.Component" && member == "GetExtents" && node.extents) {
        const auto& e = *node.extents;
        return g_variant_new("((iiii))", e[0], e[1], e[2], e[3]);
    }
    return nullptr;
}

} // namespace

// Asks the session bus for the address of the accessibility bus, waiting up to five seconds. Gives
// nothing when there is no session bus or the call fails.
std::optional<std::string> accessibility_address() {
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!session) return std::nullopt;
    GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                  "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(session);
    if (!reply) return std::nullopt;
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    // Copied before the reply is released, since "&s" only borrows the string from it.
    std::string out = address;
    g_variant_unref(reply);
    return out;
}

// Starts the serving thread and returns once its loop runs, or after ten seconds. The nodes are
// moved in before the thread starts and are not changed afterwards, so they are read without a
// lock.
FakeAccessible::FakeAccessible(const std::string& address, std::map<std::string, FakeNode> nodes, Pace pace)
    : m_nodes(std::move(nodes)), m_pace(pace) {
    m_context = g_main_context_new();
    m_loop = g_main_loop_new(m_context, FALSE);
    m_thread = qrt::spawn_named("fake-accessible", [this, address] {
        // GDBus delivers calls to the context that is the thread default at registration, so this
        // must come before the objects are registered.
        g_main_context_push_thread_default(m_context);
        // The message bus flag makes the connection introduce itself to the bus, which is what
        // gives it the unique name read below.
        m_connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (m_connection) {
            m_name = g_dbus_connection_get_unique_name(m_connection);
            // Parsed once and shared by all instances. The order of interfaces matters: the loop
            // below picks them by index, 0 for Accessible, 1 for Text and 2 for Component.
            static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(R"XML(<node>
  <interface name="org.a11y.atspi.Accessible">
    <method name="GetRole"><arg direction="out" type="u"/></method>
    <method name="GetAttributes"><arg direction="out" type="a{ss}"/></method>
    <method name="GetState"><arg direction="out" type="au"/></method>
    <method name="GetChildren"><arg direction="out" type="a(so)"/></method>
    <method name="GetChildAtIndex"><arg direction="in" type="i"/><arg direction="out" type="(so)"/></method>
    <property name="Name" type="s" access="read"/>
    <property name="Description" type="s" access="read"/>
    <property name="ChildCount" type="i" access="read"/>
  </interface>
  <interface name="org.a11y.atspi.Text">
    <method name="GetText"><arg direction="in" type="i"/><arg direction="in" type="i"/>
      <arg direction="out" type="s"/></method>
  </interface>
  <interface name="org.a11y.atspi.Component">
    <method name="GetExtents"><arg direction="in" type="u"/><arg direction="out" type="(iiii)"/></method>
  </interface>
</node>)XML", nullptr);
            static const GDBusInterfaceVTable vtable = {&FakeAccessible::on_call, nullptr, nullptr, {}};
            for (const auto& [path, node] : m_nodes)
                for (int i = 0; i < 3; ++i) {
                    // Text and Component are registered only on nodes that have the data, so GDBus
                    // itself refuses calls to them elsewhere.
                    if (i == 1 && !node.text) continue;
                    if (i == 2 && !node.extents) continue;
                    g_dbus_connection_register_object(m_connection, path.c_str(), info->interfaces[i], &vtable, this,
                                                      nullptr, nullptr);
                }
        }
        // Ready once the loop runs: a quit that came before the run would be lost.
        GSource* ready = g_idle_source_new();
        g_source_set_callback(
            ready, [](gpointer self) { static_cast<FakeAccessible*>(self)->m_ready = true; return G_SOURCE_REMOVE; },
            this, nullptr);
        g_source_attach(ready, m_context);
        g_source_unref(ready);
        g_main_loop_run(m_loop);
        if (m_connection) {
            g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
            g_object_unref(m_connection);
        }
        g_main_context_pop_thread_default(m_context);
    });
    testkit::wait_until([this] { return m_ready.load(); }, std::chrono::seconds(10));
}

// The thread closes the connection after its loop quits, so it is joined before the loop and the
// context it uses are released.
FakeAccessible::~FakeAccessible() {
    g_main_loop_quit(m_loop);
    g_main_context_wakeup(m_context);
    m_thread.join();
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
}

// Gives how often a member was called on a path, 0 if never. A property read is filed under the
// property's name, so ask for "Name" rather than "Get". Locked because the serving thread may be
// counting meanwhile.
int FakeAccessible::calls(const std::string& path, const std::string& member) const {
    std::lock_guard lock(m_mutex);
    auto it = m_calls.find({path, member});
    return it == m_calls.end() ? 0 : it->second;
}

void FakeAccessible::on_call(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                             const gchar* member, GVariant* args, GDBusMethodInvocation* invocation, gpointer self) {
    std::string counted = member;
    // Without this, reads of Name, Description and ChildCount would all be counted together as
    // "Get".
    if (counted == "Get") {
        const gchar* property = nullptr;
        g_variant_get(args, "(&s&s)", nullptr, &property);
        counted = property;
    }
    static_cast<FakeAccessible*>(self)->reply(path, interface, member, counted, invocation);
}

// Counts the call, then answers it now or later. Counting comes first, so calls that end in an
// error or are still waiting are included.
void FakeAccessible::reply(const std::string& path, const std::string& interface, const std::string& member,
                           const std::string& counted, GDBusMethodInvocation* invocation) {
    {
        std::lock_guard lock(m_mutex);
        ++m_calls[{path, counted}];
    }
    auto it = m_nodes.find(path);
    if (it == m_nodes.end()) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownObject", path.c_str());
        return;
    }
    // Plays an application that answers GetRole with a string where a number is declared, so the
    // reader must cope with a reply of the wrong type. This reply ignores both the delay and the
    // burst pace.
    if (it->second.role_as_text && member == "GetRole") {
        // Sent by hand: GDBus would refuse a reply that does not match the declared type.
        GDBusMessage* reply = g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation));
        g_dbus_message_set_body(reply, g_variant_new("(s)", "push button"));
        g_dbus_connection_send_message(m_connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(reply);
        g_object_unref(invocation); // answered above
        return;
    }
    GVariant* value = node_reply(it->second, m_name, interface, member, g_dbus_method_invocation_get_parameters(invocation));
    // Must run once per call: returning a value or an error uses up the invocation. It holds plain
    // pointers, so it can be queued by copy.
    auto send = [invocation, value] {
        if (value)
            g_dbus_method_invocation_return_value(invocation, value);
        else
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no");
    };
    // A burst pace takes precedence, so a node's own delay has no effect under it.
    if (m_pace.burst > 0) {
        m_waiting.push_back(send);
        // At most one burst timer is pending; calls that arrive meanwhile just join the queue.
        if (!m_burst_due) schedule_burst();
        return;
    }
    if (it->second.delay_ms == 0) {
        send();
        return;
    }
    // Carries the two pointers through the C callback's single data argument. The callback frees
    // it and removes the timer, so it fires once.
    struct Later {
        GDBusMethodInvocation* invocation;
        GVariant* value;
    };
    GSource* timer = g_timeout_source_new(static_cast<guint>(it->second.delay_ms));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
            auto* later = static_cast<Later*>(data);
            if (later->value)
                g_dbus_method_invocation_return_value(later->invocation, later->value);
            else
                g_dbus_method_invocation_return_dbus_error(later->invocation,
                                                           "org.freedesktop.DBus.Error.UnknownMethod", "no");
            delete later;
            return G_SOURCE_REMOVE;
        },
        new Later{invocation, value}, nullptr);
    // Attached to the fake's own context, so the late reply is sent from the serving thread. The
    // context keeps its own reference, which allows the release that follows.
    g_source_attach(timer, m_context);
    g_source_unref(timer);
}

// Answers up to `burst` waiting calls, oldest first, and sets a new timer if some remain. With a
// burst of 2 and five calls waiting, the timers answer 2, 2 and 1, with a pause before each. The
// queue and the flag need no lock, as only the serving thread touches them.
void FakeAccessible::answer_burst() {
    for (std::size_t i = 0; i < m_pace.burst && !m_waiting.empty(); ++i) {
        m_waiting.front()();
        m_waiting.pop_front();
    }
    // Cleared even when the queue is empty, so the next call to arrive starts a timer again.
    m_burst_due = false;
    if (!m_waiting.empty()) schedule_burst();
}

// The flag is set together with the timer, which keeps reply from starting a second one before
// this one fires.
void FakeAccessible::schedule_burst() {
    m_burst_due = true;
    GSource* timer = g_timeout_source_new(static_cast<guint>(m_pace.pause_ms));
    g_source_set_callback(
        timer,
        [](gpointer self) -> gboolean {
            static_cast<FakeAccessible*>(self)->answer_burst();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(timer, m_context);
    g_source_unref(timer);
}

} // namespace atspi_test
