// Real browsers for tests: Debian's Chromium and Firefox ESR on a fresh profile each, trusting
// the service namespace's test CA, granting the microphone without asking, with the network
// services they would otherwise start switched off.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "testing/rig.h"

namespace testkit {

enum class BrowserKind { chromium, firefox };

struct BrowserFacts {
    const char* name;          // for messages: "Chromium", "Firefox ESR"
    const char* binary;        // installed program
    const char* record_stream; // the name its microphone stream has on the sound server
    const char* app_name;      // its application's name on the accessibility bus
};
const BrowserFacts& browser_facts(BrowserKind kind);

// Why the browser cannot run here, or nothing.
std::optional<std::string> missing_browser(BrowserKind kind);

// Makes both browsers trust `ca_pem` (PEM): Chromium's managed policy folder and Firefox's
// distribution policies are bind-mounted over the installed ones. Needs a private mount
// namespace (enter_service_namespace); empty on success, else why it failed.
std::string trust_ca_in_browsers(const std::filesystem::path& ca_pem);

// A browser showing `url` in a new window on a profile made for it under `folder`; killed
// (with everything it started) when the object dies.
class Browser {
public:
    static std::unique_ptr<Browser> open(BrowserKind kind, const std::string& url, const std::filesystem::path& folder,
                                         const EnvChanges& env = {});
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    pid_t pid() const { return m_child->pid(); }
    BrowserKind kind() const { return m_kind; }
    Child& child() { return *m_child; }
    // Closes the active tab with the keyboard (Ctrl+W) in the browser's window.
    bool close_tab();

private:
    Browser(BrowserKind kind, std::unique_ptr<Child> child) : m_kind(kind), m_child(std::move(child)) {}
    BrowserKind m_kind;
    std::unique_ptr<Child> m_child;
};

// Whether a record stream named `name` is on the rig's sound server (pactl list source-outputs).
bool has_record_stream(const std::string& name, const EnvChanges& env = {});

} // namespace testkit
