/*
 * Builds the two kinds of menu entry by value; a separator keeps the default empty id, label and
 * accelerator.
 */
#include "tray_icon/item.h"

namespace tray_icon {

MenuEntry menu_separator() {
    MenuEntry e;
    e.separator = true;
    return e;
}

MenuEntry menu_item(std::string id, std::string label, bool enabled, std::string accelerator) {
    MenuEntry e;
    e.id = std::move(id);
    e.label = std::move(label);
    e.enabled = enabled;
    e.accelerator = std::move(accelerator);
    return e;
}

} // namespace tray_icon
