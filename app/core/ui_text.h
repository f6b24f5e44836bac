// The program's own interface texts in five languages, and the choice of the interface
// language. Placeholders in braces ("{app}", "{n}", …) are filled by the callers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelto {

struct AppState;

// The stored language setting unchanged when there is one; otherwise the first language
// named by LANGUAGE (each ":" piece), LC_ALL, LC_MESSAGES or LANG, reduced by ui_lang_code.
std::string ui_language(AppState& state);
// Same, with the stored setting given: what ui_language decides once it holds the setting.
std::string ui_language_from(const std::optional<std::string>& stored);

// "vi", "ja", "ko" or "zh" when the tag's primary subtag is exactly that (case matters),
// otherwise "en".
std::string ui_lang_code(std::string_view tag);

// The key's text in the language (any tag); the empty text for a key not in the table.
// The text lives for the whole run.
std::string_view ui_text(std::string_view lang, std::string_view key);

} // namespace quelto
