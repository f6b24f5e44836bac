// Checks minisign signatures with libsodium: a public key ("Ed", an 8-byte key id, a 32-byte
// Ed25519 key) and a signature file of four lines (untrusted comment, the signature, trusted
// comment, the global signature). "Ed" signatures sign the bytes themselves, "ED" ones their
// BLAKE2b-512 hash; the global signature covers the signature followed by the trusted comment.
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/expected.h"

namespace qupdate {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// Reads a key given as Base64 of a key file (comment line, then the key line) or as the key
// line's Base64 itself.
qrt::Expected<PublicKey, std::string> parse_public_key(std::string_view text);

// Verifies `data` against a signature file's text. The error says why it does not verify.
std::optional<std::string> verify_signature(const PublicKey& key, std::string_view data, std::string_view signature_file);

// Standard Base64 with padding; nothing when `text` is not Base64 (blanks around it are
// ignored).
std::optional<std::string> base64_decode(std::string_view text);

} // namespace qupdate
