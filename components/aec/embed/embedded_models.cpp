/*
 * Exposes two model images linked into the program as read-only byte spans. The begin and end
 * symbols bound each image, so its size is their distance and neither call copies. The bytes live
 * as long as the program.
 */
#include "aec/detail/embedded_models.h"

extern "C" {
extern const unsigned char quelto_aec_mask_model_begin[];
extern const unsigned char quelto_aec_mask_model_end[];
extern const unsigned char quelto_aec_frame_model_begin[];
extern const unsigned char quelto_aec_frame_model_end[];
}

namespace aec::detail {

namespace {
std::span<const std::byte> between(const unsigned char* begin, const unsigned char* end) {
    return {reinterpret_cast<const std::byte*>(begin), static_cast<std::size_t>(end - begin)};
}
} // namespace

std::span<const std::byte> embedded_mask_model() {
    return between(quelto_aec_mask_model_begin, quelto_aec_mask_model_end);
}
std::span<const std::byte> embedded_frame_model() {
    return between(quelto_aec_frame_model_begin, quelto_aec_frame_model_end);
}

} // namespace aec::detail
