// The tray item as the program sees it, whatever draws it: a plain menu model, an RGBA
// picture, and the item's four settings (visibility, menu, picture, label). Knows nothing of
// the application.
//
// Threads: models and pictures are plain values, built on any thread. An Item belongs to the
// GTK main thread: it is created, changed and destroyed there only, and its click callback
// runs there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/expected.h"

namespace tray_icon {

// A text item or a separator (a separator has no id, label or accelerator).
struct MenuEntry {
    bool separator = false;
    std::string id;          // delivered back unchanged with the click
    std::string label;       // already localised; shown as it stands (no mnemonics)
    bool enabled = true;
    std::string accelerator; // "Ctrl+Alt+N", "CmdOrCtrl+,"; empty for none

    bool operator==(const MenuEntry&) const = default;
};
using Menu = std::vector<MenuEntry>;

MenuEntry menu_separator();
MenuEntry menu_item(std::string id, std::string label, bool enabled = true, std::string accelerator = {});

// 8-bit RGBA, rows from the top, no padding.
struct RgbaImage {
    std::vector<std::uint8_t> pixels;
    int width = 0;
    int height = 0;

    bool operator==(const RgbaImage&) const = default;
};

using ClickHandler = std::function<void(std::string_view id)>;

struct ItemSpec {
    std::string id;      // the item's Id on the bus
    std::string tooltip; // where the host shows no tooltip, the item's title
    Menu menu;
    RgbaImage picture;
    ClickHandler on_click;
};

// Main thread only. Each setting is a complete value; the item keeps what was set last.
class Item {
public:
    virtual ~Item() = default;
    virtual void set_visible(bool visible) = 0;
    // Fails (and keeps the menu shown) when the model cannot be built, e.g. an accelerator
    // that does not parse.
    virtual qrt::Expected<bool, std::string> set_menu(const Menu& menu) = 0;
    virtual void set_picture(const RgbaImage& picture) = 0;
    // The text the desktop shows beside the picture; empty for none.
    virtual void set_label(const std::string& label) = 0;
};

// Makes an item on the main thread, or gives the failure text.
using ItemFactory = std::function<qrt::Expected<std::unique_ptr<Item>, std::string>(ItemSpec spec)>;

} // namespace tray_icon
