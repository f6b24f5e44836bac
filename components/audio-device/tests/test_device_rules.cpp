/*
 * Checks the device rules that can be decided without a working PulseAudio server: bus and port
 * classification, Bluetooth name normalizing, handoff matching, error texts and input exclusion.
 * The table tests feed literal cases to one function or a pair of them. The handoff tests call the
 * matching rule directly with made-up default inputs. Two more go through the registered watchers,
 * with PULSE_SERVER pointing at a local socket, to see whether the server is asked at all.
 */
#include "audio_device/audio_device.h"
#include "audio_device/bluetooth_handoff.h"
#include "audio_device/headphones.h"
#include "audio_device/pulse_sources.h"

#include "testing/rig.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace audio_device;

struct BusCase {
    // Nothing stands for a device without the property, which is a different case from an unknown
    // value such as "isa".
    std::optional<std::string> value;
    DeviceBus bus;
};

class BusTable : public ::testing::TestWithParam<BusCase> {};

TEST_P(BusTable, ClassifiesDeviceBusProperty) {
    EXPECT_EQ(classify_bus(GetParam().value), GetParam().bus) << GetParam().value.value_or("<absent>");
}

// The mixed values fix the precedence: "bluetooth-usb" is Usb and "pci-hdmi" is Pci, so a match
// for Usb must be tried before Bluetooth, and Pci before Hdmi. "PCI" gives Other because matching
// is case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    DeviceRules, BusTable,
    ::testing::Values(BusCase{"usb", DeviceBus::Usb}, BusCase{"bluetooth", DeviceBus::Bluetooth},
                      BusCase{"bluetooth-usb", DeviceBus::Usb}, BusCase{"pci", DeviceBus::Pci},
                      BusCase{"PCI", DeviceBus::Other}, BusCase{"hdmi", DeviceBus::Hdmi},
                      BusCase{"pci-hdmi", DeviceBus::Pci}, BusCase{"isa", DeviceBus::Other},
                      BusCase{std::nullopt, DeviceBus::Other}));

// Synthetic sink info: the rig's null sinks have no ports.
struct PortCase {
    const char* active_port; // nullptr: no active port
    // False with a non-null active_port builds a port that is active but has a null name, which
    // must give no answer instead of being read.
    bool port_has_name;
    std::optional<bool> classified;
    // Differs from classified for speakers: the classification is false, but the headphone check
    // gives no answer. In this table the check yields true or nothing.
    std::optional<bool> check_answer;
};

class PortTable : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortTable, ClassifiesTheActivePort) {
    const auto& c = GetParam();
    pa_sink_port_info port{};
    port.name = c.port_has_name ? const_cast<char*>(c.active_port) : nullptr;
    // PulseAudio ends its port array with a null pointer, so the synthetic one does too. The port
    // and the array live on the stack, and the sink points at them until both calls are done.
    pa_sink_port_info* ports[] = {&port, nullptr};
    pa_sink_info sink{};
    sink.name = "alsa_output.test";
    if (c.active_port) {
        sink.n_ports = 1;
        sink.ports = ports;
        sink.active_port = &port;
    }
    EXPECT_EQ(classify_active_port(sink), c.classified) << (c.active_port ? c.active_port : "none");
    EXPECT_EQ(headphone_answer(sink), c.check_answer) << (c.active_port ? c.active_port : "none");
}

// Matching ignores case and looks inside the name, as "Analog-Output-HEADPHONES" and "Headset
// Earpiece" show. The last two cases are an active port without a name and a sink without an
// active port; both give nothing, not false.
INSTANTIATE_TEST_SUITE_P(
    DeviceRules, PortTable,
    ::testing::Values(PortCase{"analog-output-headphones", true, true, true},
                      PortCase{"Analog-Output-HEADPHONES", true, true, true},
                      PortCase{"headset-output", true, true, true},
                      PortCase{"Headset Earpiece", true, true, true},
                      PortCase{"analog-output-speaker", true, false, std::nullopt},
                      PortCase{"analog-output-lineout", true, false, std::nullopt},
                      PortCase{"x", false, std::nullopt, std::nullopt},
                      PortCase{nullptr, false, std::nullopt, std::nullopt}));

struct NormalizeCase {
    const char* text;
    const char* normalized;
};

class NormalizeTable : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeTable, NormalizesBluetoothDescriptions) {
    EXPECT_EQ(normalize_bluetooth_name(GetParam().text), GetParam().normalized);
}

INSTANTIATE_TEST_SUITE_P(
    DeviceRules, NormalizeTable,
    ::testing::Values(NormalizeCase{"Desk Headset Hands-Free AG Audio", "desk headset"},
                      NormalizeCase{"Desk Headset", "desk headset"},
                      NormalizeCase{"Desk Headset Hands-Free", "desk headset"},
                      NormalizeCase{"Desk Headset handsfree", "desk headset"},
                      NormalizeCase{"Desk Headset  Hands Free", "desk headset"},
                      NormalizeCase{"\u00a0Desk\u2003 Hands-Free", "desk"},
                      NormalizeCase{"  Desk Headset ", "  desk headset "},
                      NormalizeCase{" Hands-Free", ""},
                      NormalizeCase{"\u00c9couteurs Hands-Free", "\u00e9couteurs"},
                      NormalizeCase{"ÄÖÜ", "äöü"}));

namespace {

// Builds a device as the default-input query would report it. Volume and mute are left alone,
// since the matching tests do not look at them.
AudioDevice input(std::string name, std::string description, DeviceBus bus) {
    AudioDevice d;
    d.name = std::move(name);
    d.description = std::move(description);
    d.kind = DeviceKind::Input;
    d.is_default = true;
    d.bus = bus;
    return d;
}

} // namespace

TEST(Handoff, SameHeadsetUnderAnotherProfileStillMatches) {
    HandoffWatcher watcher("bluez_input.AA.a2dp", "Desk Headset");
    // The names differ, so the match has to come from the descriptions: both normalize to "desk
    // headset".
    EXPECT_TRUE(still_matches(
        watcher, input("bluez_input.AA.hfp", "Desk Headset Hands-Free AG Audio", DeviceBus::Bluetooth)));
    EXPECT_TRUE(watcher.still_ours);
}

TEST(Handoff, MovingAwayClearsForGood) {
    HandoffWatcher watcher("bluez_input.AA", "Desk Headset");
    EXPECT_FALSE(still_matches(watcher, input("alsa_input.usb", "USB Mic", DeviceBus::Usb)));
    // This input equals the watched one in name and description. It is still refused, because the
    // USB default in the call before cleared the watcher and nothing sets it again.
    EXPECT_FALSE(still_matches(watcher, input("bluez_input.AA", "Desk Headset", DeviceBus::Bluetooth)));
}

TEST(Handoff, OtherBluetoothDeviceDoesNotMatch) {
    HandoffWatcher watcher("bluez_input.AA", "Desk Headset");
    // Being on the Bluetooth bus is not enough: here neither the name nor the description agrees.
    EXPECT_FALSE(still_matches(watcher, input("bluez_input.BB", "Car Kit", DeviceBus::Bluetooth)));
}

TEST(Handoff, NoDefaultInputLeavesTheFlagSet) {
    HandoffWatcher watcher("bluez_input.AA", "Desk Headset");
    // No default input is a "no" for this call but not proof that the user moved away, so the flag
    // survives. The next call then matches by name alone, as the description "x" cannot help.
    EXPECT_FALSE(still_matches(watcher, std::nullopt));
    EXPECT_TRUE(watcher.still_ours);
    EXPECT_TRUE(still_matches(watcher, input("bluez_input.AA", "x", DeviceBus::Bluetooth)));
}

// With a list of accepted names, neither bus nor description counts. The USB input passes because
// it is listed; "bluez_input.BB" fails although its description is the watched one.
TEST(Handoff, AcceptedNamesDecideAlone) {
    HandoffWatcher watcher("bluez_input.AA", "Desk Headset",
                           std::vector<std::string>{"alsa_input.usb", "bluez_input.AA"});
    EXPECT_TRUE(still_matches(watcher, input("alsa_input.usb", "USB Mic", DeviceBus::Usb)));
    EXPECT_FALSE(still_matches(watcher, input("bluez_input.BB", "Desk Headset", DeviceBus::Bluetooth)));
}

namespace {

// A socket that only counts who connects: shows whether a call contacted "the server".
class ListeningSocket {
public:
    // The socket must be bound and listening before PULSE_SERVER names it, so that a client's
    // connect succeeds through the backlog although nobody accepts yet. SOCK_NONBLOCK lets
    // contacted() return at once when nobody came.
    ListeningSocket() {
        m_path = (m_dir / "native").string();
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copying one byte less than the array holds keeps the final zero of the zeroed struct, so
        // the path stays terminated.
        std::strncpy(addr.sun_path, m_path.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(listen(m_fd, 8), 0);
        setenv("PULSE_SERVER", ("unix:" + m_path).c_str(), 1);
    }
    ~ListeningSocket() {
        unsetenv("PULSE_SERVER");
        close(m_fd);
    }
    // Takes one waiting connection off the queue, so a true answer uses that connection up and a
    // second call reports on the next one.
    bool contacted() {
        int peer = accept(m_fd, nullptr, nullptr);
        if (peer < 0) return false;
        close(peer);
        return true;
    }

private:
    testkit::TempDir m_dir;
    std::string m_path;
    int m_fd = -1;
};

} // namespace

TEST(Handoff, WithoutLiveWatchersTheServerIsNotContacted) {
    ListeningSocket server;
    EXPECT_FALSE(is_own_bluetooth_handoff());
    {
        auto watcher = std::make_shared<HandoffWatcher>("bluez_input.AA", "Desk Headset");
        // The watcher dies at the end of this block. The check after it must again find nobody to
        // ask for, so registering must not keep a watcher alive by itself.
        add_handoff_watcher(watcher);
    }
    EXPECT_FALSE(is_own_bluetooth_handoff());
    EXPECT_FALSE(server.contacted());
}

TEST(Handoff, LiveWatcherAsksTheServer) {
    ListeningSocket server;
    auto watcher = std::make_shared<HandoffWatcher>("bluez_input.AA", "Desk Headset");
    add_handoff_watcher(watcher);
    // The socket never answers: the default input cannot be read, which counts as none.
    EXPECT_FALSE(is_own_bluetooth_handoff());
    EXPECT_TRUE(server.contacted());
    // An unreadable default is treated like no default, so a silent server must not end the
    // handoff.
    EXPECT_TRUE(watcher->still_ours);
}

// The kind of error picks the prefix and the given text follows unchanged, which is why the second
// form says "Failed to set default" twice.
TEST(DeviceError, DisplayForms) {
    EXPECT_EQ(AudioDeviceError::audio_system("PulseAudio connection timeout").error.display(),
              "Audio system error: PulseAudio connection timeout");
    EXPECT_EQ(AudioDeviceError::set_default("Failed to set default source: mic").error.display(),
              "Failed to set default device: Failed to set default source: mic");
}

struct ExclusionCase {
    // Nothing is what the source listing passes: it judges by label and leaves the name rule out.
    std::optional<std::string> name;
    const char* description;
    bool excluded;
};

class ExclusionTable : public ::testing::TestWithParam<ExclusionCase> {};

TEST_P(ExclusionTable, HidesNullMonitorsAndDiscardDevices) {
    const auto& c = GetParam();
    std::optional<std::string_view> name;
    if (c.name) name = *c.name;
    EXPECT_EQ(is_excluded_input(name, c.description), c.excluded)
        << c.name.value_or("<none>") << " / " << c.description;
}

// The near misses mark the limits. "nul" and "nulls" are not the full name, and "null" as a
// description does not count. "Monitor off" has an "f" where "monitor of " needs a space. "Discard
// all sample" is one letter short of the required prefix. The monitor texts match anywhere in the
// description, in either case.
INSTANTIATE_TEST_SUITE_P(
    DeviceRules, ExclusionTable,
    ::testing::Values(ExclusionCase{"null", "Whatever", true}, ExclusionCase{"NuLL", "Mic", true},
                      ExclusionCase{"nul", "Mic", false}, ExclusionCase{"nulls", "Mic", false},
                      ExclusionCase{std::nullopt, "null", false},
                      ExclusionCase{std::nullopt, "alsa_output.pci.MONITOR", true},
                      ExclusionCase{std::nullopt, "Monitor of Speakers", true},
                      ExclusionCase{std::nullopt, "Remapped MONITOR OF x", true},
                      ExclusionCase{std::nullopt, "Monitor off", false},
                      ExclusionCase{std::nullopt, "DISCARD ALL SAMPLES (void)", true},
                      ExclusionCase{std::nullopt, "Discard all sample", false},
                      ExclusionCase{std::nullopt, "Built-in Microphone", false}));
