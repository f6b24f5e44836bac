// The six process-wide answer callback slots of the card windows. Any thread may install a
// callback; the card windows fire them on the GTK main thread. A callback runs outside its
// slot's lock, so it may install callbacks again; it must not call into the card windows
// synchronously: it only takes the card's context and posts the answer elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qcard {

using CardCallback = std::function<void(const std::string& id)>;
using OptionCallback = std::function<void(const std::string& id, std::uint32_t index)>;

// Installing replaces (and releases) the callback that was there.
void set_on_action(CardCallback callback);
void set_on_pressed(CardCallback callback);
void set_on_closed(CardCallback callback);
void set_on_timed_out(CardCallback callback);
void set_on_footer(CardCallback callback);
void set_on_option(OptionCallback callback);

// Firing calls the installed callback, or drops the answer when the slot is empty.
void fire_on_action(const std::string& id);
void fire_on_pressed(const std::string& id);
void fire_on_closed(const std::string& id);
void fire_on_timed_out(const std::string& id);
void fire_on_footer(const std::string& id);
void fire_on_option(const std::string& id, std::uint32_t index);

} // namespace qcard
