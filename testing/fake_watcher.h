// A stand-in StatusNotifierWatcher for tests: owns org.kde.StatusNotifierWatcher on a session
// bus over a private connection, answers IsStatusNotifierHostRegistered true and records every
// RegisterStatusNotifierItem. Beside it, helpers that read a registered item the way a tray
// host does: its properties, its picture (IconPixmap, or the PNG file its IconName names), its
// com.canonical.dbusmenu layout, and a click on an item by label.
//
// Runs GDBus on a thread of its own with its own main context; the constructor returns once
// the name is owned, the destructor releases it and joins the thread. One owner per bus: tests
// give it a bus of their own (or hold a lock). All public functions may be called from any
// thread; the readers block on the bus for at most a few seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

struct SniRef {
    std::string service; // the bus name that registered (a unique name)
    std::string path;    // the item's object path
};

struct SniPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba; // rows from the top
    std::string source;             // "pixmap" or the file it came from
};

struct MenuRow {
    int id = 0;
    std::string type;     // "" for a text item, "separator"
    std::string label;
    bool enabled = true;
    bool visible = true;
    std::string shortcut; // as [["Control","Alt","n"]], empty for none
};

class FakeStatusNotifierWatcher {
public:
    // `address` empty: DBUS_SESSION_BUS_ADDRESS. Throws std::runtime_error when the bus cannot
    // be reached or the name has another owner.
    explicit FakeStatusNotifierWatcher(const std::string& address = {});
    ~FakeStatusNotifierWatcher();
    FakeStatusNotifierWatcher(const FakeStatusNotifierWatcher&) = delete;
    FakeStatusNotifierWatcher& operator=(const FakeStatusNotifierWatcher&) = delete;

    std::vector<SniRef> items() const;
    // Waits for the first registration.
    std::optional<SniRef> wait_for_item(std::chrono::milliseconds timeout) const;

    // A property of org.kde.StatusNotifierItem: strings as they are, other values in GVariant
    // text form; nothing when it cannot be read.
    std::optional<std::string> property(const SniRef& item, const std::string& name) const;
    std::optional<SniPicture> picture(const SniRef& item) const;
    // GetLayout 0 -1 []: the top level's children in order; nothing when the call fails.
    std::optional<std::vector<MenuRow>> menu(const SniRef& item) const;
    // Event "clicked" on the first enabled item with this label; false when there is none or
    // the call fails.
    bool click(const SniRef& item, const std::string& label) const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// Reads an item directly by bus name and path (no watcher needed), over a connection to
// `address` (empty: DBUS_SESSION_BUS_ADDRESS).
class SniReader {
public:
    explicit SniReader(const std::string& address = {});
    ~SniReader();
    SniReader(const SniReader&) = delete;
    SniReader& operator=(const SniReader&) = delete;
    bool connected() const { return m_connection != nullptr; }

    std::optional<std::string> property(const SniRef& item, const std::string& name) const;
    std::optional<SniPicture> picture(const SniRef& item) const;
    std::optional<std::vector<MenuRow>> menu(const SniRef& item) const;
    bool click(const SniRef& item, const std::string& label) const;

private:
    void* m_connection = nullptr; // GDBusConnection*
};

} // namespace testkit
