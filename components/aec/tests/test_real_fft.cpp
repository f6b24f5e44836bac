/*
 * Checks the real-input FFT plans for scaling, argument checks and use from several threads. The
 * transforms return something that tests true on refusal, so ASSERT_FALSE marks a success. A
 * forward and an inverse plan of the same length are paired through n / 2 + 1 complex bins, and
 * neither direction normalises.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "aec/real_fft.h"

namespace {

TEST(RealFft, InverseOfForwardIsTheInputTimesTheLength) {
    for (std::size_t n : {512u, 32768u}) {
        const auto fwd = aec::RealFft::forward(n);
        const auto inv = aec::RealFft::inverse(n);
        aec::AlignedBuffer<float> in(n), back(n);
        aec::AlignedBuffer<std::complex<float>> bins(n / 2 + 1);
        for (std::size_t i = 0; i < n; ++i) in[i] = std::sin(0.37f * float(i)) + 0.25f;
        ASSERT_FALSE(fwd.forward(in.span(), bins.span()));
        ASSERT_FALSE(inv.inverse(bins.span(), back.span()));
        for (std::size_t i = 0; i < n; i += 97) ASSERT_NEAR(back[i] / float(n), in[i], 1e-4f) << n << " " << i;
        // Bin 0 is the plain sum of the samples: for 512 of them about 0.25 * 512 = 128, give or
        // take 1.024.
        EXPECT_NEAR(bins[0].real(), 0.25f * float(n) + 0.0f, float(n) * 2e-3f); // mean 0.25 plus sine leakage
    }
}

TEST(RealFft, RefusesWrongLengthsAndComplexEdgeBins) {
    const auto fwd = aec::RealFft::forward(512);
    const auto inv = aec::RealFft::inverse(512);
    aec::AlignedBuffer<float> real(512), short_real(511);
    aec::AlignedBuffer<std::complex<float>> bins(257);
    EXPECT_TRUE(fwd.forward(short_real.span(), bins.span()));
    EXPECT_TRUE(inv.inverse(bins.span(), short_real.span()));
    EXPECT_TRUE(fwd.forward(real.span(), bins.span().first(256)));
    // The last bin of a real signal of even length has no imaginary part, so anything but zero
    // there is refused, NaN included.
    bins[256] = {1.0f, 0.5f};
    EXPECT_TRUE(inv.inverse(bins.span(), real.span()));
    bins[256] = {1.0f, NAN};
    EXPECT_TRUE(inv.inverse(bins.span(), real.span()));
    // The same buffers pass once the bin is real, which shows that the bin caused the refusals
    // above.
    bins[256] = {1.0f, 0.0f};
    EXPECT_FALSE(inv.inverse(bins.span(), real.span()));
    // A plan works in one direction only, even when the lengths fit.
    EXPECT_TRUE(inv.forward(real.span(), bins.span()));
}

TEST(RealFft, PlansAreSharedAndUsableFromManyThreads) {
    std::vector<std::thread> threads;
    // Each thread writes its own int. A vector<bool> would pack the flags into shared words, and
    // those writes would race.
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &ok] {
            for (int round = 0; round < 50; ++round) {
                // Lengths 1024, 1026 and 1028 take turns, so threads request equal and different
                // plans at the same time.
                const auto fwd = aec::RealFft::forward(1024 + 2 * std::size_t(round % 3));
                aec::AlignedBuffer<float> in(fwd.length());
                aec::AlignedBuffer<std::complex<float>> bins(fwd.bins());
                in[0] = 1.0f;
                // A unit impulse at sample 0 has the value 1 in each bin. A failure returns early
                // and leaves the thread's flag at 0.
                if (fwd.forward(in.span(), bins.span()) || std::abs(bins[5].real() - 1.0f) > 1e-6f) return;
            }
            ok[std::size_t(t)] = 1;
        });
    }
    for (auto& th : threads) th.join();
    for (int v : ok) EXPECT_EQ(v, 1);
}

} // namespace
