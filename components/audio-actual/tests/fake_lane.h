// Small, honest stand-ins for a capture back end: a LaneCapture over a real sample ring (the test
// plays the writer), and a scripted LaneStream whose items the test hands over one by one.
#pragma once

#include "audio_actual/lane_stream.h"
#include "audio_actual/sample_ring.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <numbers>
#include <thread>

namespace fake {

using namespace audio_actual;

// The capture the lane tests run: 120 ms frames at 16 kHz.
inline constexpr CaptureConfig capture_config{1920, 16000};

// A gate that a blocking factory waits on until the test releases it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        {
            std::lock_guard l(m);
            open = true;
        }
        cv.notify_all();
    }
    void wait() {
        std::unique_lock l(m);
        cv.wait(l, [&] { return open; });
    }
};

class RingCapture final : public LaneCapture {
public:
    RingCapture(std::uint32_t start_rate, bool variable_rate, std::string_view report = mic_drop_report)
        : m_ring(make_sample_ring()), m_reader(std::move(m_ring.consumer), m_ring.signals, report),
          m_rate(start_rate), m_start_rate(start_rate), m_variable(variable_rate) {}

    // The writer side, for the test.
    RingProducer& producer() { return m_ring.producer; }
    std::shared_ptr<RingSignals> signals() { return m_ring.signals; }
    std::atomic<std::uint32_t>& rate() { return m_rate; }
    std::function<void()> on_stop;
    std::atomic<int> stops{0};

    void stop() noexcept override {
        if (stops.fetch_add(1) == 0 && on_stop) on_stop();
    }
    AsyncRingReader& reader() noexcept override { return m_reader; }
    std::uint32_t start_rate() const noexcept override { return m_start_rate; }
    const std::atomic<std::uint32_t>* device_rate() const noexcept override { return m_variable ? &m_rate : nullptr; }

    // Writes samples as a mono writer would, with counting and waking.
    RingWriteResult write(const std::vector<float>& samples) {
        std::vector<float> scratch(writer_scratch_samples);
        auto r = rt_ring_write(std::as_bytes(std::span(samples)), 1, scratch, m_ring.producer);
        m_ring.signals->add_dropped(r.dropped);
        if (r.written) m_ring.signals->wake_reader();
        return r;
    }

private:
    SampleRing m_ring;
    AsyncRingReader m_reader;
    std::atomic<std::uint32_t> m_rate;
    std::uint32_t m_start_rate;
    bool m_variable;
};

// Items a scripted stream hands out, fed by the test from any thread.
struct Script {
    std::mutex mutex;
    std::deque<LaneItem> items;
    qrt::Notifier waker;
    std::atomic<bool> dropped{false};

    void push(LaneItem item) {
        {
            std::lock_guard lock(mutex);
            items.push_back(std::move(item));
        }
        waker.notify();
    }
    void chunk(std::size_t n, float value = 0.1f) { push(LaneItem::chunk(std::vector<float>(n, value))); }
    // Waits (real time) until the stream has handed out everything queued.
    bool wait_taken(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (items.empty()) return true;
            }
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

class ScriptedStream final : public LaneStream {
public:
    explicit ScriptedStream(std::shared_ptr<Script> script) : m_script(std::move(script)) {}
    ~ScriptedStream() override { m_script->dropped = true; }
    LaneItem poll_next() override {
        std::lock_guard lock(m_script->mutex);
        if (m_script->items.empty()) return LaneItem::pending();
        auto item = std::move(m_script->items.front());
        // The end stays: it is yielded on every further poll.
        if (item.kind != LaneItem::Kind::ended) m_script->items.pop_front();
        return item;
    }
    qrt::Notifier& waker() noexcept override { return m_script->waker; }

private:
    std::shared_ptr<Script> m_script;
};

inline std::vector<float> sine(double freq, double rate, std::size_t n, double amplitude, std::size_t offset = 0) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(amplitude *
                                  std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i + offset) / rate));
    return v;
}

inline double rms(std::span<const float> v) {
    double s = 0.0;
    for (float x : v) s += static_cast<double>(x) * x;
    return v.empty() ? 0.0 : std::sqrt(s / static_cast<double>(v.size()));
}

// The frequency (1 Hz steps in [lo, hi]) with the largest DFT magnitude.
inline double peak_frequency(std::span<const float> v, double rate, double lo, double hi) {
    double best_f = lo, best = -1.0;
    for (double f = lo; f <= hi; f += 1.0) {
        double re = 0.0, im = 0.0;
        const double w = 2.0 * std::numbers::pi * f / rate;
        for (std::size_t i = 0; i < v.size(); ++i) {
            re += v[i] * std::cos(w * static_cast<double>(i));
            im -= v[i] * std::sin(w * static_cast<double>(i));
        }
        const double mag = re * re + im * im;
        if (mag > best) {
            best = mag;
            best_f = f;
        }
    }
    return best_f;
}

} // namespace fake
