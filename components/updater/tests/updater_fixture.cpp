/*
 * Gives updater tests freshly made signing keys, signatures, an update description and an HTTPS
 * server to answer with. SigningKey runs the minisign program inside its folder; the signature
 * text it returns goes to update_json, which Base64-encodes it. service_server starts only while
 * g_namespace holds no error, so the namespace has to be entered first. A minisign failure throws,
 * whereas a missing server gives null and a reason.
 */
#include "updater_testkit/updater_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "testing/rig.h"

namespace qupdate_test {

namespace fs = std::filesystem;

testkit::ServiceNamespace g_namespace{"not set up", {}, {}, {}, {}};

std::string service_url(std::string_view path) { return "https://" + std::string(SERVICE_HOST) + std::string(path); }

// Packs three bytes into 24 bits and emits four 6-bit digits: "Man" gives "TWFu", "Ma" gives
// "TWE=" and "M" gives "TQ==". The casts to unsigned char keep bytes above 127 from being
// sign-extended into the other digits.
std::string base64(std::string_view bytes) {
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap round for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
    }
    return out;
}

unsigned file_mode(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::vector<fs::path> folder_entries(const fs::path& dir) {
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e.path());
    // directory_iterator gives no fixed order, so sorting makes comparisons repeatable.
    std::sort(entries.begin(), entries.end());
    return entries;
}

void write_file(const fs::path& path, std::string_view text, unsigned mode) {
    testkit::write_file(path, std::string(text));
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

SigningKey::SigningKey(const fs::path& dir) : m_dir(dir) {
    fs::create_directories(dir);
    // -W makes a key without a password, so signing never prompts; -f replaces a key pair already
    // in the folder.
    auto made = testkit::run({"minisign", "-G", "-W", "-f", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string()});
    if (made.status != 0) throw std::runtime_error("minisign -G failed: " + made.out + made.err);
    m_public_key = base64(testkit::read_file(dir / "key.pub"));
}

std::string SigningKey::sign(std::string_view bytes, bool legacy, const std::string& trusted_comment) const {
    fs::path file = m_dir / "package";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    return sign_file(file, legacy, trusted_comment);
}

std::string SigningKey::sign_file(const fs::path& file, bool legacy, const std::string& trusted_comment) const {
    // Each call reuses this path, so calls on one key must not overlap.
    fs::path signature = m_dir / "package.minisig";
    std::vector<std::string> argv = {"minisign", "-S", "-s", (m_dir / "key.sec").string(), "-m", file.string(),
                                     "-x", signature.string(), "-t", trusted_comment};
    if (legacy) argv.push_back("-l");
    auto signed_ = testkit::run(argv);
    if (signed_.status != 0) throw std::runtime_error("minisign -S failed: " + signed_.out + signed_.err);
    return testkit::read_file(signature);
}

std::string update_json(std::string_view version, std::string_view url, std::string_view signature_file) {
    nlohmann::json j = {{"version", version},
                        {"notes", "Fixes"},
                        {"pub_date", "2026-12-01T10:00:00Z"},
                        {"url", url},
                        {"signature", base64(signature_file)}};
    return j.dump();
}

std::unique_ptr<testkit::HttpServer> service_server(std::string* why_not) {
    // why_not is written on both failure paths and must not be null.
    if (!g_namespace.error.empty()) {
        *why_not = "no private namespace: " + g_namespace.error;
        return nullptr;
    }
    auto o = testkit::service_https_options(g_namespace);
    try {
        return std::make_unique<testkit::HttpServer>(o);
    } catch (const std::exception& e) {
        *why_not = std::string("no server on 443: ") + e.what();
        return nullptr;
    }
}

} // namespace qupdate_test
