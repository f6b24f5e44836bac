/*
 * Plays the tray side of the StatusNotifier protocol. Registrations arrive through the bus
 * service's callback, go into a list under a mutex and wake wait_for_item; the SniRef a test gets
 * from there is then passed to the reading methods. Those forward to SniReader, which makes
 * blocking D-Bus calls to the item itself and turns the GVariant replies into strings, pictures
 * and menu rows. SniReader shares no state with the list and also works alone. Failed calls
 * surface as an empty optional or false, without the error text.
 */
#include "testing/fake_watcher.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include "testing/fake_bus_service.h"

namespace testkit {
namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_interface = "com.canonical.dbusmenu";
// Applies to each D-Bus call, not to a whole operation: click makes up to four calls in a row, so
// a silent item can hold it for longer than this.
constexpr int call_timeout_ms = 10000;

constexpr const char* watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Blocks until the item answers, and returns a reply the caller must unref, or null on any error
// or timeout. A floating `args` is consumed by the call, so callers build it inline. A given
// `reply_type` makes a reply of another type fail, which lets callers unpack without checking;
// null accepts any type.
GVariant* call(GDBusConnection* connection, const SniRef& item, const std::string& path, const char* interface,
               const char* method, GVariant* args, const char* reply_type) {
    return g_dbus_connection_call_sync(connection, item.service.c_str(), path.c_str(), interface, method, args,
                                       reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                       call_timeout_ms, nullptr, nullptr);
}

// The property's value (unboxed), or null.
GVariant* get_property(GDBusConnection* connection, const SniRef& item, const std::string& name) {
    GVariant* reply = call(connection, item, item.path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", item_interface, name.c_str()), "(v)");
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    // "v" takes the value out of its box and gives a reference of its own, so it outlives the
    // reply released on the next line. The caller unrefs it.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

// Writes an array of string arrays as compact JSON-like text, so that tests can compare it with a
// literal. Two shortcuts come out as [["Control","n"],["F5"]], and an empty array as []. Key names
// are copied without escaping. The value must be of type aas, which read_row checks first.
std::string shortcut_text(GVariant* value) {
    // aas → [["Control","Alt","n"]]
    std::string out = "[";
    GVariantIter outer;
    g_variant_iter_init(&outer, value);
    GVariant* keys = nullptr;
    bool first = true;
    while ((keys = g_variant_iter_next_value(&outer))) {
        out += first ? "[" : ",[";
        first = false;
        GVariantIter inner;
        g_variant_iter_init(&inner, keys);
        const gchar* key = nullptr;
        bool first_key = true;
        // "&s" lends a pointer into `keys`, so the key is not freed here, but `keys` must stay
        // referenced until the inner loop ends.
        while (g_variant_iter_next(&inner, "&s", &key)) {
            out += first_key ? "\"" : ",\"";
            first_key = false;
            out += key;
            out += "\"";
        }
        out += "]";
        g_variant_unref(keys);
    }
    return out + "]";
}

// Unpacks one dbusmenu node of the form (id, properties, children). Unknown keys and values of an
// unexpected type are passed over, so the row keeps its MenuRow defaults: an item that sends no
// "enabled" or "visible" counts as both. The children are fetched only to be released, so submenus
// don't appear in the rows.
MenuRow read_row(GVariant* node) {
    MenuRow row;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    gint32 id = 0;
    g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
    row.id = id;
    GVariantIter iter;
    g_variant_iter_init(&iter, properties);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // g_variant_iter_next hands out a new reference to each value, hence the unref at the end of
    // every pass; the key is only borrowed.
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        std::string k = key;
        if (k == "type" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) row.type = g_variant_get_string(value, nullptr);
        if (k == "label" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) row.label = g_variant_get_string(value, nullptr);
        if (k == "enabled" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) row.enabled = g_variant_get_boolean(value);
        if (k == "visible" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) row.visible = g_variant_get_boolean(value);
        if (k == "shortcut" && g_variant_is_of_type(value, G_VARIANT_TYPE("aas"))) row.shortcut = shortcut_text(value);
        g_variant_unref(value);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
    return row;
}

std::optional<SniPicture> picture_from_pixmap(GVariant* pixmaps) {
    // a(iiay): ARGB32 in network byte order; the largest wins.
    std::optional<SniPicture> best;
    GVariantIter iter;
    g_variant_iter_init(&iter, pixmaps);
    gint32 width = 0, height = 0;
    GVariant* bytes = nullptr;
    while (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &bytes)) {
        gsize size = 0;
        const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
        // The byte count must match the stated size exactly, or the copy below could read past the
        // data: 22 by 22 needs 22 * 22 * 4 = 1936 bytes. Entries that fail are skipped, not fatal.
        // Between equal areas the first one stays.
        if (width > 0 && height > 0 && size == static_cast<gsize>(width) * height * 4 &&
            (!best || width * height > best->width * best->height)) {
            SniPicture p;
            p.width = width;
            p.height = height;
            p.source = "pixmap";
            p.rgba.resize(size);
            // Moves alpha from the front of each pixel to its end: the bytes 80 FF 00 00
            // (half-transparent red) become FF 00 00 80. Reading byte by byte keeps this
            // independent of the machine's own byte order.
            for (gsize i = 0; i < size; i += 4) {
                p.rgba[i] = data[i + 1];
                p.rgba[i + 1] = data[i + 2];
                p.rgba[i + 2] = data[i + 3];
                p.rgba[i + 3] = data[i];
            }
            best = std::move(p);
        }
        g_variant_unref(bytes);
    }
    return best;
}

std::optional<SniPicture> picture_from_file(const std::string& file) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    if (!pixbuf) return std::nullopt;
    // Brings each image to four channels; an image without alpha gets an opaque one, as FALSE asks
    // for no transparent colour. The extra g_object_ref gives both branches a reference of their
    // own, so the two unrefs at the end balance either way.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf) : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    SniPicture p;
    p.width = gdk_pixbuf_get_width(rgba);
    p.height = gdk_pixbuf_get_height(rgba);
    p.source = file;
    int stride = gdk_pixbuf_get_rowstride(rgba);
    const guint8* data = gdk_pixbuf_read_pixels(rgba);
    p.rgba.resize(static_cast<std::size_t>(p.width) * p.height * 4);
    // Copies row by row because a pixbuf row may be padded: `stride` can be larger than width * 4,
    // while SniPicture has its rows packed without gaps.
    for (int y = 0; y < p.height; ++y)
        std::memcpy(p.rgba.data() + static_cast<std::size_t>(y) * p.width * 4, data + static_cast<std::ptrdiff_t>(y) * stride,
                    static_cast<std::size_t>(p.width) * 4);
    g_object_unref(rgba);
    g_object_unref(pixbuf);
    return p;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// SniReader

SniReader::SniReader(const std::string& address) {
    std::string why;
    m_connection = connect_bus(address, why);
}

SniReader::~SniReader() {
    if (!m_connection) return;
    auto* connection = static_cast<GDBusConnection*>(m_connection);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
}

std::optional<std::string> SniReader::property(const SniRef& item, const std::string& name) const {
    if (!m_connection) return std::nullopt;
    GVariant* value = get_property(static_cast<GDBusConnection*>(m_connection), item, name);
    if (!value) return std::nullopt;
    std::string text;
    // Object paths are taken as they are, along with strings, because menu() and click() use the
    // "Menu" property as a call's path, and g_variant_print would put quotes around it. Other
    // types are printed without type annotations, so a boolean reads as true.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
        text = g_variant_get_string(value, nullptr);
    } else {
        gchar* printed = g_variant_print(value, FALSE);
        text = printed;
        g_free(printed);
    }
    g_variant_unref(value);
    return text;
}

// Tries the sources in a fixed order: the pixmaps in the property, then a file. An IconPixmap that
// is present but holds no usable entry also falls through to the file.
std::optional<SniPicture> SniReader::picture(const SniRef& item) const {
    if (!m_connection) return std::nullopt;
    auto* connection = static_cast<GDBusConnection*>(m_connection);
    if (GVariant* pixmaps = get_property(connection, item, "IconPixmap")) {
        auto p = picture_from_pixmap(pixmaps);
        g_variant_unref(pixmaps);
        if (p) return p;
    }
    auto name = property(item, "IconName");
    if (!name || name->empty()) return std::nullopt;
    // An absolute IconName is opened as it stands. Otherwise the file is looked for directly in
    // IconThemePath: "/tmp/icons" and "app" give /tmp/icons/app.png. Theme subfolders and the
    // system's icon themes are not searched.
    if ((*name)[0] == '/') return picture_from_file(*name);
    auto theme_path = property(item, "IconThemePath");
    if (!theme_path || theme_path->empty()) return std::nullopt;
    return picture_from_file(*theme_path + "/" + *name + ".png");
}

// Asks for the whole tree below the root, then keeps only its direct children. A menu without
// items gives an empty vector, which differs from the empty optional of a failed call.
std::optional<std::vector<MenuRow>> SniReader::menu(const SniRef& item) const {
    if (!m_connection) return std::nullopt;
    auto path = property(item, "Menu");
    if (!path) return std::nullopt;
    const gchar* none[] = {nullptr};
    GVariant* reply = call(static_cast<GDBusConnection*>(m_connection), item, *path, menu_interface, "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, none), "(u(ia{sv}av))");
    if (!reply) return std::nullopt;
    // The reply is (revision, root) and the root is (id, properties, children), hence the indexes
    // 1 and 2. Each step returns a new reference, released in reverse order below.
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    std::vector<MenuRow> rows;
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* boxed = nullptr;
    while ((boxed = g_variant_iter_next_value(&iter))) {
        // Children travel as "av", so each one sits in a variant box that must be opened before
        // read_row can unpack the tuple.
        GVariant* node = g_variant_get_variant(boxed);
        rows.push_back(read_row(node));
        g_variant_unref(node);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return rows;
}

// Reads the menu afresh, so the id it sends belongs to the current layout. With two rows of the
// same label the first enabled one is clicked; visibility plays no part. True means that the item
// answered the call, not that its action has finished.
bool SniReader::click(const SniRef& item, const std::string& label) const {
    auto rows = menu(item);
    auto path = property(item, "Menu");
    if (!rows || !path) return false;
    for (const auto& row : *rows) {
        if (row.label != label || !row.enabled || row.type == "separator") continue;
        GVariant* reply = call(static_cast<GDBusConnection*>(m_connection), item, *path, menu_interface, "Event",
                               g_variant_new("(isvu)", row.id, "clicked", g_variant_new_string(""), 0u), nullptr);
        if (!reply) return false;
        g_variant_unref(reply);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// FakeStatusNotifierWatcher

struct FakeStatusNotifierWatcher::Impl {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::vector<SniRef> items;
    // Declared after the mutex, the condition variable and the list, so it is destroyed before
    // them; its callbacks use all three.
    std::unique_ptr<FakeBusService> service;
    std::unique_ptr<SniReader> reader;

    void on_call(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation);
    GVariant* on_get(const gchar* property);
};

// Records item registrations and announces them. A host registration changes nothing and just gets
// its empty reply, as callers wait for one.
void FakeStatusNotifierWatcher::Impl::on_call(const gchar* method, GVariant* parameters,
                                              GDBusMethodInvocation* invocation) {
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* arg = nullptr;
        g_variant_get(parameters, "(&s)", &arg);
        SniRef ref;
        // The argument is the item's object path (on the caller's name) or a bus name.
        if (arg[0] == '/') {
            // A path alone doesn't say who owns it, so the sender's unique name is added.
            // "/org/app/Item" sent by ":1.42" becomes that pair, and is announced as
            // ":1.42/org/app/Item".
            ref.service = g_dbus_method_invocation_get_sender(invocation);
            ref.path = arg;
        } else {
            ref.service = arg;
            ref.path = "/StatusNotifierItem";
        }
        {
            // Held only for the append, so neither the waiters nor the signal below run into a
            // locked mutex. An item that registers twice is listed twice.
            std::lock_guard lock(mutex);
            items.push_back(ref);
        }
        cv.notify_all();
        g_dbus_connection_emit_signal(g_dbus_method_invocation_get_connection(invocation), nullptr, watcher_path,
                                      watcher_name, "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", (ref.service + ref.path).c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* FakeStatusNotifierWatcher::Impl::on_get(const gchar* property) {
    if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (std::strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder builder;
    // Reached for the remaining property in the XML, the list of items. The definite type "as"
    // lets the builder finish with no items added, giving an empty array.
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    std::lock_guard lock(mutex);
    for (const auto& item : items) g_variant_builder_add(&builder, "s", (item.service + item.path).c_str());
    return g_variant_builder_end(&builder);
}

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher(const std::string& address) : m_impl(std::make_unique<Impl>()) {
    Impl* impl = m_impl.get();
    // The callbacks can run as soon as the service exists, before `reader` is set, so they must
    // not use it. Impl lives on the heap, which keeps the captured pointer valid.
    m_impl->service = std::make_unique<FakeBusService>(
        "StatusNotifierWatcher", watcher_name, watcher_path, watcher_xml,
        [impl](const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
            impl->on_call(method, parameters, invocation);
        },
        FakeBusService::Options{address, [impl](const gchar* property) { return impl->on_get(property); }});
    m_impl->reader = std::make_unique<SniReader>(address);
}

FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() = default;

std::vector<SniRef> FakeStatusNotifierWatcher::items() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->items;
}

// Returns at once if an item is already there. Entries are only appended, so later calls keep
// returning the same first item.
std::optional<SniRef> FakeStatusNotifierWatcher::wait_for_item(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_impl->mutex);
    if (!m_impl->cv.wait_for(lock, timeout, [&] { return !m_impl->items.empty(); })) return std::nullopt;
    return m_impl->items.front();
}

std::optional<std::string> FakeStatusNotifierWatcher::property(const SniRef& item, const std::string& name) const {
    return m_impl->reader->property(item, name);
}
std::optional<SniPicture> FakeStatusNotifierWatcher::picture(const SniRef& item) const {
    return m_impl->reader->picture(item);
}
std::optional<std::vector<MenuRow>> FakeStatusNotifierWatcher::menu(const SniRef& item) const {
    return m_impl->reader->menu(item);
}
bool FakeStatusNotifierWatcher::click(const SniRef& item, const std::string& label) const {
    return m_impl->reader->click(item, label);
}

} // namespace testkit
