/*
 * Wraps the accessibility calls used to address objects, list their children and find the process
 * behind a bus name. Most come as a start and a finish half, so a caller can send several calls
 * before awaiting the first reply. Failures come back as an absent value.
 */
#include "atspi/proxies.h"

#include <vector>

namespace atspi {

std::optional<ObjectRef> accessible_proxy(const std::string& bus_name, const std::string& object_path) {
    // The validity checks return a positive number for valid, zero for invalid and a negative
    // number on error, so only a positive result passes.
    if (sd_bus_service_name_is_valid(bus_name.c_str()) <= 0 || sd_bus_object_path_is_valid(object_path.c_str()) <= 0)
        return std::nullopt;
    return ObjectRef{bus_name, object_path};
}

Pending start_app_process_id(Bus& bus, const std::string& bus_name) {
    // Returns an already failed call, so the finish half needs no special case for a bad name.
    if (sd_bus_service_name_is_valid(bus_name.c_str()) <= 0) return failed_call();
    return bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "GetConnectionUnixProcessID", "u", "s", bus_name.c_str());
}

std::optional<std::uint32_t> finish_app_process_id(Bus& bus, const Pending& pending) {
    return read_u32(bus.await(pending));
}

std::optional<std::uint32_t> atspi_app_process_id(Bus& bus, const std::string& bus_name) {
    return finish_app_process_id(bus, start_app_process_id(bus, bus_name));
}

Pending start_children(Bus& bus, const ObjectRef& object) {
    return bus.call(object.bus_name, object.object_path, accessible_interface, "GetChildren", "a(so)");
}

std::optional<std::vector<std::pair<std::string, std::string>>> finish_children(Bus& bus, const Pending& pending) {
    return read_references(bus.await(pending));
}

std::optional<std::vector<std::pair<std::string, std::string>>> children_by_index(Bus& bus, const ObjectRef& object,
                                                                                 std::size_t limit) {
    const auto count =
        read_int32_property(bus.await(bus.get_property(object.bus_name, object.object_path, accessible_interface,
                                                       "ChildCount")));
    if (!count) return std::nullopt;
    std::vector<Pending> calls;
    // Sends all the calls before awaiting any, which saves a round trip per child. With a count of
    // 5 and a limit of 3, indexes 0, 1 and 2 are asked; a zero or negative count gives an empty
    // list.
    for (std::int32_t index = 0; index < *count && calls.size() < limit; ++index)
        calls.push_back(bus.call(object.bus_name, object.object_path, accessible_interface, "GetChildAtIndex", "(so)",
                                 "i", index));
    std::vector<std::pair<std::string, std::string>> children;
    // Awaited in the order sent, so the result stays in index order whichever reply arrives first.
    for (const auto& call : calls) children.push_back(read_reference(bus.await(call)).value_or(std::pair<std::string, std::string>{}));
    return children;
}

Pending start_name(Bus& bus, const ObjectRef& object) {
    return bus.get_property(object.bus_name, object.object_path, accessible_interface, "Name");
}

std::optional<std::string> finish_text_property(Bus& bus, const Pending& pending) {
    return read_string_property(bus.await(pending));
}

} // namespace atspi
