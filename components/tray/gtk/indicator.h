// The tray item on Linux desktops: an application indicator (StatusNotifierItem with its
// com.canonical.dbusmenu menu on the session bus, through libayatana-appindicator3).
//
// Mapping: ItemSpec's id is the item's Id, the tooltip its Title (the indicator exports no
// ToolTip), the label its XAyatanaLabel, hidden is Status "Passive" and shown "Active". The
// indicator takes pictures only as files: each new picture is written as a PNG with a new name
// (hosts cache pictures by name) into a private folder (mode 0700) under XDG_RUNTIME_DIR, which
// goes with the item. Accelerators appear as the menu items' "shortcut".
//
// Threads: main thread only (create, every setting, destruction); clicks arrive there.
// Without a StatusNotifierWatcher on the bus the item waits and registers once one appears.
#pragma once

#include "tray_icon/item.h"

namespace tray_icon {

qrt::Expected<std::unique_ptr<Item>, std::string> create_indicator(ItemSpec spec);

} // namespace tray_icon
