// Built when the models were not found at configure time: the program runs without a canceller.
#include "aec/detail/embedded_models.h"

namespace aec::detail {

std::span<const std::byte> embedded_mask_model() { return {}; }
std::span<const std::byte> embedded_frame_model() { return {}; }

} // namespace aec::detail
