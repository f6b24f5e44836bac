// What the microphone-use detector reports: the applications that started or stopped
// recording, and why one enumeration failed. Printed forms are the ones the log shows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "detect/installed_app.h"

namespace detect_mic {

using detect::InstalledApp;

struct MicEvent {
    enum class Kind { MicStarted, MicStopped };
    Kind kind;
    std::vector<InstalledApp> apps; // never empty

    friend bool operator==(const MicEvent&, const MicEvent&) = default;
};

struct MicDetectorError {
    enum class Kind { AudioProcessQuery, AudioProcessState, PulseMainloop, PulseContext, PulseConnect, PulseOperation };
    Kind kind;
    std::string text; // only for the variants that carry one

    static MicDetectorError operation(std::string text) { return {Kind::PulseOperation, std::move(text)}; }
    friend bool operator==(const MicDetectorError&, const MicDetectorError&) = default;
};

// A text in double quotes, with '"' and '\' escaped and control characters written as \n, \r,
// \t or \u{1b}: the texts come from other processes and must not forge log lines.
std::string quote_text(std::string_view text);

// `InstalledApp { id: "foo", name: "Foo" }`
std::string debug_text(const InstalledApp& app);
// `MicStarted([InstalledApp { id: "foo", name: "Foo" }])`
std::string debug_text(const MicEvent& event);
// `PulseMainloop`, `PulseOperation("timed out waiting for context readiness")`
std::string debug_text(const MicDetectorError& error);

} // namespace detect_mic
