// The loader run against a stand-in library (fake_localvqe.c), expecting the digests of the
// fixture models; the public loader expects the build's own digest.
#include "quelto_audio/detail/localvqe_load.h"
#include "quelto_audio/localvqe.h"
#include "localvqe_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <dlfcn.h>

using quelto_audio::EngineError;
using quelto_audio::LocalVqeEngine;
using quelto_audio::LocalVqeLoad;

namespace {

const std::string fake_lib = FAKE_LOCALVQE_LIB;
// This library has no localvqe_reset, which makes the loader's symbol lookup fail.
const std::string fake_lib_without_reset = FAKE_LOCALVQE_NORESET_LIB;
const std::string ok_model = fixtures + "/localvqe_ok.model";

// The loader expecting the digest of fixtures/localvqe_ok.model.
LocalVqeLoad load(const std::optional<std::string>& library, const std::optional<std::string>& model) {
    // Any other model file fails the digest check here, so tests that need another fixture to get
    // past it call the detail loader with that fixture's digest.
    return quelto_audio::detail::load_localvqe_engine_expecting(library, model, DIGEST_OK);
}

// Different phases make the microphone and far-end signals differ, and the slow sine makes a block
// delivered at the wrong place show up as wrong values.
std::vector<float> wave(std::size_t n, float phase) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0.5f * std::sin(phase + 0.01f * static_cast<float>(i));
    return v;
}

// The unequal weights reveal swapped inputs: mic 0.4 and far 0.2 give 0.15, but the other way
// round they give 0.
float fake_output(float mic, float far) { return 0.5f * mic - 0.25f * far; }

// The counters belong to the loaded library and are shared by the tests of one process. Engine and
// reset counts are therefore compared with a value read at the start of the test, not with a fixed
// number.
class LocalVqe : public ::testing::Test {
protected:
    // Keeps the stand-in loaded so its counters survive the loader's dlclose.
    void SetUp() override {
        m_dl = ::dlopen(fake_lib.c_str(), RTLD_NOW);
        ASSERT_NE(m_dl, nullptr) << ::dlerror();
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, when there is no handle to close.
        if (m_dl) ::dlclose(m_dl);
    }
    // Looks the counter function up by name in the handle opened by SetUp; a missing symbol gives
    // -1 instead of a call through null.
    int counter(const char* name) {
        auto fn = reinterpret_cast<int (*)()>(::dlsym(m_dl, name));
        return fn ? fn() : -1;
    }
    std::unique_ptr<LocalVqeEngine> load_ok() {
        auto made = load(fake_lib, ok_model);
        // The message is recorded first because std::get throws on the error alternative and ends
        // the test there.
        if (auto* e = std::get_if<EngineError>(&made)) ADD_FAILURE() << e->message;
        return std::move(std::get<std::unique_ptr<LocalVqeEngine>>(made));
    }
    void* m_dl = nullptr;
};

// Turns both outcomes into text, so that one comparison checks the result and prints the loader's
// reason when it differs. The error's cause is left out.
std::string error_of(const LocalVqeLoad& made) {
    if (auto* e = std::get_if<EngineError>(&made)) return e->message;
    return "(loaded)";
}

} // namespace

// The result depends on how the build was configured: the fixture's digest loads, another digest
// is refused by name, and an empty one is refused with its own wording.
TEST_F(LocalVqe, PublicLoaderExpectsTheBuildsDigest) {
    const std::string built_in = BUILD_LOCALVQE_DIGEST;
    EXPECT_EQ(quelto_audio::expected_model_digest(), built_in);
    const auto made = quelto_audio::load_localvqe_engine(fake_lib, ok_model);
    if (built_in == DIGEST_OK) {
        EXPECT_EQ(error_of(made), "(loaded)");
    } else {
        const std::string expected = built_in.empty() ? "none (no model digest in this build)" : built_in;
        EXPECT_EQ(error_of(made), ok_model + ": sha256 " + DIGEST_OK + ", expected " + expected);
    }
}

TEST_F(LocalVqe, LoadsWithOneThreadAndFreedOptions) {
    const int engines = counter("fake_localvqe_live_engines");
    auto engine = load_ok();
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->hop(), 256u);
    EXPECT_EQ(counter("fake_localvqe_last_threads"), 1);
    // Checked while the engine is still alive: the options are needed only for creating it.
    EXPECT_EQ(counter("fake_localvqe_live_options"), 0);
    EXPECT_EQ(counter("fake_localvqe_live_engines"), engines + 1);
    // Resets the unique_ptr and so destroys the engine; engine->reset() would only restart its
    // stream.
    engine.reset();
    EXPECT_EQ(counter("fake_localvqe_live_engines"), engines) << "released engine is freed";
}

// The engine works in hops of 256, but each call must return as many samples as it was given.
// Starting the output with one hop of zeros makes this possible: 1920 samples hold seven hops,
// 1792 samples, and with the 256 zeros there are 2048 to deliver from.
TEST_F(LocalVqe, FrameInFrameOutOneHopLate) {
    auto engine = load_ok();
    const auto mic1 = wave(1920, 0.0f), far1 = wave(1920, 1.0f);
    const auto out1 = engine->process(mic1, far1);
    ASSERT_EQ(out1.size(), 1920u);
    EXPECT_EQ(engine->pending_samples(), 128u) << "seven hops of 256 processed";
    for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(out1[i], 0.0f) << i;
    for (std::size_t i = 256; i < 1920; ++i)
        ASSERT_FLOAT_EQ(out1[i], fake_output(mic1[i - 256], far1[i - 256])) << i;

    const auto mic2 = wave(1920, 2.0f), far2 = wave(1920, 3.0f);
    const auto out2 = engine->process(mic2, far2);
    ASSERT_EQ(out2.size(), 1920u);
    // The first hop of this output is still the end of the first call's input. Its samples 1664 to
    // 1791 were processed then, while 1792 to 1919 were pending and needed the first 128 samples
    // of this call to fill their hop.
    for (std::size_t i = 0; i < 256; ++i)
        ASSERT_FLOAT_EQ(out2[i], fake_output(mic1[1664 + i], far1[1664 + i])) << i;
    for (std::size_t i = 256; i < 1920; ++i)
        ASSERT_FLOAT_EQ(out2[i], fake_output(mic2[i - 256], far2[i - 256])) << i;
}

// The shorter input sets the length: 1000 samples make three hops and leave 232 pending, and the
// microphone's other 920 are not queued. An empty far end therefore yields no output and leaves
// the pending samples alone.
TEST_F(LocalVqe, ShorterOrEmptyFarEnd) {
    auto engine = load_ok();
    EXPECT_EQ(engine->process(wave(1920, 0), wave(1000, 0)).size(), 1000u);
    EXPECT_EQ(engine->pending_samples(), 1000u - 3u * 256u);
    const auto pending = engine->pending_samples();
    EXPECT_TRUE(engine->process(wave(1920, 0), {}).empty());
    EXPECT_EQ(engine->pending_samples(), pending);
}

// The first call leaves 128 samples pending. If they survived the reset, the first hop afterwards
// would mix old and new input and the values below would not match.
TEST_F(LocalVqe, ResetStartsOverWithZeros) {
    auto engine = load_ok();
    const int resets = counter("fake_localvqe_resets");
    engine->process(wave(1920, 0), wave(1920, 1));
    engine->reset();
    EXPECT_EQ(counter("fake_localvqe_resets"), resets + 1);
    EXPECT_EQ(engine->pending_samples(), 0u);
    const auto mic = wave(512, 4.0f), far = wave(512, 5.0f);
    const auto out = engine->process(mic, far);
    for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(out[i], 0.0f) << i;
    for (std::size_t i = 256; i < 512; ++i) ASSERT_FLOAT_EQ(out[i], fake_output(mic[i - 256], far[i - 256]));
}

TEST_F(LocalVqe, RefusedHopPassesTheMicrophoneThrough) {
    auto made = quelto_audio::detail::load_localvqe_engine_expecting(
        fake_lib, fixtures + "/localvqe_refuse.model", DIGEST_REFUSE);
    // Checked before std::get, which would throw on an error. The engine below is a reference into
    // made, so made has to outlive it.
    ASSERT_EQ(error_of(made), "(loaded)");
    auto& engine = *std::get<std::unique_ptr<LocalVqeEngine>>(made);
    const auto mic = wave(1280, 0.5f), far = wave(1280, 1.5f);
    const auto out = engine.process(mic, far);
    // Hops 0, 2 processed; hop 1 and 3 refused (every second call); output one hop late.
    for (std::size_t i = 256; i < 1280; ++i) {
        // Output 512 comes from input 256, which lies in hop 1, a refused one, so the microphone
        // sample is expected there. It is delayed by one hop like processed audio, which keeps the
        // stream aligned.
        const std::size_t in = i - 256;
        const bool refused = (in / 256) % 2 == 1;
        ASSERT_FLOAT_EQ(out[i], refused ? mic[in] : fake_output(mic[in], far[in])) << i;
    }
}

// Each fixture comes with its own digest, so that the loader gets past the digest check and
// refuses for the reason under test.
struct Refusal {
    const char* fixture;
    const char* digest;
    std::string want; // "{}" stands for the model path
};

// GoogleTest finds this by argument lookup and names the fixture in its messages instead of
// dumping the struct's bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.fixture; }

class LocalVqeRefusals : public LocalVqe, public ::testing::WithParamInterface<Refusal> {};

// An unchanged engine count shows that a refused model leaves no engine behind, and the options
// must be gone on these paths too.
TEST_P(LocalVqeRefusals, RefusesAndFreesTheEngine) {
    const int engines = counter("fake_localvqe_live_engines");
    const std::string model = fixtures + "/" + GetParam().fixture;
    std::string want = GetParam().want;
    // Only the message for a model that cannot be opened holds the placeholder; the others are
    // compared as written.
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, model);
    const auto made =
        quelto_audio::detail::load_localvqe_engine_expecting(fake_lib, model, GetParam().digest);
    EXPECT_EQ(error_of(made), want);
    EXPECT_EQ(counter("fake_localvqe_live_engines"), engines);
    EXPECT_EQ(counter("fake_localvqe_live_options"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Models, LocalVqeRefusals,
    ::testing::Values(
        Refusal{"localvqe_rate48k.model", DIGEST_RATE48K,
                "LocalVQE model runs 48000 Hz / hop 256, the capture runs 16000 Hz"},
        Refusal{"localvqe_hop0.model", DIGEST_HOP0,
                "LocalVQE model runs 16000 Hz / hop 0, the capture runs 16000 Hz"},
        Refusal{"localvqe_cannot_open.model", DIGEST_CANNOT_OPEN, "LocalVQE could not open {}"}));

TEST_F(LocalVqe, DigestMismatchIsRefusedBeforeTheLibraryIsOpened) {
    const std::string model = fixtures + "/localvqe_rate48k.model";
    // A library path that could not be loaded: the digest error must come first.
    const auto made = load(fixtures + "/no-such-lib.so", model);
    EXPECT_EQ(error_of(made),
              model + ": sha256 " + DIGEST_RATE48K + ", expected " + DIGEST_OK);
}

TEST_F(LocalVqe, MissingPathsAndUnreadableFiles) {
    EXPECT_EQ(error_of(load(std::nullopt, ok_model)),
              "LocalVQE: no library path (QUELTO_LOCALVQE_LIB)");
    // An empty path is treated like an absent one.
    EXPECT_EQ(error_of(load(std::string(), ok_model)),
              "LocalVQE: no library path (QUELTO_LOCALVQE_LIB)");
    EXPECT_EQ(error_of(load(fake_lib, std::nullopt)),
              "LocalVQE: no model path (QUELTO_LOCALVQE_MODEL)");
    EXPECT_EQ(error_of(load(fake_lib, std::string())),
              "LocalVQE: no model path (QUELTO_LOCALVQE_MODEL)");

    const std::string missing = fixtures + "/missing.model";
    const auto unread = load(fake_lib, missing);
    ASSERT_TRUE(std::holds_alternative<EngineError>(unread));
    EXPECT_EQ(std::get<EngineError>(unread).message, "reading " + missing);
    // The message says what was attempted, and the cause carries the system's text for the error
    // number.
    EXPECT_EQ(std::get<EngineError>(unread).cause, std::strerror(ENOENT));

    const std::string no_lib = fixtures + "/no-such-lib.so";
    const auto unloaded = load(no_lib, ok_model);
    ASSERT_TRUE(std::holds_alternative<EngineError>(unloaded));
    EXPECT_EQ(std::get<EngineError>(unloaded).message, "loading " + no_lib);
    // The dynamic loader's wording differs between systems, so only its presence is checked.
    EXPECT_TRUE(std::get<EngineError>(unloaded).cause.has_value());
}

TEST_F(LocalVqe, MissingFunctionGivesTheLoadersMessageAndClosesTheLibrary) {
    const auto made = load(fake_lib_without_reset, ok_model);
    const std::string message = error_of(made);
    EXPECT_NE(message.find("localvqe_reset"), std::string::npos) << message;
    EXPECT_EQ(::dlopen(fake_lib_without_reset.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr)
        << "the library was left open";
}
