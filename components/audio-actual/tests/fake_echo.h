// Echo services that do something visible: the "canceller" halves the microphone, the probe
// passes the pair through and can claim that the alignment changed.
#pragma once

#include "audio_actual/echo_hooks.h"

#include <atomic>
#include <stdexcept>

namespace fake {

using namespace audio_actual;

// Shared by the hooks and everything they build, so counts run on across rebuilt cancellers and
// probes. The fields are atomic because a test sets and reads them while another thread processes;
// switches are read at each call.
struct EchoLog {
    std::atomic<int> cancellers_built{0};
    std::atomic<int> probes_built{0};
    std::atomic<int> resets{0};
    std::atomic<int> aligned{0};
    std::atomic<bool> build_fails{false};
    std::atomic<bool> process_fails{false};
    std::atomic<bool> alignment_changes{false};
    std::atomic<bool> probe_throws{false};
    // resets seen by the canceller at its last process() call
    std::atomic<int> resets_at_process{-1};
};

class HalvingCanceller final : public EchoCanceller {
public:
    explicit HalvingCanceller(std::shared_ptr<EchoLog> log) : m_log(std::move(log)) {}
    qrt::Expected<std::vector<float>, std::string> process(std::span<const float> mic,
                                                           std::span<const float> speaker) override {
        // Stored before the failure check, so a failing call records it too; 1 means one reset
        // came before this step.
        m_log->resets_at_process = m_log->resets.load();
        if (m_log->process_fails) return qrt::unexpected(std::string("MissingOutput(\"Identity_1\")"));
        // The shorter input sets the length, which keeps the loop inside the microphone span: 1920
        // and 1000 samples give 1000. Speaker values don't matter, so 0.8 becomes 0.4 beside any
        // speaker signal.
        std::vector<float> out(std::min(mic.size(), speaker.size()));
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = mic[i] * 0.5f;
        return out;
    }
    void reset() override { ++m_log->resets; }

private:
    std::shared_ptr<EchoLog> m_log;
};

class PassProbe final : public AlignmentProbe {
public:
    explicit PassProbe(std::shared_ptr<EchoLog> log) : m_log(std::move(log)) {}
    AlignedPair align(std::span<const float> mic, std::span<const float> speaker) override {
        // Counted before the throw, so failed calls are included.
        ++m_log->aligned;
        if (m_log->probe_throws) throw std::runtime_error("probe broke");
        // Copies both spans, so the pair outlives the caller's buffers; the change is reported on
        // every call while the switch is on.
        return {{mic.begin(), mic.end()}, {speaker.begin(), speaker.end()}, m_log->alignment_changes.load()};
    }

private:
    std::shared_ptr<EchoLog> m_log;
};

class Echo final : public EchoHooks {
public:
    std::shared_ptr<EchoLog> log = std::make_shared<EchoLog>();
    std::unique_ptr<EchoCanceller> build_echo_canceller() override {
        // Null stands for a failed build and leaves the count alone, so it holds successes only.
        if (log->build_fails) return nullptr;
        ++log->cancellers_built;
        return std::make_unique<HalvingCanceller>(log);
    }
    std::unique_ptr<AlignmentProbe> build_sync_probe(std::uint32_t) override {
        ++log->probes_built;
        return std::make_unique<PassProbe>(log);
    }
};

} // namespace fake
