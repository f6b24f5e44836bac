// The two model images built into the program (empty when the build had no models).
#pragma once

#include <cstddef>
#include <span>

namespace aec::detail {

std::span<const std::byte> embedded_mask_model();
std::span<const std::byte> embedded_frame_model();

} // namespace aec::detail
