// Test helpers for the updater: key pairs and signatures made by minisign itself, the update
// description a server answers, and the HTTPS server on the service host (port 443 inside the
// service namespace that the test's main entered).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/http_server.h"
#include "testing/rig.h"
#include "testing/service_namespace.h"

namespace qupdate_test {

extern testkit::ServiceNamespace g_namespace;

// "https://<service host>" + path
std::string service_url(std::string_view path);

std::string base64(std::string_view bytes);

using testkit::read_file;
// Writes the file and gives it exactly `mode`.
void write_file(const std::filesystem::path& path, std::string_view text, unsigned mode);
// The permission bits of a file (0 when it is missing).
unsigned file_mode(const std::filesystem::path& path);
// The paths in a folder, sorted.
std::vector<std::filesystem::path> folder_entries(const std::filesystem::path& dir);

using testkit::TempDir;

// A minisign key pair without password.
class SigningKey {
public:
    explicit SigningKey(const std::filesystem::path& dir);
    // Base64 of the public key file, as the build setting holds it.
    const std::string& public_key() const { return m_public_key; }
    // The signature file's text; `legacy` signs the bytes themselves (-l), else their hash.
    std::string sign(std::string_view bytes, bool legacy = false,
                     const std::string& trusted_comment = "quelto test package") const;
    // The same for a file that is already on disk.
    std::string sign_file(const std::filesystem::path& file, bool legacy = false,
                          const std::string& trusted_comment = "quelto test package") const;

private:
    std::filesystem::path m_dir;
    std::string m_public_key;
};

// The update description for one package: version, notes, pub_date, url, signature (Base64).
std::string update_json(std::string_view version, std::string_view url, std::string_view signature_file);

// The HTTPS server of the service host; skips the test (returns nothing) when the namespace
// or the port is not to be had.
std::unique_ptr<testkit::HttpServer> service_server(std::string* why_not);

} // namespace qupdate_test
