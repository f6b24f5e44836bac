// Rules of the system-audio back ends that need no server: the sink choice over given lists,
// which sink inputs count, the data window of a PipeWire block, the channel downmix and the
// loop quit signal.
#include "audio_speaker/pipewire_capture.h"
#include "audio_speaker/sink_choice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <poll.h>

using namespace audio_actual;

namespace {

// Feeds fixed values to the functions behind the system-audio back ends and compares what comes
// back. The parameterised suites take rows from case tables, whose name field also becomes the
// test name. The downmix tests turn floats into bytes, send them through rt_ring_write_mean into a
// ring and drain the consumer to see what arrived, while the quit test polls a descriptor between
// posts and a drain. kSinks is the list shared by the choice cases; its indexes 4, 7 and 9 differ
// from the list positions, so mixing up the two would show.
const std::vector<SinkCandidate> kSinks = {
    {"a", "a.monitor", 4}, {"b", "b.monitor", 7}, {"c", "c.monitor", 9}};

struct ChoiceCase {
    const char* name;
    // Sink indexes, matched with the last value of each kSinks entry; they may repeat and come in
    // any order.
    std::vector<std::uint32_t> playing;
    std::optional<std::string> default_sink;
    std::optional<std::string> chosen;
    bool followed;
};
// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class ActiveSink : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ActiveSink, Chooses) {
    const auto& c = GetParam();
    // Starts as the opposite of the expected value, so a function that leaves the flag untouched
    // fails, also when the answer is false.
    bool followed = !c.followed;
    auto chosen = choose_active_sink(kSinks, c.playing, c.default_sink, &followed);
    EXPECT_EQ(chosen ? std::optional(chosen->name) : std::nullopt, c.chosen);
    EXPECT_EQ(followed, c.followed);
}

// The order of kSinks decides, not the order of playing: {9, 7} gives "b" because index 7 stands
// before 9 in the list. An unknown index such as 99 matches nothing, and the flag stays false when
// no sink is chosen. "A" does not match "a", so "a" is picked as a followed sink and not as the
// default.
INSTANTIATE_TEST_SUITE_P(
    Cases, ActiveSink,
    ::testing::Values(ChoiceCase{"nothing_playing", {}, "a", std::nullopt, false},
                      ChoiceCase{"default_among_playing", {9, 4, 9}, "a", "a", false},
                      ChoiceCase{"only_a_non_default", {7}, "a", "b", true},
                      ChoiceCase{"first_in_server_order_without_default", {9, 7}, std::nullopt, "b", true},
                      ChoiceCase{"default_not_playing", {9}, "a", "c", true},
                      ChoiceCase{"unknown_sink_index", {99}, "a", std::nullopt, false},
                      ChoiceCase{"name_must_match_exactly", {4}, "A", "a", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct InputCase {
    const char* name;
    std::optional<std::string> pid;
    bool corked;
    bool counts;
};
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class SinkInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(SinkInput, Counts) {
    const auto& c = GetParam();
    EXPECT_EQ(sink_input_counts(c.pid, c.corked, "4242"), c.counts);
}

// A corked stream is out whatever its id, and a missing id counts as another program. Ids are
// compared as text, so "04242" is not the own id "4242".
INSTANTIATE_TEST_SUITE_P(Cases, SinkInput,
                         ::testing::Values(InputCase{"other_program", "17", false, true},
                                           InputCase{"own_process", "4242", false, false},
                                           InputCase{"no_process_id", std::nullopt, false, true},
                                           InputCase{"corked_other", "17", true, false},
                                           InputCase{"corked_without_id", std::nullopt, true, false},
                                           InputCase{"id_is_text_not_number", "04242", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Because ids are compared as text, a leading zero or other padding here would make the process
// count its own streams as foreign.
TEST(SinkChoiceRules, OwnProcessIdIsPlainDecimal) {
    const auto pid = own_process_id();
    ASSERT_FALSE(pid.empty());
    EXPECT_NE(pid.front(), '0');
    EXPECT_EQ(pid, std::to_string(::getpid()));
}

struct WindowCase {
    const char* name;
    std::uint32_t maxsize, offset, size;
    std::size_t start, length;
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class ChunkWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ChunkWindow, HonoursOffsetAndBlockEnd) {
    const auto& c = GetParam();
    std::vector<std::byte> block(c.maxsize);
    auto bytes = chunk_bytes(block.data(), c.maxsize, c.offset, c.size);
    // The distance from the block start is checked even for the empty case, so the returned view
    // must point into the block and not be a null one.
    EXPECT_EQ(bytes.data() - block.data(), static_cast<std::ptrdiff_t>(c.start));
    EXPECT_EQ(bytes.size(), c.length);
}

// The offset is taken modulo the block size: 4608 in a block of 4096 becomes 512. The length is
// then cut at the block end and does not wrap: offset 3072 leaves 4096 - 3072 = 1024 of the 2048
// bytes asked for.
INSTANTIATE_TEST_SUITE_P(Cases, ChunkWindow,
                         ::testing::Values(WindowCase{"whole", 4096, 0, 4096, 0, 4096},
                                           WindowCase{"offset", 4096, 256, 1024, 256, 1024},
                                           WindowCase{"size_beyond_block", 4096, 0, 8192, 0, 4096},
                                           WindowCase{"offset_and_size_beyond", 4096, 3072, 2048, 3072, 1024},
                                           WindowCase{"offset_wraps", 4096, 4096 + 512, 512, 512, 512},
                                           WindowCase{"empty", 4096, 0, 0, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BlockWindow, UnmappedBlockIsEmpty) {
    EXPECT_TRUE(chunk_bytes(nullptr, 4096, 0, 4096).empty());
    // A mapped block of size zero has no valid offset, so the result is empty even though the
    // pointer is good and one byte is asked for.
    std::byte one{};
    EXPECT_TRUE(chunk_bytes(&one, 0, 0, 1).empty());
}

std::vector<std::byte> as_bytes(const std::vector<float>& samples) {
    std::vector<std::byte> out(samples.size() * sizeof(float));
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

std::vector<float> drain(RingConsumer& consumer) {
    // Makes room for ring_capacity samples, pops once and shrinks to the count that pop returned,
    // so an empty ring gives an empty vector.
    std::vector<float> out(ring_capacity);
    out.resize(consumer.pop(out.data(), out.size()));
    return out;
}

TEST(Downmix, MeanOfEveryChannel) {
    auto ring = make_sample_ring(1024);
    std::vector<float> scratch(8);
    // Three frames of three channels, then half a frame that must be left out.
    const auto bytes = as_bytes({0.3f, 0.6f, 0.0f, -1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.9f, 0.5f});
    // The frame means are (0.3 + 0.6 + 0) / 3 = 0.3, (-1 + 1 + 0) / 3 = 0 and 0.9 / 3 = 0.3. The
    // leftover sample shows up neither as written nor as dropped.
    auto r = rt_ring_write_mean(bytes, 3, scratch, ring.producer);
    EXPECT_EQ(r.written, 3u);
    EXPECT_EQ(r.dropped, 0u);
    const auto got = drain(ring.consumer);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_FLOAT_EQ(got[0], 0.3f);
    EXPECT_FLOAT_EQ(got[1], 0.0f);
    EXPECT_FLOAT_EQ(got[2], 0.3f);
}

TEST(Downmix, RightChannelOnlyArrivesAtHalfLevel) {
    auto ring = make_sample_ring(4096);
    std::vector<float> scratch(writer_scratch_samples);
    std::vector<float> stereo;
    for (int i = 0; i < 960; ++i) {
        stereo.push_back(0.0f);
        stereo.push_back(0.5f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * i / 48000.0)));
    }
    auto r = rt_ring_write_mean(as_bytes(stereo), 2, scratch, ring.producer);
    ASSERT_EQ(r.written, 960u);
    const auto got = drain(ring.consumer);
    // The left channel is silent, so each mean is (0 + right) / 2; the right sample of frame i
    // sits at 2 * i + 1.
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_FLOAT_EQ(got[i], 0.5f * stereo[2 * i + 1]);
}

TEST(Downmix, MonoPassesThroughInScratchSizedPieces) {
    auto ring = make_sample_ring(1024);
    // Ten samples do not fit a scratch of three, so the writer needs at least four pieces and must
    // keep their order across the joins.
    std::vector<float> scratch(3);
    std::vector<float> mono(10);
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<float>(i);
    auto r = rt_ring_write_mean(as_bytes(mono), 1, scratch, ring.producer);
    EXPECT_EQ(r.written, 10u);
    EXPECT_EQ(drain(ring.consumer), mono);
}

TEST(Downmix, FullRingDropsAndCounts) {
    auto ring = make_sample_ring(16);
    std::vector<float> scratch(8);
    // Forty frames meet a ring with room for 16, which leaves 24 to drop. Both counts are in
    // frames, not in input samples, of which there are 80.
    std::vector<float> stereo(2 * 40, 0.25f);
    auto r = rt_ring_write_mean(as_bytes(stereo), 2, scratch, ring.producer);
    EXPECT_EQ(r.written, 16u);
    EXPECT_EQ(r.dropped, 24u);
    EXPECT_EQ(r.written + r.dropped, 40u);
}

TEST(Downmix, NoChannelsWritesNothing) {
    auto ring = make_sample_ring(16);
    std::vector<float> scratch(8);
    // A mean over zero channels has no divisor, so the input is ignored and not even counted as
    // dropped.
    auto r = rt_ring_write_mean(as_bytes({1.0f, 2.0f}), 0, scratch, ring.producer);
    EXPECT_EQ(r.written + r.dropped, 0u);
}

bool readable(int fd) {
    // The zero timeout makes poll report the present state at once, so a descriptor that is not
    // ready gives false instead of blocking the test.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

TEST(LoopQuitSignal, TwoPostsWakeOnceAndStayRequested) {
    auto quit = std::make_shared<LoopQuit>();
    EXPECT_FALSE(quit->requested());
    EXPECT_FALSE(readable(quit->fd()));
    post_loop_quit(quit);
    post_loop_quit(quit);
    EXPECT_TRUE(quit->requested());
    EXPECT_TRUE(readable(quit->fd()));
    // One drain clears the wake-up of both posts. The request itself must outlive it, or a loop
    // that drains first and checks afterwards would miss the quit.
    quit->drain();
    EXPECT_FALSE(readable(quit->fd()));
    EXPECT_TRUE(quit->requested());
    post_loop_quit(nullptr); // a capture without a sender: nothing happens
}

} // namespace
