// Accessible objects of the test's own, exported on the accessibility bus from a thread of
// their own, for the replies GTK never gives (odd roles and states, slow answers).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

namespace atspi_test {

struct FakeNode {
    std::uint32_t role = 39;
    bool role_as_text = false; // GetRole answers with a reply of the wrong type
    std::string name;
    std::string description;
    std::map<std::string, std::string> attributes;
    std::vector<std::uint32_t> states = {1u << 8, 0};
    std::optional<std::string> text;             // no Text interface when absent
    std::optional<std::vector<int>> extents;     // no Component interface when absent
    std::vector<std::pair<std::string, std::string>> children; // (bus name, path); "" = the fake's own name
    // What a socket embeds: counted by ChildCount and given by GetChildAtIndex, never listed by
    // GetChildren (as above; an empty path answers that index with an error).
    std::vector<std::pair<std::string, std::string>> embedded;
    int delay_ms = 0;                            // before every reply of this object
};

// A busy application: it answers its calls in order, `burst` at a time, each burst `pause_ms`
// after the previous one (and after the first call that found it idle).
struct Pace {
    std::size_t burst = 0; // 0: every call is answered as it comes
    int pause_ms = 0;
};

class FakeAccessible {
public:
    // Connects to the accessibility bus at `address` and exports `nodes` by object path.
    FakeAccessible(const std::string& address, std::map<std::string, FakeNode> nodes, Pace pace = {});
    ~FakeAccessible();
    const std::string& bus_name() const { return m_name; }
    // How often `member` was called on `path` (a property read counts under the property's name).
    int calls(const std::string& path, const std::string& member) const;

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                        const gchar* member, GVariant* args, GDBusMethodInvocation* invocation, gpointer self);
    void reply(const std::string& path, const std::string& interface, const std::string& member,
               const std::string& counted, GDBusMethodInvocation* invocation);
    void schedule_burst();
    void answer_burst();

    std::map<std::string, FakeNode> m_nodes;
    Pace m_pace;
    std::deque<std::function<void()>> m_waiting; // answers held back by the pace (its thread only)
    bool m_burst_due = false;
    std::string m_name;
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, int> m_calls;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_connection = nullptr;
    std::atomic<bool> m_ready{false};
    std::jthread m_thread;
};

// The accessibility bus address behind the session bus.
std::optional<std::string> accessibility_address();

} // namespace atspi_test
