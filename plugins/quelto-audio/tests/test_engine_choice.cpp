#include "quelto_audio/engine_choice.h"

#include "quelto_audio/detail/localvqe_load.h"
#include "log/log.h"
#include "quelto_audio/recording_strings.h"
#include "localvqe_fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>

using quelto_audio::choose_echo_engine;
using quelto_audio::read_echo_choice_inputs;

namespace {

// A null value makes ScopedEnv remove the variable, while "" sets it to empty text. The two differ
// for the engine name, where an empty value still overrides the setting.
const char* const unset = nullptr;

// Sets or unsets an environment variable for one test and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        // The old value is copied before the change, because setenv and unsetenv may invalidate
        // the pointer that getenv returned.
        if (const char* old = std::getenv(name)) m_old = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // An empty m_old means that the variable did not exist before, so it is removed again and not
    // left as an empty string.
    ~ScopedEnv() {
        if (m_old) ::setenv(m_name, m_old->c_str(), 1);
        else ::unsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive this object.
    const char* m_name;
    std::optional<std::string> m_old;
};

// Fills in the paths and digests known only at build time, so the case table can use plain
// literals. Text without a placeholder comes back unchanged. The braces belong to the key, so
// `{ok}` does not match inside `{digest_ok}`.
std::string expand(std::string text) {
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{lib}", FAKE_LOCALVQE_LIB},
          {"{ok}", fixtures + "/localvqe_ok.model"},
          {"{rate48k}", fixtures + "/localvqe_rate48k.model"},
          {"{missing}", fixtures + "/missing.model"},
          {"{digest_rate48k}", DIGEST_RATE48K},
          {"{digest_ok}", DIGEST_OK}}) {
        // Each search starts again at the beginning, so a value that contained its own key would
        // keep this loop running forever.
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
            text.replace(at, key.size(), value);
    }
    return text;
}

} // namespace

// One row of the matrix: the environment and setting going in, then the events and engine expected
// out. A row names an engine for the info event, for the warning, or for neither; no row has both.
struct ChoiceCase {
    const char* name;
    const char* env_engine; // nullptr: unset
    const char* setting;
    const char* lib;   // nullptr: unset; "{lib}" is the stand-in library
    const char* model; // nullptr: unset
    bool echo_control;
    const char* info_engine; // engine of the info event, nullptr: none
    const char* warn_engine; // engine of the warning, nullptr: none
    // A row with a warn_engine must give this text too, because expand builds a std::string from
    // it and cannot take null.
    const char* warn_error;
    // False for DTLN too: it is logged as the chosen engine, yet choose_echo_engine returns null
    // for it.
    bool engine_built;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case name in place of
// the struct's raw bytes.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class EngineChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(EngineChoice, WritesTheExpectedEvents) {
    const auto& c = GetParam();
    // A null entry becomes "" here, so the lines below test the table's pointer again to keep an
    // unset variable apart from an empty one.
    const std::string lib = c.lib ? expand(c.lib) : "", model = c.model ? expand(c.model) : "";
    ScopedEnv env_engine(quelto_audio::env_aec_engine, c.env_engine);
    ScopedEnv env_lib(quelto_audio::env_localvqe_lib, c.lib ? lib.c_str() : unset);
    ScopedEnv env_model(quelto_audio::env_localvqe_model, c.model ? model.c_str() : unset);

    int loads = 0;
    // The loader with the digest of the test model; the build's own digest is for real models.
    const quelto_audio::LocalVqeLoader loader = [&loads](const auto& l, const auto& m) {
        // Counted before loading, so a failed attempt counts as well.
        ++loads;
        return quelto_audio::detail::load_localvqe_engine_expecting(l, m, DIGEST_OK);
    };
    // The capture has to exist before the engine is chosen, as the events are written during that
    // call.
    qlog::Capture logs;
    const auto engine = choose_echo_engine(read_echo_choice_inputs(c.setting), c.echo_control, loader);

    EXPECT_EQ(engine != nullptr, c.engine_built);
    const auto info = logs.with_message(quelto_audio::msg_echo_canceller);
    const auto warn = logs.with_message(quelto_audio::msg_echo_canceller_unavailable);
    // The sizes are asserted, not just expected, because the checks below index the first record.
    ASSERT_EQ(info.size(), c.info_engine ? 1u : 0u);
    ASSERT_EQ(warn.size(), c.warn_engine ? 1u : 0u);
    if (c.info_engine) {
        EXPECT_EQ(info[0].level, qlog::Level::info);
        EXPECT_EQ(info[0].target, "quelto_audio");
        EXPECT_EQ(info[0].field("engine"), c.info_engine);
    }
    if (c.warn_engine) {
        EXPECT_EQ(warn[0].level, qlog::Level::warn);
        EXPECT_EQ(warn[0].target, "quelto_audio");
        EXPECT_EQ(warn[0].field("engine"), c.warn_engine);
        EXPECT_EQ(warn[0].field("error"), expand(c.warn_error));
    }
    // The count is checked only with echo control off.
    if (!c.echo_control) {
        EXPECT_EQ(loads, 0) << "no library is loaded with echo control off";
    }
}

// The rows run from engine names, through missing, empty or wrong paths, to echo control being
// off. An empty variable overrides a `localvqe14` setting and gives `dtln`, whereas one with
// invalid UTF-8 is ignored and leaves `aec3` from the setting in force. Each row's name becomes
// part of a test name, so it must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Matrix, EngineChoice,
    ::testing::Values(
        ChoiceCase{"default_dtln", unset, "dtln", nullptr, nullptr, true, "dtln", nullptr, nullptr, false},
        ChoiceCase{"empty_env_overrides_setting", "", "localvqe14", "{lib}", "{ok}", true, "dtln", nullptr, nullptr, false},
        ChoiceCase{"env_mixed_case_localvqe", "LocalVQE14", "dtln", "{lib}", "{ok}", true, "localvqe14", nullptr, nullptr, true},
        ChoiceCase{"env_short_name_with_blanks", " LVQE14 ", "dtln", "{lib}", "{ok}", true, "localvqe14", nullptr, nullptr, true},
        ChoiceCase{"setting_localvqe", unset, "localvqe14", "{lib}", "{ok}", true, "localvqe14", nullptr, nullptr, true},
        ChoiceCase{"env_unknown_is_dtln_without_warning", "localvqe", "aec3", nullptr, nullptr, true, "dtln", nullptr, nullptr, false},
        ChoiceCase{"env_invalid_utf8_is_ignored", "\xff\xfe", "aec3", nullptr, nullptr, true, nullptr, "aec3",
                   "AEC3 is not in this build (it needs the build option aec3)", false},
        ChoiceCase{"aec3_falls_back", unset, "aec3", nullptr, nullptr, true, nullptr, "aec3",
                   "AEC3 is not in this build (it needs the build option aec3)", false},
        ChoiceCase{"no_library_path", unset, "localvqe14", nullptr, "{ok}", true, nullptr, "localvqe14",
                   "LocalVQE: no library path (QUELTO_LOCALVQE_LIB)", false},
        ChoiceCase{"empty_library_path", unset, "localvqe14", "", "{ok}", true, nullptr, "localvqe14",
                   "LocalVQE: no library path (QUELTO_LOCALVQE_LIB)", false},
        ChoiceCase{"no_model_path", unset, "localvqe14", "{lib}", nullptr, true, nullptr, "localvqe14",
                   "LocalVQE: no model path (QUELTO_LOCALVQE_MODEL)", false},
        ChoiceCase{"unreadable_model_shows_outer_message_only", unset, "localvqe14", "{lib}", "{missing}", true,
                   nullptr, "localvqe14", "reading {missing}", false},
        ChoiceCase{"model_digest_mismatch", unset, "localvqe14", "{lib}", "{rate48k}", true, nullptr, "localvqe14",
                   "{rate48k}: sha256 {digest_rate48k}, expected {digest_ok}", false},
        ChoiceCase{"library_not_loadable", unset, "localvqe14", "/nonexistent/liblocalvqe.so", "{ok}", true,
                   nullptr, "localvqe14", "loading /nonexistent/liblocalvqe.so", false},
        ChoiceCase{"echo_off_aec3_silent", unset, "aec3", nullptr, nullptr, false, nullptr, nullptr, nullptr, false},
        ChoiceCase{"echo_off_localvqe_silent", unset, "localvqe14", "{lib}", "{ok}", false, nullptr, nullptr, nullptr, false},
        ChoiceCase{"echo_off_dtln_silent", unset, "dtln", nullptr, nullptr, false, nullptr, nullptr, nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EngineChoiceInputs, PathsAreRawAndEmptyCountsAsUnset) {
    ScopedEnv engine(quelto_audio::env_aec_engine, unset);
    // The byte 0xFF is not valid UTF-8. Unlike an engine name, a path must come through byte for
    // byte.
    ScopedEnv lib(quelto_audio::env_localvqe_lib, "/opt/\xff/lib.so");
    ScopedEnv model(quelto_audio::env_localvqe_model, "");
    const auto inputs = read_echo_choice_inputs("lvqe14");
    // With the variable unset, the setting is handed on as written, not yet turned into an engine.
    EXPECT_EQ(inputs.engine_name, "lvqe14");
    EXPECT_EQ(inputs.localvqe_lib, "/opt/\xff/lib.so");
    EXPECT_FALSE(inputs.localvqe_model);
}

TEST(EngineChoiceInputs, ChosenEngineProcessesFrames) {
    // The variable must win over the `dtln` setting passed below, which would give no engine
    // object.
    ScopedEnv engine(quelto_audio::env_aec_engine, "localvqe14");
    const std::string model = fixtures + "/localvqe_ok.model";
    ScopedEnv lib(quelto_audio::env_localvqe_lib, FAKE_LOCALVQE_LIB);
    ScopedEnv mdl(quelto_audio::env_localvqe_model, model.c_str());
    auto echo = choose_echo_engine(
        read_echo_choice_inputs("dtln"), true, [](const auto& l, const auto& m) {
            // If this digest did not fit the model file, no engine would be built and the
            // assertion below would end the test.
            return quelto_audio::detail::load_localvqe_engine_expecting(l, m, DIGEST_OK);
        });
    ASSERT_TRUE(echo);
    const std::vector<float> mic(1920, 0.5f), far(1920, 0.25f);
    const auto out = echo->process(mic, far);
    ASSERT_EQ(out.size(), 1920u);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_FLOAT_EQ(out[1919], 0.5f * 0.5f - 0.25f * 0.25f);
}
