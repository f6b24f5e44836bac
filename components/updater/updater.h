// The program's self-updater: asks an https endpoint whether a newer signed package exists for
// this system, downloads it, verifies its minisign signature, installs it (an AppImage
// replaced beside itself, a .deb or .rpm handed to the system's package tool through pkexec)
// and starts the program again. No GTK, no GLib main loop; every call blocks its thread and
// may be made from any thread. Transfers stop early when the caller's cancel token is set.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/cancel.h"
#include "runtime/expected.h"
#include "updater/minisign.h"

namespace qupdate {

inline constexpr std::string_view target_os = "linux";
inline constexpr std::string_view transfer_cancelled = "the transfer was cancelled";
inline constexpr std::string_view download_failed_status = "Download request failed with status: {}";
inline constexpr std::string_view err_endpoint_not_https = "the update endpoint must use https";
inline constexpr std::string_view err_unsupported_processor = "this processor is not served by updates";
inline constexpr std::string_view err_package_not_https = "the update package address must use https";
inline constexpr std::string_view err_longer_than_announced = "the update package is longer than its announced length";
inline constexpr std::string_view err_too_large_without_length =
    "the update package has no announced length and is larger than a package can be";
// Far above any package of the program, far below what would strain the machine: a download
// without an announced length is held whole in memory.
inline constexpr std::uint64_t default_max_package_without_length = std::uint64_t{256} << 20;
// The environment entry through which a restarted program learns the pid it replaces.
inline constexpr std::string_view handover_pid_variable = "QUELTO_REPLACES_PID";

enum class Bundle { appimage, deb, rpm };
std::string_view bundle_name(Bundle bundle);

// How this copy of the program was installed, found once at start.
struct Installation {
    Bundle bundle = Bundle::appimage;
    std::filesystem::path path; // the AppImage file, or the executable a package owns
};

// Runs a command (argv[0] looked up in PATH) and waits: its exit status, or why it could not
// run.
using CommandRunner = std::function<qrt::Expected<int, std::string>(const std::vector<std::string>& argv)>;
CommandRunner system_runner();

// "appimage" when `appimage_env` (the APPIMAGE entry) is an absolute path to a regular file;
// else "deb" when dpkg-query -S owns `executable`, else "rpm" when rpm -qf does; else nothing
// (an unpackaged build, which is never updated).
std::optional<Installation> find_installation(const std::optional<std::string>& appimage_env,
                                              const std::filesystem::path& executable, const CommandRunner& runner);

// "x86_64" or "aarch64" for the running processor; nothing for others.
std::optional<std::string> processor_name();

struct Update {
    std::string version; // as the server wrote it, without a leading "v"
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;       // the package, https
    std::string signature; // the minisign signature file's text
};

// Progress of a download: the size of each piece and the announced length (0 when unknown);
// then once when it is complete.
struct Progress {
    std::function<void(std::size_t chunk, std::uint64_t content_length)> on_chunk;
    std::function<void()> on_finished;
};

struct UpdaterConfig {
    // With the placeholders {{target}}, {{arch}}, {{current_version}} and {{bundle_type}}.
    std::string endpoint;
    std::string public_key; // Base64, as the build setting holds it
    std::string current_version;
    Installation installation;
    std::optional<std::string> processor; // default: processor_name()
    CommandRunner runner;                 // default: system_runner()
    std::uint64_t max_package_without_length = default_max_package_without_length;
};

class Updater {
public:
    // Fails for an endpoint that is not https, an unusable key, or a processor not served.
    static qrt::Expected<Updater, std::string> build(UpdaterConfig config);

    // The endpoint with its placeholders filled.
    const std::string& request_url() const { return m_request_url; }

    // No update (nothing), an update above the running version, or an error text.
    qrt::Expected<std::optional<Update>, std::string> check(const qrt::CancelToken* cancel = nullptr) const;
    // The package bytes, verified; or an error text.
    qrt::Expected<std::string, std::string> download(const Update& update, const Progress& progress,
                                                     const qrt::CancelToken* cancel = nullptr) const;
    // Verifies `bytes` again and installs exactly them; the error text on failure.
    std::optional<std::string> install(const Update& update, std::string_view bytes) const;
    std::optional<std::string> download_and_install(const Update& update, const Progress& progress,
                                                    const qrt::CancelToken* cancel = nullptr) const;

    // What a restart starts: the AppImage file, or the packaged executable.
    const std::filesystem::path& restart_path() const { return m_config.installation.path; }
    const Installation& installation() const { return m_config.installation; }

private:
    Updater(UpdaterConfig config, PublicKey key, std::string request_url)
        : m_config(std::move(config)), m_key(key), m_request_url(std::move(request_url)) {}
    std::optional<std::string> verify(const Update& update, std::string_view bytes) const;
    std::optional<std::string> install_package(const Update& update, std::string_view bytes) const;

    UpdaterConfig m_config;
    PublicKey m_key;
    std::string m_request_url;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Starts `path` with no arguments and `env` plus the handover entry naming this process, and
// does not wait. The error text when it could not start.
std::optional<std::string> start_replacement(const std::filesystem::path& path, const Environment& env);

// In a restarted program, before it claims its single-instance name: the pid the handover entry
// names (another process than this one), the entry removed from the environment at once.
std::optional<long> take_replaced_pid();
// Waits until the process has ended (a zombie counts as ended), at most `limit`; false when it
// still runs.
bool wait_until_gone(long pid, std::chrono::milliseconds limit = std::chrono::seconds(15));

} // namespace qupdate
