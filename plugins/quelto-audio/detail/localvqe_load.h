// The loader with the expected digest as an argument: the public loader passes the build's
// digest; tests pass the digests of their own fixture models.
#pragma once

#include "quelto_audio/localvqe.h"

namespace quelto_audio::detail {

LocalVqeLoad load_localvqe_engine_expecting(const std::optional<std::string>& library_path,
                                            const std::optional<std::string>& model_path,
                                            std::string_view expected_digest);

} // namespace quelto_audio::detail
