// Worker threads of the capture back ends. Not being able to make a thread means the process
// is out of resources: a broken invariant, so it panics instead of reporting an error.
#pragma once

#include "log/log.h"

#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace audio_actual::detail {

// Runs `body` on a new thread.
template <class Body>
std::thread spawn_worker(Body&& body) {
    try {
        return std::thread(std::forward<Body>(body));
    } catch (const std::system_error&) {
        qlog::panic("failed to spawn thread");
    }
}

// Runs `body` on a new thread; an exception that ends it is kept in `failure` (its `what`
// first, then `failed` set) for whoever joins the thread.
template <class Body, class Failure>
std::thread spawn_catching_worker(Body body, std::shared_ptr<Failure> failure) {
    return spawn_worker([body = std::move(body), failure = std::move(failure)]() mutable {
        try {
            body();
        } catch (const std::exception& e) {
            failure->what = e.what();
            failure->failed.store(true);
        } catch (...) {
            failure->what = "unknown exception";
            failure->failed.store(true);
        }
    });
}

} // namespace audio_actual::detail
