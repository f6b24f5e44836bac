#include "atspi/proxies.h"

#include <vector>

namespace atspi {

std::optional<ObjectRef> accessible_proxy(const std::string& bus_name, const std::string& object_path) {
    if (!g_dbus_is_name(bus_name.c_str()) || !g_variant_is_object_path(object_path.c_str())) return std::nullopt;
    return ObjectRef{bus_name, object_path};
}

Pending start_app_process_id(Bus& bus, const std::string& bus_name) {
    const bool valid = g_dbus_is_unique_name(bus_name.c_str()) || g_dbus_is_name(bus_name.c_str());
    if (!valid) {
        auto none = std::make_shared<PendingCall>();
        none->done = true;
        return none;
    }
    return bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()), "(u)");
}

std::optional<std::uint32_t> finish_app_process_id(Bus& bus, const Pending& pending) {
    auto reply = bus.await(pending);
    if (!reply) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply.get(), "(u)", &pid);
    return pid;
}

std::optional<std::uint32_t> atspi_app_process_id(Bus& bus, const std::string& bus_name) {
    return finish_app_process_id(bus, start_app_process_id(bus, bus_name));
}

Pending start_children(Bus& bus, const ObjectRef& object) {
    return bus.call(object.bus_name, object.object_path, accessible_interface, "GetChildren", nullptr, "(a(so))");
}

std::optional<std::vector<std::pair<std::string, std::string>>> finish_children(Bus& bus, const Pending& pending) {
    auto reply = bus.await(pending);
    if (!reply) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> children;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(a(so))", &iter);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_loop(iter, "(&s&o)", &name, &path)) children.emplace_back(name, path);
    g_variant_iter_free(iter);
    return children;
}

std::optional<std::vector<std::pair<std::string, std::string>>> children_by_index(Bus& bus, const ObjectRef& object,
                                                                                 std::size_t limit) {
    auto count_reply = bus.await(bus.get_property(object.bus_name, object.object_path, accessible_interface, "ChildCount"));
    if (!count_reply) return std::nullopt;
    GVariant* inner = nullptr;
    g_variant_get(count_reply.get(), "(v)", &inner);
    const bool is_count = g_variant_is_of_type(inner, G_VARIANT_TYPE_INT32);
    const gint32 count = is_count ? g_variant_get_int32(inner) : 0;
    g_variant_unref(inner);
    if (!is_count) return std::nullopt;
    std::vector<Pending> calls;
    for (gint32 index = 0; index < count && calls.size() < limit; ++index)
        calls.push_back(bus.call(object.bus_name, object.object_path, accessible_interface, "GetChildAtIndex",
                                 g_variant_new("(i)", index), "((so))"));
    std::vector<std::pair<std::string, std::string>> children;
    for (const auto& call : calls) {
        auto reply = bus.await(call);
        const gchar* name = "";
        const gchar* path = "";
        if (reply) g_variant_get(reply.get(), "((&s&o))", &name, &path);
        children.emplace_back(name, path);
    }
    return children;
}

Pending start_name(Bus& bus, const ObjectRef& object) {
    return bus.get_property(object.bus_name, object.object_path, accessible_interface, "Name");
}

std::optional<std::string> finish_text_property(Bus& bus, const Pending& pending) {
    auto reply = bus.await(pending);
    if (!reply) return std::nullopt;
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    std::optional<std::string> text;
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)) text = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    return text;
}

} // namespace atspi
