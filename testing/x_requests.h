// What the X server does for its clients, as its RECORD extension reports it in the order the
// server handles them: the drawing requests on each window and the pictures taken of it
// (GetImage or ShmGetImage). Lets a test wait for a program's periodic captures of a window
// instead of sleeping: "three pictures taken after the last drawing" holds only once the
// server has handled them. Records on a thread of its own from construction to destruction.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace testkit {

class XRequestLog {
public:
    // Records on `display` (empty: DISPLAY) from construction on; error() says why not.
    explicit XRequestLog(const std::string& display = {});
    ~XRequestLog();
    XRequestLog(const XRequestLog&) = delete;
    XRequestLog& operator=(const XRequestLog&) = delete;

    const std::string& error() const;

    // Drawing requests on the window so far (fills, points, lines, copies, images put).
    std::uint64_t draws(std::uint32_t window) const;
    // Pictures taken of the window so far.
    std::uint64_t images(std::uint32_t window) const;
    // Waits until the window has had more than `draws_before` drawing requests and then, after
    // the last of them, at least `count` pictures taken.
    bool wait_images_after_drawing(std::uint32_t window, std::uint64_t draws_before, std::uint64_t count,
                                   std::chrono::milliseconds timeout) const;
    // Waits until `count` pictures of the window were taken in all.
    bool wait_images(std::uint32_t window, std::uint64_t count, std::chrono::milliseconds timeout) const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace testkit
