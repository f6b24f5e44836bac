// The feed's generation and its threads: the latest start owns the feed, a stop ends it, and
// stop_all leaves no thread behind.
#include "stages/feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(Feed, TheLatestStartOwnsTheFeedAndStopAllJoinsEveryThread) {
    quelto::Feed feed;
    EXPECT_EQ(feed.generation(), 0u);
    std::mutex mutex;
    std::vector<std::uint64_t> started, ended;
    auto body = [&](const std::atomic<std::uint64_t>& generation, std::uint64_t mine) {
        {
            std::lock_guard lock(mutex);
            started.push_back(mine);
        }
        while (generation.load() == mine) std::this_thread::sleep_for(1ms);
        std::lock_guard lock(mutex);
        ended.push_back(mine);
    };
    feed.start(body);
    feed.start(body); // ends the first
    auto wait_for = [&](std::size_t n) {
        for (int i = 0; i < 30000; ++i) {
            {
                std::lock_guard lock(mutex);
                if (ended.size() >= n) return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };
    ASSERT_TRUE(wait_for(1));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(ended, std::vector<std::uint64_t>{1});
    }
    feed.stop();
    EXPECT_EQ(feed.generation(), 3u);
    ASSERT_TRUE(wait_for(2));
    feed.start(body);
    feed.stop_all(); // returns only once that feed has ended too
    std::lock_guard lock(mutex);
    std::sort(started.begin(), started.end()); // the first two may begin in either order
    EXPECT_EQ(started, (std::vector<std::uint64_t>{1, 2, 4}));
    EXPECT_EQ(ended, (std::vector<std::uint64_t>{1, 2, 4}));
    EXPECT_EQ(feed.generation(), 5u);
}
