#include "audio_device/audio_device.h"
#include "audio_device/bluetooth_handoff.h"
#include "audio_device/headphones.h"
#include "audio_device/pulse_sources.h"

#include "log/log.h"
#include "audio_testing/pactl.h"
#include "audio_testing/private_pulse.h"
#include "testing/rig.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <iostream>

using namespace std::chrono_literals;
using namespace audio_device;
using audio_testing::DefaultsGuard;
using audio_testing::LoadedModule;
using audio_testing::pactl_out;

namespace {

// The result points into the given vector, so it is valid while that vector lives and is
// unchanged. Null means no device has that name.
const AudioDevice* find(const std::vector<AudioDevice>& devices, const std::string& name) {
    auto it = std::find_if(devices.begin(), devices.end(), [&](auto& d) { return d.name == name; });
    return it == devices.end() ? nullptr : &*it;
}

// Opens, connects and lists in the order the client needs. A failed listing is recorded as a test
// failure and gives an empty vector, so the caller's lookups then fail by name.
std::vector<AudioDevice> list_devices() {
    auto client = open_pulse_client("quelto-device-test");
    EXPECT_TRUE(client);
    auto connected = connect_pulse_client(client.value());
    EXPECT_TRUE(connected) << connected.error().display();
    auto devices = list_pulse_devices(client.value());
    EXPECT_TRUE(devices) << devices.error().display();
    return devices ? devices.value() : std::vector<AudioDevice>{};
}

} // namespace

TEST(PulseDevices, ListsBusClassesDefaultsAndNoMonitors) {
    QUELTO_REQUIRE_PULSE();
    // The remapped sources below read from this sink's monitor, so it is loaded first; being
    // declared first, it is also destroyed last.
    LoadedModule usb_out(audio_testing::null_sink("qt_usb_out", "device.bus=usb device.description=QtUsbOut"));
    LoadedModule hdmi_out(audio_testing::null_sink("qt_hdmi_out", "device.bus=pci-hdmi"));
    LoadedModule bt_in(audio_testing::remap_source("qt_bt_in", "qt_usb_out.monitor",
                                                   "device.bus=bluetooth device.description=QtBtIn"));
    LoadedModule pci_in(audio_testing::remap_source("qt_pci_in", "qt_usb_out.monitor",
                                                    "device.bus=pci device.description=QtPciIn"));
    ASSERT_TRUE(usb_out.loaded() && hdmi_out.loaded() && bt_in.loaded() && pci_in.loaded());

    const auto devices = list_devices();
    struct Expect {
        const char* name;
        DeviceKind kind;
        DeviceBus bus;
        bool is_default;
        // Null skips the comparison, for the HDMI sink that is loaded without a description of its
        // own.
        const char* description;
    };
    for (const Expect& e : {Expect{"spk", DeviceKind::Output, DeviceBus::Other, true, "TestSpeaker"},
                            Expect{"qt_usb_out", DeviceKind::Output, DeviceBus::Usb, false, "QtUsbOut"},
                            Expect{"qt_hdmi_out", DeviceKind::Output, DeviceBus::Pci, false, nullptr},
                            Expect{"mic", DeviceKind::Input, DeviceBus::Other, true, "TestMic"},
                            Expect{"qt_bt_in", DeviceKind::Input, DeviceBus::Bluetooth, false, "QtBtIn"},
                            Expect{"qt_pci_in", DeviceKind::Input, DeviceBus::Pci, false, "QtPciIn"}}) {
        const auto* d = find(devices, e.name);
        ASSERT_TRUE(d) << e.name;
        EXPECT_EQ(d->kind, e.kind) << e.name;
        EXPECT_EQ(d->bus, e.bus) << e.name;
        EXPECT_EQ(d->is_default, e.is_default) << e.name;
        if (e.description) {
            EXPECT_EQ(d->description, e.description) << e.name;
        }
        // Volume and mute belong to outputs. An input must leave both empty, not report a made-up
        // value.
        if (e.kind == DeviceKind::Output) {
            ASSERT_TRUE(d->volume && d->muted) << e.name;
            EXPECT_NEAR(*d->volume, 1.0f, 0.01f) << e.name;
            EXPECT_FALSE(*d->muted) << e.name;
        } else {
            EXPECT_FALSE(d->volume || d->muted) << e.name;
        }
    }
    // PulseAudio gives every sink a monitor source, so the sinks loaded above would show up here
    // if monitors were not filtered.
    for (const auto& d : devices) EXPECT_FALSE(d.name.ends_with(".monitor")) << d.name;
    // Sinks first, then sources.
    auto first_input = std::find_if(devices.begin(), devices.end(),
                                    [](auto& d) { return d.kind == DeviceKind::Input; });
    // From the first input to the end there must be no output. The range cannot be empty by
    // accident, because "mic" was found above.
    EXPECT_TRUE(std::all_of(first_input, devices.end(), [](auto& d) { return d.kind == DeviceKind::Input; }));

    auto input = default_input_device();
    // The result has two layers: the outer one says whether the query worked, the inner one
    // whether there is a default input.
    ASSERT_TRUE(input) << input.error().display();
    ASSERT_TRUE(input.value());
    EXPECT_EQ(input.value()->name, "mic");
    EXPECT_EQ(input.value()->description, "TestMic");
}

TEST(PulseDevices, DefaultSourceThatIsAMonitorGivesNoDefaultInput) {
    QUELTO_REQUIRE_PULSE();
    DefaultsGuard defaults;
    // Inputs exclude monitors, so a monitor as default must give a successful query with nothing
    // in it, not an error and not the monitor itself.
    pactl_out({"set-default-source", "spk.monitor"});
    auto input = default_input_device();
    ASSERT_TRUE(input) << input.error().display();
    EXPECT_FALSE(input.value());
}

// Covers two ways to fail: without a socket the connect call is refused at once, while a hung
// server is noticed only through the time limit. The default-input query returns an error in both,
// and the headphone check gives no answer and logs the reason.
TEST(PulseDevices, NoServerAndHungServerAreErrors) {
    testkit::TempDir dir;
    {
        audio_testing::ScopedPulseServer server("unix:" + (dir / "missing").string());
        auto input = default_input_device();
        ASSERT_FALSE(input);
        EXPECT_EQ(input.error().kind, AudioDeviceError::Kind::AudioSystem);
        // A missing socket fails in the connect call itself.
        EXPECT_TRUE(input.error().text.starts_with("Failed to connect to PulseAudio: PAErr(-"))
            << input.error().text;
        qlog::set_filter("debug");
        qlog::Capture logs;
        EXPECT_FALSE(check_headphones());
        EXPECT_TRUE(logs.has("failed_to_connect_to_pulseaudio"));
        qlog::set_filter("");
    }
    audio_testing::PrivatePulse daemon;
    // The daemon has to be up before it is hung. Otherwise its socket might not exist and this
    // would repeat the missing-socket case.
    ASSERT_TRUE(daemon.ready()) << daemon.log();
    daemon.hang();
    audio_testing::ScopedPulseServer server(daemon.server());
    const auto start = std::chrono::steady_clock::now();
    auto input = default_input_device();
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(input);
    EXPECT_EQ(input.error().display(), "Audio system error: PulseAudio connection timeout");
    // Given up after the 2 s limit (printed, not bounded: a loaded machine adds its own delay).
    std::cout << "hung server given up after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms\n";
    EXPECT_GT(waited, 2s);

    // The timeout event is logged at debug level, so the filter is opened before the capture
    // starts.
    qlog::set_filter("debug");
    qlog::Capture logs;
    EXPECT_FALSE(check_headphones());
    auto timeout = logs.first("pulseaudio_connect_timeout");
    ASSERT_TRUE(timeout);
    EXPECT_EQ(timeout->target, "audio_device::linux");
    EXPECT_EQ(timeout->level, qlog::Level::debug);
    qlog::set_filter("");
}

TEST(PulseDevices, HeadphoneCheckGivesNoAnswerForAPortlessSink) {
    QUELTO_REQUIRE_PULSE();
    // The result must be nothing, not false: a sink without ports says nothing about headphones.
    EXPECT_EQ(check_headphones(), std::nullopt);
}

// Sets up a default source that looks like a Bluetooth headset, plus a USB source to move to. Both
// are remapped from one null sink, so no hardware is needed.
class BluetoothRestore : public ::testing::Test {
protected:
    void SetUp() override {
        QUELTO_REQUIRE_PULSE();
        // Taken before anything is loaded or changed, so that the guard can bring back the
        // defaults from before the test.
        m_defaults.emplace();
        m_feed.emplace(audio_testing::null_sink("qt_bt_feed", "device.description=QtBtFeed"));
        // The description carries the hands-free suffix on purpose: it normalizes to "desk
        // headset", the same as the watchers' "Desk Headset".
        m_bt.emplace(audio_testing::remap_source(
            "qt_bt_mic", "qt_bt_feed.monitor",
            "device.bus=bluetooth device.description=\"Desk Headset Hands-Free AG Audio\""));
        m_usb.emplace(audio_testing::remap_source("qt_usb_mic", "qt_bt_feed.monitor",
                                                  "device.bus=usb device.description=QtUsbMic"));
        ASSERT_TRUE(m_feed->loaded() && m_bt->loaded() && m_usb->loaded());
        // The capture made the headset's input the default.
        pactl_out({"set-default-source", "qt_bt_mic"});
    }
    void TearDown() override {
        m_defaults.reset(); // defaults back before the modules go
        // The two remapped sources read from the feed's monitor, so they go before the feed.
        m_usb.reset();
        m_bt.reset();
        m_feed.reset();
    }

    // Registers the watcher and wraps it in a handoff whose release does the restoring.
    // Registering comes first because the move in the next line empties the pointer. The caller
    // gets the sole reference to the handoff, so resetting it triggers the restore.
    std::shared_ptr<BluetoothHandoff> handoff(std::shared_ptr<HandoffWatcher> watcher,
                                              std::optional<std::string> restore_to = "mic") {
        add_handoff_watcher(watcher);
        return std::make_shared<BluetoothHandoff>(std::move(restore_to), std::move(watcher));
    }

    std::optional<DefaultsGuard> m_defaults;
    std::optional<LoadedModule> m_feed, m_bt, m_usb;
};

TEST_F(BluetoothRestore, ReleasingTheHandoffRestoresThePreviousDefault) {
    // The watcher knows the headset under another profile's name: matched by description.
    auto watcher = std::make_shared<HandoffWatcher>("bluez_input.desk.a2dp", "Desk Headset");
    auto record = handoff(watcher);
    EXPECT_TRUE(is_own_bluetooth_handoff());
    record.reset();
    EXPECT_EQ(pactl_out({"get-default-source"}), "mic");
}

TEST_F(BluetoothRestore, NoRestoreOnceTheUserMovedAway) {
    auto watcher = std::make_shared<HandoffWatcher>("qt_bt_mic", "Desk Headset");
    auto record = handoff(watcher);
    pactl_out({"set-default-source", "qt_usb_mic"});
    // This query matters beyond its result: it lets the watcher see the USB default. The test then
    // switches back to the headset to show that the earlier move still counts.
    EXPECT_FALSE(is_own_bluetooth_handoff());
    pactl_out({"set-default-source", "qt_bt_mic"});
    EXPECT_FALSE(is_own_bluetooth_handoff()); // cleared for good
    record.reset();
    // Releasing the handoff leaves the user's last choice in place; a restore would have put "mic"
    // here.
    EXPECT_EQ(pactl_out({"get-default-source"}), "qt_bt_mic");
}

// Restoring happens on release, where no caller can receive an error, so a refusal shows up as a
// warning with the cause and the wanted device. The default stays where it was.
TEST_F(BluetoothRestore, RefusedRestoreIsLogged) {
    qlog::Capture logs;
    auto watcher = std::make_shared<HandoffWatcher>("qt_bt_mic", "Desk Headset");
    auto record = handoff(watcher, "qt_no_such_source");
    record.reset();
    auto failed = logs.first("bluetooth_input_restore_default_failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->target, "audio_device");
    EXPECT_EQ(failed->level, qlog::Level::warn);
    EXPECT_EQ(failed->field("error"),
              "Failed to set default device: Failed to set default source: qt_no_such_source");
    EXPECT_EQ(failed->field("device_id"), "qt_no_such_source");
    EXPECT_EQ(pactl_out({"get-default-source"}), "qt_bt_mic");
}

TEST(PulseSources, ListsInputsWithoutMonitorsDiscardsOrDuplicates) {
    QUELTO_REQUIRE_PULSE();
    DefaultsGuard defaults;
    LoadedModule feed(audio_testing::null_sink("qt_src_feed", "device.description=QtSrcFeed"));
    LoadedModule blank(audio_testing::remap_source("qt_blank", "qt_src_feed.monitor", "device.description=\" \""));
    LoadedModule padded(audio_testing::remap_source("qt_padded", "qt_src_feed.monitor",
                                                    "device.description=\"  Padded Mic\""));
    // The two sources share a label, and their load order decides which one is listed: the first,
    // "qt_dup1".
    LoadedModule dup1(audio_testing::remap_source("qt_dup1", "qt_src_feed.monitor", "device.description=DupMic"));
    LoadedModule dup2(audio_testing::remap_source("qt_dup2", "qt_src_feed.monitor", "device.description=DupMic"));
    LoadedModule monitor_like(audio_testing::remap_source(
        "qt_remapped", "qt_src_feed.monitor", "device.description=\"Remapped MONITOR OF Something\""));
    LoadedModule discard(audio_testing::remap_source(
        "qt_discard", "qt_src_feed.monitor", "device.description=\"Discard all samples (void)\""));
    pactl_out({"set-default-source", "qt_dup2"});

    auto list = query_pulse_sources();
    ASSERT_TRUE(list);
    // The default is reported as the server names it, even though "qt_dup2" is left out of the
    // list as a duplicate.
    EXPECT_EQ(list->default_source, "qt_dup2");
    // The comparison includes the order. The blank description is replaced by the source name, the
    // padded one keeps its spaces, and the monitor-like and discard sources are missing because of
    // their descriptions.
    EXPECT_EQ(list->sources, (std::vector<PulseSourceInfo>{{"mic", "TestMic"},
                                                           {"qt_blank", "qt_blank"},
                                                           {"qt_padded", "  Padded Mic"},
                                                           {"qt_dup1", "DupMic"}}));
}

TEST(PulseSources, NoServerGivesNothing) {
    testkit::TempDir dir;
    audio_testing::ScopedPulseServer server("unix:" + (dir / "missing").string());
    // Without a connection the result is nothing, which a caller can tell apart from a server that
    // has no usable inputs.
    EXPECT_FALSE(query_pulse_sources());
}
