// Test seams of the source-output enumeration.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <pulse/proplist.h>

#include "detect_mic/mic_types.h"
#include "runtime/expected.h"

namespace detect_mic::detail {

struct EnumerationSeams {
    std::function<void()> after_ready;                   // the context is ready, nothing asked yet
    std::function<void(bool cancelled)> after_release;   // the list request was released
};

qrt::Expected<std::vector<InstalledApp>, MicDetectorError> list_mic_source_outputs(const EnumerationSeams& seams);

// The application a running stream stands for: id from "application.process.binary" (else
// "application.name"), name the other way round; nothing when either is missing or empty, or
// when the stream belongs to the process `own_pid`.
std::optional<InstalledApp> stream_app(const pa_proplist* props, std::string_view own_pid);

// The result's shape from the streams in server order: de-duplicated by id (the first stream
// names the application), ordered by name then id, own editions removed.
std::vector<InstalledApp> shape_source_outputs(std::vector<InstalledApp> apps);

} // namespace detect_mic::detail
