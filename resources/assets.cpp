/*
 * Finds built-in files in a generated hash table and decompresses them into a fresh string per
 * request; the shared table is only read.
 */
#include "resources/assets.h"

#include <brotli/decode.h>

#include "resources/detail/embedded_data.h"

namespace resources {

namespace {
const generated::EmbeddedFile* find(std::string_view key) {
    auto slot = generated::asset_hash(key, generated::asset_seed) & (generated::asset_slot_count - 1);
    const auto& file = generated::asset_slots[slot];
    // An unknown key hashes to some slot too, so the stored key must match. The null check keeps
    // an empty key from matching an unused slot.
    if (file.compressed == nullptr || file.key != key) return nullptr;
    return &file;
}
} // namespace

std::optional<std::string> EmbeddedAssets::get(std::string_view key) const {
    const auto* file = find(key);
    if (!file) return std::nullopt;
    std::string out(file->size, '\0');
    // Carries the buffer's capacity into the decoder and the number of bytes written back out; a
    // length other than the recorded one counts as failure.
    std::size_t size = out.size();
    auto result = BrotliDecoderDecompress(file->compressed_size, file->compressed, &size,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file->size) return std::nullopt;
    return out;
}

std::optional<std::string_view> EmbeddedAssets::mime(std::string_view key) const {
    const auto* file = find(key);
    if (!file) return std::nullopt;
    return file->mime;
}

std::size_t EmbeddedAssets::stored_size(std::string_view key) const {
    const auto* file = find(key);
    return file ? file->compressed_size : 0;
}

std::string_view EmbeddedAssets::script_hash() const { return generated::csp_script_hash; }

const EmbeddedAssets& embedded_assets() {
    static const EmbeddedAssets assets;
    return assets;
}

const std::uint8_t* default_window_icon() { return generated::default_icon_rgba; }

} // namespace resources
