// Layout of the generated asset table (see tools/embed_assets.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace resources::generated {

struct EmbeddedFile {
    std::string_view key;              // "/index.html"; empty in an unused slot
    const unsigned char* compressed;   // Brotli stream
    std::size_t compressed_size;
    std::size_t size;                  // after decompression
    std::string_view mime;
};

extern const std::uint32_t asset_seed;
extern const std::size_t asset_slot_count; // a power of two
extern const EmbeddedFile asset_slots[];
extern const std::string_view csp_script_hash;
extern const unsigned char default_icon_rgba[4096];

inline std::uint32_t asset_hash(std::string_view key, std::uint32_t seed) {
    std::uint32_t h = 2166136261u ^ seed;
    for (unsigned char c : key) {
        h ^= c;
        h *= 16777619u;
    }
    // Final mix: FNV's low bits depend only on the inputs' low bits.
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    return h;
}

} // namespace resources::generated
