/*
 * Decides whether data carries a valid minisign signature for a given key. Key files and signature
 * files are split by lines_of, decoded from Base64 and checked for exact sizes before bytes are
 * taken by offset. verify_signature goes from the file's form to the key id, the package signature
 * and last the global one; the first failure ends it with a text, and an empty result means
 * success.
 */
#include "updater/minisign.h"
#include "text/ascii.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace qupdate {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
// The trailing space belongs to the prefix: what follows it is the text the global signature
// covers.
constexpr std::string_view trusted_prefix = "trusted comment: ";
// 2 + 8 + 64 = 74 bytes: algorithm, key id, Ed25519 signature.
constexpr std::size_t signature_bytes = 2 + 8 + crypto_sign_BYTES;

bool init_sodium() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// "a\r\nb\n" gives "a" and "b": a final line break adds no empty line. The views point into the
// text, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

} // namespace

std::optional<std::string> base64_decode(std::string_view text) {
    if (!init_sodium()) return std::nullopt;
    text = qtext::trim_ascii_blanks(text);
    // Four characters carry at most three bytes, with 3 spare for an incomplete group: 56
    // characters get 45 bytes for a 42-byte key.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first foreign character and still succeeds, so
    // the end must be compared as well.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

qrt::Expected<PublicKey, std::string> parse_public_key(std::string_view text) {
    auto decoded = base64_decode(text);
    if (!decoded) return qrt::unexpected(std::string("the public key is not Base64"));
    std::string raw = *decoded;
    // A bare key decodes to 2 + 8 + 32 = 42 bytes; another size is tried as a key file.
    if (raw.size() != 42) {
        // A key file: the key line follows the comment.
        auto lines = lines_of(raw);
        if (lines.size() < 2 || !lines[0].starts_with(untrusted_prefix))
            return qrt::unexpected(std::string("the public key is not a minisign key"));
        auto line = base64_decode(lines[1]);
        if (!line) return qrt::unexpected(std::string("the public key is not a minisign key"));
        raw = *line;
    }
    if (raw.size() != 42 || raw.compare(0, 2, "Ed") != 0)
        return qrt::unexpected(std::string("the public key is not a minisign Ed25519 key"));
    PublicKey key;
    std::memcpy(key.key_id.data(), raw.data() + 2, 8);
    std::memcpy(key.key.data(), raw.data() + 10, 32);
    return key;
}

std::optional<std::string> verify_signature(const PublicKey& key, std::string_view data, std::string_view signature_file) {
    if (!init_sodium()) return std::string("the signature library could not start");
    auto lines = lines_of(signature_file);
    if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
        return std::string("the signature is not a minisign signature");
    auto signature = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    // libsodium's verify call takes no signature length and reads 64 bytes, so the sizes must be
    // settled here.
    if (!signature || signature->size() != signature_bytes || !global || global->size() != crypto_sign_BYTES)
        return std::string("the signature is not a minisign signature");
    std::string_view algorithm = std::string_view(*signature).substr(0, 2);
    std::string_view key_id = std::string_view(*signature).substr(2, 8);
    std::string_view sig = std::string_view(*signature).substr(10);
    if (algorithm != "Ed" && algorithm != "ED") return std::string("the signature's algorithm is not supported");
    if (std::memcmp(key_id.data(), key.key_id.data(), 8) != 0)
        return std::string("the signature was made with another key");

    bool ok;
    if (algorithm == "ED") {
        // 64 bytes, the full BLAKE2b-512 length; a shorter hash would not match what was signed.
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, bytes(data), data.size(), nullptr, 0);
        ok = crypto_sign_verify_detached(bytes(sig), hash, sizeof hash, key.key.data()) == 0;
    } else {
        ok = crypto_sign_verify_detached(bytes(sig), bytes(data), data.size(), key.key.data()) == 0;
    }
    if (!ok) return std::string("the signature does not match the package");

    std::string_view trusted = lines[2].substr(trusted_prefix.size());
    // Joins the 64 raw signature bytes, without algorithm and key id, and the comment text, so
    // neither can be exchanged alone.
    std::string signed_comment(sig);
    signed_comment += trusted;
    if (crypto_sign_verify_detached(bytes(*global), bytes(signed_comment), signed_comment.size(), key.key.data()) != 0)
        return std::string("the signature's trusted comment does not verify");
    return std::nullopt;
}

} // namespace qupdate
