// Accessible objects as the inspection addresses them, and the process behind an
// application's bus name. Worker thread only (through its Bus).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "atspi/bus.h"

namespace atspi {

inline constexpr const char* accessible_interface = "org.a11y.atspi.Accessible";
inline constexpr const char* registry_name = "org.a11y.atspi.Registry";
inline constexpr const char* registry_root_path = "/org/a11y/atspi/accessible/root";

// An accessible object: the bus name of its application and its object path.
struct ObjectRef {
    std::string bus_name;
    std::string object_path;
};

// A proxy for the object's Accessible interface: nothing when the bus name or the path is not
// valid (no call is made; replies come through the Bus).
std::optional<ObjectRef> accessible_proxy(const std::string& bus_name, const std::string& object_path);

// The process id of the connection that owns `bus_name`, asked of the bus daemon; nothing on
// any failure, and without a call for a name that is not valid.
Pending start_app_process_id(Bus& bus, const std::string& bus_name);
std::optional<std::uint32_t> finish_app_process_id(Bus& bus, const Pending& pending);
std::optional<std::uint32_t> atspi_app_process_id(Bus& bus, const std::string& bus_name);

// The children references of an object ("GetChildren"), and their parsing.
Pending start_children(Bus& bus, const ObjectRef& object);
std::optional<std::vector<std::pair<std::string, std::string>>> finish_children(Bus& bus, const Pending& pending);

// The children a socket embeds from another process (a web view's page): toolkits list them
// through "ChildCount" and "GetChildAtIndex" only, never in "GetChildren". In index order, at
// most `limit`; a child that cannot be read is an empty reference (its index stays used).
// Nothing when the count is unreadable.
std::optional<std::vector<std::pair<std::string, std::string>>> children_by_index(Bus& bus, const ObjectRef& object,
                                                                                 std::size_t limit);

// The "Name" property: nothing when unreadable.
Pending start_name(Bus& bus, const ObjectRef& object);
std::optional<std::string> finish_text_property(Bus& bus, const Pending& pending);

} // namespace atspi
