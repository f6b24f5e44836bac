// One HTTPS GET through libcurl for the updater: https only (redirects too), a connect
// time-out and a stall limit, aborted when the cancel token is set. Blocks the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "runtime/cancel.h"
#include "runtime/expected.h"

namespace qupdate::detail {

struct HttpAnswer {
    long status = 0;
    std::string body;
};

struct HttpGet {
    std::string url;
    std::string accept;
    const qrt::CancelToken* cancel = nullptr;
    // Each received piece's size, and the length the server announced (0 when none).
    std::function<void(std::size_t chunk, std::uint64_t content_length)> on_chunk;
    // A body without an announced length is refused once it grows past this (0: no limit).
    // A body with one is never read past it.
    std::uint64_t max_size_without_length = 0;
};

// The answer, or the transfer's error text.
qrt::Expected<HttpAnswer, std::string> http_get(const HttpGet& request);

} // namespace qupdate::detail
