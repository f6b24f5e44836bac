// Test-only: a PulseAudio daemon of the test's own, in a private runtime folder, so that a
// test can stop it (SIGSTOP), kill it and start it again, or give it devices and settings of
// its own, without touching the rig's daemon. Also a scoped PULSE_SERVER override (libpulse
// reads it when a context is created), and the stereo-stream set-up of echo tests.
#pragma once

#include "testing/rig.h"

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace audio_testing {

class ScopedPulseServer : public testkit::ScopedEnv {
public:
    explicit ScopedPulseServer(const std::string& server)
        : testkit::ScopedEnv({{"PULSE_SERVER", server}}) {}
};

// What a private daemon starts with besides its socket.
struct PulseSetup {
    std::vector<std::string> modules = {"module-null-sink sink_name=private_spk"}; // each one --load
    std::vector<std::string> daemon_conf; // lines of its daemon.conf
};

// The rig's test devices for a private daemon: the speaker sink "spk", the microphone feed
// "micsink" and the microphone "mic" (a remap of the feed's monitor).
inline PulseSetup rig_devices() {
    return {{"module-null-sink sink_name=spk rate=48000 sink_properties=device.description=TestSpeaker",
            "module-null-sink sink_name=micsink rate=48000 sink_properties=device.description=MicFeed",
            "module-remap-source source_name=mic master=micsink.monitor source_properties=device.description=TestMic"},
            {}};
}

class PrivatePulse {
public:
    explicit PrivatePulse(PulseSetup setup = {}) : m_socket((m_dir / "native").string()), m_modules(std::move(setup.modules)) {
        if (!setup.daemon_conf.empty()) {
            // The daemon reads $HOME/.config/pulse/daemon.conf (not $XDG_CONFIG_HOME's).
            const auto conf_dir = m_dir.path() / ".config" / "pulse";
            std::filesystem::create_directories(conf_dir);
            std::string conf;
            for (const auto& line : setup.daemon_conf) conf += line + "\n";
            testkit::write_file(conf_dir / "daemon.conf", conf);
        }
        start();
    }

    // The server's default sink and source, now and after every restart.
    void set_defaults(std::string sink, std::string source) {
        m_default_sink = std::move(sink);
        m_default_source = std::move(source);
        apply_defaults();
    }

    bool ready() const { return m_ready; }
    std::string server() const { return "unix:" + m_socket; }
    // The server keeps its socket open but answers nothing: a connection never completes.
    void hang() { m_child->kill(SIGSTOP); }
    // Answers again after hang(): waiting clients go on.
    void resume() { m_child->kill(SIGCONT); }
    // The daemon dies at once (SIGKILL), as when it crashes; its clients see the socket close.
    void kill() {
        if (!m_child) return;
        m_child->kill(SIGKILL);
        m_child->wait(std::chrono::seconds(30));
        m_ended_log += m_child->err();
        m_child.reset();
        m_ready = false;
    }
    // Starts the daemon again on the same socket with the same modules; true once it answers.
    bool restart() {
        kill();
        start();
        return m_ready;
    }
    std::string log() const { return m_ended_log + (m_child ? m_child->err() : "pulseaudio is not running"); }

private:
    void start() {
        const std::string dir = m_dir.path().string();
        std::vector<std::string> argv = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
                                         "--log-target=stderr",
                                         "--load=module-native-protocol-unix auth-anonymous=1 socket=" + m_socket};
        for (const auto& m : m_modules) argv.push_back("--load=" + m);
        m_child = testkit::Child::spawn(argv, {{"XDG_RUNTIME_DIR", dir},
                                               {"HOME", dir},
                                               {"XDG_CONFIG_HOME", dir},
                                               {"PULSE_SERVER", std::nullopt},
                                               {"DISPLAY", std::nullopt},
                                               // The rig's daemon holds the sound server's bus name;
                                               // this one stays off the bus.
                                               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir + "/no-bus"}});
        m_ready = m_child && testkit::wait_until(
                                 [&] { return testkit::run({"pactl", "-s", server(), "info"}).status == 0; },
                                 std::chrono::seconds(30));
        if (m_ready) apply_defaults();
    }

    void apply_defaults() {
        if (!m_default_sink.empty()) testkit::run({"pactl", "-s", server(), "set-default-sink", m_default_sink});
        if (!m_default_source.empty())
            testkit::run({"pactl", "-s", server(), "set-default-source", m_default_source});
    }

    testkit::TempDir m_dir;
    std::string m_socket;
    std::vector<std::string> m_modules;
    std::string m_default_sink, m_default_source;
    std::string m_ended_log;
    std::unique_ptr<testkit::Child> m_child; // killed and reaped first, before the folder goes
    bool m_ready = false;
};

// Echo tests: two playback streams slip against each other whenever one underruns, which a
// loudspeaker and a microphone never do. So the reference and its echo play as the two channels
// of one stream into the speaker sink `spk` (channels mono and aux0); the microphone `mic` takes
// aux0 only, and the system audio records the monitor's mono channel. Remixing is off, so the
// channels stay apart.
inline constexpr const char* echo_speaker_sink = "spk";
inline constexpr const char* echo_microphone = "mic";

inline PulseSetup stereo_echo_setup() {
    return {{"module-null-sink sink_name=spk rate=48000 channels=2 channel_map=mono,aux0 "
             "sink_properties=device.description=EchoSpeaker",
             "module-remap-source source_name=mic master=spk.monitor channels=1 master_channel_map=aux0 "
             "channel_map=mono remix=no source_properties=device.description=EchoMic"},
            {"enable-remixing = no"}};
}

// Plays a stereo file made with `sox -M reference.wav mic.wav` on `server`'s speaker sink in
// small blocks (a null sink renders at its slowest client's pace), until the object dies.
inline std::unique_ptr<testkit::Child> play_reference_and_echo(const std::string& server,
                                                               const std::filesystem::path& file) {
    return testkit::Child::spawn({"paplay", "-s", server, "-d", echo_speaker_sink, "--channel-map=mono,aux0",
                                  "--latency-msec=200", file.string()});
}

} // namespace audio_testing
