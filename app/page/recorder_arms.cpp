/*
 * Bodies that do a command's work and answer null, or a failure text where one is known. The
 * window functions are called untested and must hold a callable, while an empty clipboard setter
 * becomes a failure answer.
 */
#include "page/recorder_arms.h"

#include "core/command_texts.h"
#include "core/opener.h"
#include "core/paths.h"
#include "quelto_audio/recording_strings.h"

#include <filesystem>
#include <system_error>

namespace quelto {

CommandAnswer app_recorder_close(const std::function<void()>& close_recorder_window) {
    close_recorder_window();
    return CommandAnswer::null();
}

CommandAnswer app_recorder_pop_in(const std::function<void()>& close_recorder_window,
                                  const std::function<void()>& show_main_window) {
    close_recorder_window();
    show_main_window();
    return CommandAnswer::null();
}

CommandAnswer app_recorder_pin(RecorderFlags& flags, bool pinned) {
    // Nothing moves at once: the floating-recorder loop reads the flag on its next turn and then
    // neither hides nor closes the recorder.
    flags.pinned.store(pinned);
    return CommandAnswer::null();
}

CommandAnswer app_copy_text(const SetClipboardText& set_clipboard_text, std::string_view text) {
    if (!set_clipboard_text) return CommandAnswer::failure(std::string(clipboard_not_available));
    // A value here means failure, since the setter returns its error text.
    if (auto error = set_clipboard_text(text)) return CommandAnswer::failure(std::move(*error));
    return CommandAnswer::null();
}

CommandAnswer app_open_backups() {
    auto data = app_data_dir();
    if (!data) return CommandAnswer::failure(std::string(text_no_data_folder));
    std::filesystem::path folder = *data / quelto_audio::backups_folder_name;
    std::error_code ec;
    // The recording pipeline keeps its backups there; mode 0777 less the umask.
    std::filesystem::create_directories(folder, ec);
    if (ec) return CommandAnswer::failure(ec.message());
    open_external(folder.string());
    return CommandAnswer::null();
}

} // namespace quelto
