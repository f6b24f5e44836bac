// Worker threads of the capture back ends: unnamed threads started through the program's one
// thread starter, so a thread that cannot be made panics (a broken invariant) and a body that
// throws is logged instead of ending the process.
#pragma once

#include "runtime/thread.h"

#include <exception>
#include <memory>
#include <thread>
#include <utility>

namespace audio_actual::detail {

// Runs `body` on a new unnamed thread.
template <class Body>
std::jthread spawn_worker(Body&& body) {
    return qrt::spawn_named("", std::forward<Body>(body));
}

// Runs `body` on a new unnamed thread; an exception that ends it is kept in `failure` (its
// `what` first, then `failed` set) for whoever joins the thread, who reports it.
template <class Body, class Failure>
std::jthread spawn_catching_worker(Body body, std::shared_ptr<Failure> failure) {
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
