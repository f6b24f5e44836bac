/*
 * Checks how engine names are parsed and which names are written to the log. Parsing ignores case
 * and surrounding white space, and blank text means DTLN.
 */
#include "quelto_audio/engines.h"

#include <gtest/gtest.h>

using quelto_audio::AecEngine;

// A text and the engine it must give; nullopt marks a name that is not recognised.
struct EngineName {
    const char* text;
    std::optional<AecEngine> engine;
};

// Quotes make blank names and stray white space visible in test output.
void PrintTo(const EngineName& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class AecEngineNames : public ::testing::TestWithParam<EngineName> {};

TEST_P(AecEngineNames, Parse) {
    EXPECT_EQ(quelto_audio::parse_aec_engine(GetParam().text), GetParam().engine) << '"' << GetParam().text << '"';
}

// White space is dropped only at the ends: ` LVQE14 ` is accepted, `lvqe 14` is not.
INSTANTIATE_TEST_SUITE_P(
    Engines, AecEngineNames,
    ::testing::Values(EngineName{"dtln", AecEngine::Dtln}, EngineName{"", AecEngine::Dtln},
                      EngineName{" \t\n", AecEngine::Dtln}, EngineName{"DTLN", AecEngine::Dtln},
                      EngineName{"aec3", AecEngine::Aec3}, EngineName{"localvqe14", AecEngine::LocalVqe},
                      EngineName{" LVQE14 ", AecEngine::LocalVqe}, EngineName{"LocalVQE14", AecEngine::LocalVqe},
                      // Unicode white space: no-break space, ideographic space, line separator.
                      EngineName{"\xC2\xA0lvqe14\xE3\x80\x80", AecEngine::LocalVqe},
                      EngineName{"\xE2\x80\xA8" "aec3", AecEngine::Aec3},
                      EngineName{"localvqe", std::nullopt}, EngineName{"dtln2", std::nullopt},
                      EngineName{"lvqe 14", std::nullopt}, EngineName{"webrtc", std::nullopt},
                      // A zero-width space is not white space.
                      EngineName{"\xE2\x80\x8B" "dtln", std::nullopt}));

TEST(Engines, LogNames) {
    // Each log name is also accepted by the parser, as the table above shows; `localvqe` without
    // the 14 is not.
    EXPECT_EQ(quelto_audio::aec_engine_log_name(AecEngine::Dtln), "dtln");
    EXPECT_EQ(quelto_audio::aec_engine_log_name(AecEngine::Aec3), "aec3");
    EXPECT_EQ(quelto_audio::aec_engine_log_name(AecEngine::LocalVqe), "localvqe14");
}
