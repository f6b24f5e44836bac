/*
 * Builds the one-line text forms of applications, events and errors. The form of an event joins
 * those of its applications, and ids, names and error texts pass through quote_text, so that their
 * content cannot end the quotes or start a new line.
 */
#include "detect_mic/mic_types.h"

#include <cstdio>

namespace detect_mic {

std::string quote_text(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Where char is signed, a byte from 0x80 up is negative and would count as a control
        // character below. Unsigned, the two bytes of "é" (0xc3 0xa9) pass through unchanged.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20 || byte == 0x7f) {
                char escape[12];
                std::snprintf(escape, sizeof escape, "\\u{%x}", byte);
                out += escape;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string debug_text(const InstalledApp& app) {
    return "InstalledApp { id: " + quote_text(app.id) + ", name: " + quote_text(app.name) + " }";
}

std::string debug_text(const MicEvent& event) {
    std::string out = event.kind == MicEvent::Kind::MicStarted ? "MicStarted([" : "MicStopped([";
    for (std::size_t i = 0; i < event.apps.size(); ++i) {
        if (i) out += ", ";
        out += debug_text(event.apps[i]);
    }
    return out + "])";
}

std::string debug_text(const MicDetectorError& error) {
    using Kind = MicDetectorError::Kind;
    switch (error.kind) {
    case Kind::AudioProcessQuery: return "AudioProcessQuery(" + quote_text(error.text) + ")";
    case Kind::AudioProcessState: return "AudioProcessState(" + quote_text(error.text) + ")";
    case Kind::PulseMainloop: return "PulseMainloop";
    case Kind::PulseContext: return "PulseContext";
    case Kind::PulseConnect: return "PulseConnect";
    case Kind::PulseOperation: return "PulseOperation(" + quote_text(error.text) + ")";
    }
    return "?";
}

} // namespace detect_mic
