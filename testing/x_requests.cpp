/*
 * Counts drawing and image requests per drawable from the server's RECORD stream. The constructor
 * sets up a context on one connection and starts a thread that receives the stream on a second
 * one. That thread passes data to take, which updates the counters under the mutex and wakes
 * waiters; the queries and waits read the same counters under that mutex. The destructor must stop
 * the recording and join the thread before it closes the connections.
 */
#include "testing/x_requests.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace testkit {

struct XRequestLog::Impl {
    static constexpr unsigned char shm_get_image = 4; // X_ShmGetImage

    // Any drawing request resets images_since_draw, while the other two only grow.
    struct Window {
        std::uint64_t draws = 0;
        std::uint64_t images = 0;
        std::uint64_t images_since_draw = 0;
    };

    std::uint8_t shm_opcode = 0; // MIT-SHM's major opcode, 0 without it
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::uint32_t, Window> windows;
    bool started = false;
    bool ended = false;
    std::string error;

    Display* control = nullptr; // this object's thread
    Display* data = nullptr;    // the recording thread
    XRecordContext context = 0;
    std::thread thread;

    static void intercepted(XPointer self, XRecordInterceptData* d) {
        static_cast<Impl*>(static_cast<void*>(self))->take(d);
        // Each intercepted block has to be freed by the callback, and only after take, which reads
        // the bytes it holds.
        XRecordFreeData(d);
    }

    void take(const XRecordInterceptData* d) {
        std::lock_guard lock(mutex);
        if (d->category == XRecordStartOfData) {
            started = true;
        } else if (d->category == XRecordEndOfData) {
            // data_len counts 4-byte units, so 3 means at least 12 bytes and the read at offset 8
            // stays inside.
            ended = true;
        } else if (d->category == XRecordFromClient && d->data_len >= 3) {
            // The requests recorded name their drawable in their second word; the copies name
            // their source there and the drawable they draw on in the third.
            const unsigned char* bytes = d->data;
            const bool copy = bytes[0] == X_CopyArea || bytes[0] == X_CopyPlane;
            // ShmGetImage names its drawable where GetImage does.
            const bool shm_image = shm_opcode != 0 && bytes[0] == shm_opcode && bytes[1] == shm_get_image;
            std::uint32_t drawable = 0;
            std::memcpy(&drawable, bytes + (copy ? 8 : 4), sizeof drawable);
            // The bytes are in the client's own order. For a client of the opposite order,
            // 0x01004000 is turned back into window 0x00400001.
            if (d->client_swapped) drawable = __builtin_bswap32(drawable);
            Window& w = windows[drawable];
            if (bytes[0] == X_GetImage || shm_image) {
                ++w.images;
                ++w.images_since_draw;
            } else {
                // The recorded core range is all drawing except GetImage, so whatever is not an
                // image counts here, ClearArea included.
                ++w.draws;
                w.images_since_draw = 0;
            }
        } else {
            return;
        }
        changed.notify_all();
    }

    // ready runs with the mutex held, so it may read the counters but must not call draws() or
    // images(), which lock it again. On a timeout the result is what ready says at that moment.
    bool wait(std::chrono::milliseconds timeout, const std::function<bool()>& ready) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, ready);
    }
};

XRequestLog::XRequestLog(const std::string& display) : m_impl(std::make_unique<Impl>()) {
    Impl& m = *m_impl;
    const char* name = display.empty() ? nullptr : display.c_str();
    // Two connections are needed because XRecordEnableContext keeps its own busy until recording
    // ends; the other one is used to disable it.
    m.control = XOpenDisplay(name);
    m.data = XOpenDisplay(name);
    int major = 0, minor = 0;
    if (!m.control || !m.data) {
        m.error = "cannot open the display";
    } else if (!XRecordQueryVersion(m.control, &major, &minor)) {
        m.error = "the X server has no RECORD extension";
    } else {
        XRecordRange* range = XRecordAllocRange();
        // The core opcodes from ClearArea to GetImage are contiguous and cover copies, points,
        // lines, fills and PutImage. Text requests and drawing through extensions such as RENDER
        // lie outside and are not counted.
        range->core_requests.first = X_ClearArea;
        range->core_requests.last = X_GetImage;
        // Pictures taken through shared memory too.
        int opcode = 0, event = 0, error = 0;
        if (XQueryExtension(m.control, "MIT-SHM", &opcode, &event, &error)) {
            m.shm_opcode = static_cast<std::uint8_t>(opcode);
            range->ext_requests.ext_major = {m.shm_opcode, m.shm_opcode};
            range->ext_requests.ext_minor = {Impl::shm_get_image, Impl::shm_get_image};
        }
        XRecordClientSpec all = XRecordAllClients;
        m.context = XRecordCreateContext(m.control, 0, &all, 1, &range, 1);
        XFree(range);
        // Makes the server process the creation before the other connection refers to the context.
        XSync(m.control, False);
        if (!m.context) m.error = "cannot create a RECORD context";
    }
    if (m.error.empty()) {
        m.thread = std::thread([&m] {
            // Blocks for as long as recording runs and calls intercepted from this thread.
            if (!XRecordEnableContext(m.data, m.context, &Impl::intercepted, reinterpret_cast<XPointer>(&m))) {
                std::lock_guard lock(m.mutex);
                m.error = "cannot enable the RECORD context";
                m.ended = true;
                m.changed.notify_all();
            }
        });
        // Returns once the server has confirmed the start, so requests made after construction are
        // counted. wait has released the mutex by then, so the next line can lock it.
        m.wait(std::chrono::seconds(30), [&m] { return m.started || m.ended; });
        std::lock_guard lock(m.mutex);
        if (!m.started && m.error.empty()) m.error = "recording did not start";
    }
}

XRequestLog::~XRequestLog() {
    Impl& m = *m_impl;
    if (m.thread.joinable()) {
        // Sent on the control connection, this makes the blocked enable call return; without it
        // the join would not end.
        XRecordDisableContext(m.control, m.context);
        XSync(m.control, False);
        m.thread.join();
    }
    if (m.context) XRecordFreeContext(m.control, m.context);
    if (m.data) XCloseDisplay(m.data);
    if (m.control) XCloseDisplay(m.control);
}

const std::string& XRequestLog::error() const { return m_impl->error; }

std::uint64_t XRequestLog::draws(std::uint32_t window) const {
    std::lock_guard lock(m_impl->mutex);
    auto at = m_impl->windows.find(window);
    return at == m_impl->windows.end() ? 0 : at->second.draws;
}

std::uint64_t XRequestLog::images(std::uint32_t window) const {
    std::lock_guard lock(m_impl->mutex);
    auto at = m_impl->windows.find(window);
    return at == m_impl->windows.end() ? 0 : at->second.images;
}

bool XRequestLog::wait_images_after_drawing(std::uint32_t window, std::uint64_t draws_before, std::uint64_t count,
                                            std::chrono::milliseconds timeout) const {
    // For draws_before 5 and count 3, a sixth drawing followed by three images succeeds. A seventh
    // drawing after two images starts the count from 0 again.
    return m_impl->wait(timeout, [&] {
        const auto& w = m_impl->windows[window];
        return w.draws > draws_before && w.images_since_draw >= count;
    });
}

bool XRequestLog::wait_images(std::uint32_t window, std::uint64_t count, std::chrono::milliseconds timeout) const {
    // The count runs from the start of recording, so to wait for three more, pass images() + 3. A
    // window not seen yet gets an entry of zeros here.
    return m_impl->wait(timeout, [&] { return m_impl->windows[window].images >= count; });
}

} // namespace testkit
