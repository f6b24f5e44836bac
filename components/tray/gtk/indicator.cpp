/*
 * Shows a tray item through libayatana-appindicator: the caller's menu model becomes a GTK menu,
 * its RGBA picture a PNG file, and a click goes back as the entry's id. create_indicator makes the
 * private folder, then the object that owns it, then runs start, which must succeed before a
 * setter is called because the setters rely on the indicator it makes. The menu, picture and label
 * setters keep the last applied value and return early when nothing changed. The item and its menu
 * entries share one ClickTarget, so a late click finds a cleared flag, not a destroyed object.
 */
#include "tray_icon/gtk/indicator.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "desktop/global_shortcuts.h"
#include "fsutil/fsutil.h"
#include "runtime/callback.h"
#include "tray_icon/picture.h"

namespace tray_icon {

namespace {

constexpr std::string_view folder_prefix = "quelto-tray-";

// What a click needs; the menu items may outlive the item (the bus side holds them a moment).
struct ClickTarget {
    ClickHandler on_click;
    bool alive = true;
};

// One per clickable entry, owned by its signal connection. The id is a copy, so it does not depend
// on the model the menu was built from.
struct Activation {
    std::shared_ptr<ClickTarget> target;
    std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
    auto* activation = static_cast<Activation*>(data);
    if (!activation->target->alive || !activation->target->on_click) return;
    qrt::guarded("tray menu click", [activation] { activation->target->on_click(activation->id); });
}

// Translates the shortcut parser's bits to GDK's, where Alt is MOD1: ctrl with alt becomes
// GDK_CONTROL_MASK | GDK_MOD1_MASK.
GdkModifierType gdk_modifiers(std::uint8_t modifiers) {
    int mask = 0;
    if (modifiers & desktop::mod_ctrl) mask |= GDK_CONTROL_MASK;
    if (modifiers & desktop::mod_alt) mask |= GDK_MOD1_MASK;
    if (modifiers & desktop::mod_shift) mask |= GDK_SHIFT_MASK;
    if (modifiers & desktop::mod_super) mask |= GDK_SUPER_MASK;
    return static_cast<GdkModifierType>(mask);
}

// Two models whose entries differ at most in label and enabled state.
bool same_shape(const Menu& a, const Menu& b) {
    // Sizes must match before the loop indexes both. Ids and accelerators count as shape because
    // the in-place update leaves each item's signal data and shortcut as they were built.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].separator != b[i].separator || a[i].id != b[i].id || a[i].accelerator != b[i].accelerator)
            return false;
    return true;
}

// Once set_menu has succeeded, m_menu, m_items and m_model describe the same menu, entry for
// entry; the in-place update depends on that.
class Indicator final : public Item {
public:
    Indicator(std::string tooltip, ClickHandler on_click, std::filesystem::path folder)
        : m_tooltip(std::move(tooltip)), m_target(std::make_shared<ClickTarget>(ClickTarget{std::move(on_click)})),
          m_folder(std::move(folder)) {}

    ~Indicator() override {
        // Comes first, so that an activation from a menu item still held elsewhere is dropped. The
        // steps below also suit an item whose start failed early, with no indicator or menu yet.
        m_target->alive = false;
        if (m_indicator) g_object_unref(m_indicator);
        drop_menu();
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
    }

    qrt::Expected<bool, std::string> start(const std::string& id, const Menu& menu, const RgbaImage& picture) {
        auto file = write_picture(picture);
        if (!file) return qrt::unexpected(file.error());
        m_indicator = app_indicator_new(id.c_str(), file->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (!m_indicator) return qrt::unexpected(std::string("the tray indicator could not be made"));
        m_picture = picture;
        app_indicator_set_title(m_indicator, m_tooltip.c_str());
        auto built = set_menu(menu);
        if (!built) return built;
        // Comes last, so a menu that cannot be built returns before the item is shown.
        app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
        return true;
    }

    void set_visible(bool visible) override {
        app_indicator_set_status(m_indicator, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    }

    qrt::Expected<bool, std::string> set_menu(const Menu& menu) override {
        // m_model starts empty, so without the m_menu test an empty first menu would look
        // unchanged and never reach the indicator.
        if (m_menu && menu == m_model) return true;
        // Only labels or enabled states changed: change them in place, so a menu the user has
        // open stays open (a new layout closes it on some hosts).
        if (m_menu && same_shape(menu, m_model)) {
            for (std::size_t i = 0; i < menu.size(); ++i) {
                if (menu[i].separator) continue;
                auto* item = m_items[i];
                if (menu[i].label != m_model[i].label) gtk_menu_item_set_label(GTK_MENU_ITEM(item), menu[i].label.c_str());
                if (menu[i].enabled != m_model[i].enabled) gtk_widget_set_sensitive(item, menu[i].enabled);
            }
            m_model = menu;
            return true;
        }
        GtkWidget* gtk_menu = gtk_menu_new();
        // Turns the floating reference into our own, which drop_menu gives back.
        g_object_ref_sink(gtk_menu);
        GtkAccelGroup* accels = gtk_accel_group_new();
        gtk_menu_set_accel_group(GTK_MENU(gtk_menu), accels);
        std::vector<GtkWidget*> items;
        for (const auto& entry : menu) {
            GtkWidget* item = nullptr;
            if (entry.separator) {
                item = gtk_separator_menu_item_new();
            } else {
                item = gtk_menu_item_new_with_label(entry.label.c_str());
                gtk_widget_set_sensitive(item, entry.enabled);
                if (!entry.accelerator.empty()) {
                    auto accelerator = desktop::parse_accelerator(entry.accelerator);
                    // The new menu is not yet with the indicator, so a bad accelerator leaves the
                    // shown menu and the stored model as they were.
                    if (!accelerator) {
                        gtk_widget_destroy(item);
                        gtk_widget_destroy(gtk_menu);
                        g_object_unref(gtk_menu);
                        g_object_unref(accels);
                        return qrt::unexpected(accelerator.error());
                    }
                    gtk_widget_add_accelerator(item, "activate", accels, accelerator->keysym,
                                               gdk_modifiers(accelerator->modifiers), GTK_ACCEL_VISIBLE);
                }
                // GLib runs the deleter when the connection's closure is finalized, so the
                // Activation lasts as long as the entry can fire.
                g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new Activation{m_target, entry.id},
                                      [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
                                      GConnectFlags(0));
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), item);
            items.push_back(item);
        }
        gtk_widget_show_all(gtk_menu);
        // The indicator moves to the new menu before the old one is destroyed. drop_menu must also
        // run before the members are assigned, or it would destroy the menu just built.
        app_indicator_set_menu(m_indicator, GTK_MENU(gtk_menu));
        drop_menu();
        m_menu = gtk_menu;
        m_accels = accels;
        m_items = std::move(items);
        m_model = menu;
        return true;
    }

    void set_picture(const RgbaImage& picture) override {
        if (picture == m_picture) return;
        auto file = write_picture(picture);
        if (!file) return; // the previous picture stays
        app_indicator_set_icon_full(m_indicator, file->c_str(), m_tooltip.c_str());
        // Remembered only after success, so passing the same picture again after a failed write
        // makes a new attempt.
        m_picture = picture;
    }

    void set_label(const std::string& label) override {
        if (label == m_label) return;
        app_indicator_set_label(m_indicator, label.c_str(), "");
        m_label = label;
    }

private:
    // The accelerator labels let go of the group while the menu is destroyed: the group goes last.
    void drop_menu() {
        if (m_menu) {
            gtk_widget_destroy(m_menu);
            g_object_unref(m_menu);
            m_menu = nullptr;
        }
        if (m_accels) {
            g_object_unref(m_accels);
            m_accels = nullptr;
        }
    }

    // Writes the picture under a new name and removes the one before it.
    qrt::Expected<std::string, std::string> write_picture(const RgbaImage& picture) {
        auto png = encode_png(picture);
        if (!png) return qrt::unexpected(png.error());
        // The picture given to start becomes picture-1.png and the next one picture-2.png; a
        // failed write still uses up its number.
        auto path = m_folder / ("picture-" + std::to_string(++m_picture_number) + ".png");
        if (auto ec = fsutil::write_file_atomically(path, *png, 0600))
            return qrt::unexpected(fsutil::failure_text("could not write", path, ec));
        // Reached only once the new file is written, so a failure above keeps the file the
        // indicator is showing.
        if (!m_picture_file.empty()) {
            std::error_code ec;
            std::filesystem::remove(m_picture_file, ec);
        }
        m_picture_file = path;
        return path.string();
    }

    std::string m_tooltip;
    std::shared_ptr<ClickTarget> m_target;
    std::filesystem::path m_folder;
    std::filesystem::path m_picture_file;
    unsigned m_picture_number = 0;
    AppIndicator* m_indicator = nullptr;
    GtkWidget* m_menu = nullptr; // our reference
    GtkAccelGroup* m_accels = nullptr; // the menu's accelerators, our reference
    std::vector<GtkWidget*> m_items; // children of m_menu, one per entry of m_model
    Menu m_model;
    RgbaImage m_picture;
    std::string m_label;
};

} // namespace

qrt::Expected<std::unique_ptr<Item>, std::string> create_indicator(ItemSpec spec) {
    std::string pattern = std::string(g_get_user_runtime_dir()) + "/" + std::string(folder_prefix) + "XXXXXX";
    // On success g_mkdtemp_full has replaced the X characters in place, so pattern then holds the
    // real folder path.
    if (!g_mkdtemp_full(pattern.data(), 0700))
        return qrt::unexpected("could not make the tray picture folder " + pattern + ": " + g_strerror(errno));
    // From here the object owns the folder: if start fails, leaving this function destroys the
    // object, and its destructor removes the folder.
    auto indicator = std::make_unique<Indicator>(spec.tooltip, std::move(spec.on_click), pattern);
    auto started = indicator->start(spec.id, spec.menu, spec.picture);
    if (!started) return qrt::unexpected(started.error());
    return std::unique_ptr<Item>(std::move(indicator));
}

} // namespace tray_icon
