// Test-only: recording streams for the detector's tests. `parecord` children carry the
// application properties they are given; TestStream is a record stream of this process that
// can be corked, optionally posing as another process.
#pragma once

#include "audio_utils/pulse.h"
#include "detect_mic/detail/detector_seams.h"
#include "detect_mic/mic_detector.h"
#include "detect_mic/mic_types.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mic_rig {

using namespace std::chrono_literals;

// An absent `binary` or `name` adds no option at all, while an empty string is still passed on as
// an empty property; tests use the empty form to get a stream left out. The caller owns the child,
// and resetting the pointer is how a test ends the recording.
inline std::unique_ptr<testkit::Child> parecord(const std::string& server, std::optional<std::string> binary,
                                                std::optional<std::string> name, const std::string& source = "mic") {
    std::vector<std::string> argv{"parecord", "-s", server, "-d", source};
    if (binary) argv.push_back("--property=application.process.binary=" + *binary);
    if (name) argv.push_back("--property=application.name=" + *name);
    argv.push_back("--raw");
    argv.push_back("/dev/null");
    return testkit::Child::spawn(argv);
}

// The constructor reports no error: whatever step fails, it returns early and `ready()` stays
// false. Check `ready()` before calling `cork()`, which uses the connection and the stream without
// looking whether they exist.
class TestStream {
public:
    // A record stream on `source` of the default server (PULSE_SERVER), with these properties.
    explicit TestStream(std::vector<std::pair<std::string, std::string>> props, bool corked = false,
                        const std::string& source = "mic") {
        auto connection = audio_utils::PulseConnection::create("quelto-detect-test");
        if (!connection || connection->connect() != 0 || connection->start() != 0) return;
        m_connection.emplace(std::move(*connection));
        // The connection is already stored in the member here, so giving up at this point still
        // leaves the destructor to close it.
        if (m_connection->wait_ready({.limit = std::chrono::seconds(30)}) != audio_utils::WaitOutcome::ready) return;
        {
            // The context and the stream are touched only with the connection's lock held. The
            // block releases it again before the wait for the stream below.
            auto lock = m_connection->lock();
            audio_utils::ProplistPtr list(pa_proplist_new());
            for (const auto& [key, value] : props) pa_proplist_sets(list.get(), key.c_str(), value.c_str());
            const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
            m_stream.reset(pa_stream_new_with_proplist(m_connection->context(), "detector test", &spec, nullptr, list.get()));
            if (!m_stream) return;
            // A stream started corked exists on the server, and is listed there, but takes in no
            // audio until it is uncorked.
            pa_stream_connect_record(m_stream.get(), source.c_str(), nullptr,
                                     corked ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS);
        }
        m_ready = m_connection->wait_stream_ready(m_stream.get(), {.limit = std::chrono::seconds(30)}) ==
                  audio_utils::WaitOutcome::ready;
    }
    // The stream is disconnected and released by hand so that both happen under the lock and
    // before the connection closes; left to member destruction, the release would come after
    // `close()`. Without a stored connection there is no stream either, so nothing is left to do.
    ~TestStream() {
        if (!m_connection) return;
        {
            auto lock = m_connection->lock();
            if (m_stream) pa_stream_disconnect(m_stream.get());
            m_stream.reset();
        }
        m_connection->close();
    }
    bool ready() const { return m_ready; }
    void cork(bool corked) {
        auto lock = m_connection->lock();
        // The temporary drops the operation's reference at once, still under the lock, and nobody
        // waits for the server to act. A test has to wait for the effect, through an event or a
        // repeated listing.
        audio_utils::OperationPtr(pa_stream_cork(m_stream.get(), corked ? 1 : 0, nullptr, nullptr));
    }

private:
    std::optional<audio_utils::PulseConnection> m_connection;
    audio_utils::StreamPtr m_stream;
    bool m_ready = false;
};

// The events handed to a detector's callback, in order.
class Events {
public:
    void operator()(detect_mic::MicEvent event) {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
        m_cv.notify_all();
    }
    // Waits until at least `count` events have come; gives them all.
    std::vector<detect_mic::MicEvent> wait_for(std::size_t count, std::chrono::milliseconds timeout = 30s) {
        std::unique_lock lock(m_mutex);
        // A time-out is not an error here: the caller gets the shorter list, which is why tests
        // check the size before they index into it.
        m_cv.wait_for(lock, timeout, [&] { return m_events.size() >= count; });
        return m_events;
    }
    std::vector<detect_mic::MicEvent> all() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<detect_mic::MicEvent> m_events;
};

// Starts a detector and waits until it has taken its baseline: a stream that begins after
// this is reported.
inline bool start_seeded(detect_mic::MicDetector& detector, detect_mic::MicDetector::Callback callback) {
    // The hook holds its own share of the flag, so it may still fire after the wait below has
    // timed out and this function has returned.
    auto seeded = std::make_shared<std::atomic<bool>>(false);
    detect_mic::detail::DetectorSeams seams;
    seams.after_seed = [seeded] { seeded->store(true); };
    detector.start(std::move(callback), seams);
    return testkit::wait_until([&] { return seeded->load(); }, 30s);
}

inline detect_mic::MicEvent started(std::vector<detect_mic::InstalledApp> apps) {
    return {detect_mic::MicEvent::Kind::MicStarted, std::move(apps)};
}
inline detect_mic::MicEvent stopped(std::vector<detect_mic::InstalledApp> apps) {
    return {detect_mic::MicEvent::Kind::MicStopped, std::move(apps)};
}

} // namespace mic_rig

namespace detect_mic {
// GoogleTest finds these by argument-dependent lookup, so they must stand in the namespace of the
// types they print.
inline void PrintTo(const MicEvent& event, std::ostream* os) { *os << debug_text(event); }
inline void PrintTo(const InstalledApp& app, std::ostream* os) { *os << debug_text(app); }
} // namespace detect_mic
