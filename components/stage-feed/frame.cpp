#include "stage_feed/frame.h"

#include <glib.h>

#include <algorithm>
#include <cmath>

namespace stage_feed {
namespace {

// The source samples one output sample reads, with their normalised weights.
struct Taps {
    std::uint32_t first = 0;
    std::vector<float> weights;
};

std::vector<Taps> axis_taps(std::uint32_t source, std::uint32_t target) {
    std::vector<Taps> taps(target);
    const double ratio = static_cast<double>(source) / target;
    const double support = std::max(1.0, ratio);
    for (std::uint32_t i = 0; i < target; ++i) {
        const double centre = (i + 0.5) * ratio;
        const auto lo = static_cast<std::int64_t>(std::floor(centre - support - 0.5));
        const auto hi = static_cast<std::int64_t>(std::ceil(centre + support - 0.5));
        const std::int64_t first = std::max<std::int64_t>(0, lo);
        const std::int64_t last = std::min<std::int64_t>(static_cast<std::int64_t>(source) - 1, hi);
        std::vector<double> w;
        double sum = 0;
        for (std::int64_t j = first; j <= last; ++j) {
            double weight = std::max(0.0, 1.0 - std::abs(static_cast<double>(j) + 0.5 - centre) / support);
            w.push_back(weight);
            sum += weight;
        }
        // Drop zero weights at both ends, so the loops below touch only what counts.
        std::size_t begin = 0, end = w.size();
        while (begin < end && w[begin] == 0) ++begin;
        while (end > begin && w[end - 1] == 0) --end;
        taps[i].first = static_cast<std::uint32_t>(first + static_cast<std::int64_t>(begin));
        for (std::size_t k = begin; k < end; ++k) taps[i].weights.push_back(static_cast<float>(w[k] / sum));
    }
    return taps;
}

// One RGBA pixel as floats, added and scaled as a whole.
typedef float Pixel __attribute__((vector_size(16)));

std::uint8_t to_byte(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<std::uint8_t>(std::floor(v + 0.5f));
}

// The pixel loops. The AVX2 build of them runs where the processor has it: twice the lanes, the
// same operations in the same order, so the same results.
__attribute__((target_clones("avx2", "default"))) void resample_rows(const Frame& source,
                                                                     const std::vector<Taps>& vertical,
                                                                     const std::vector<Taps>& horizontal, Frame& out) {
    const std::size_t row = std::size_t(source.width) * 4;
    // One output row at a time: the vertical pass fills a float RGBA row of the source's
    // width, the horizontal pass reads it; the row stays in cache.
    std::vector<Pixel> middle(source.width);
    float* acc = reinterpret_cast<float*>(middle.data());
    for (std::uint32_t y = 0; y < out.height; ++y) {
        std::fill(acc, acc + row, 0.0f);
        const auto& t = vertical[y];
        for (std::size_t k = 0; k < t.weights.size(); ++k) {
            const float w = t.weights[k];
            const std::uint8_t* src = source.rgba.data() + row * (t.first + k);
            for (std::size_t x = 0; x < row; ++x) acc[x] += w * static_cast<float>(src[x]);
        }
        // The four channels of a pixel in one vector: the same sums, in the same order, as
        // channel by channel.
        std::uint8_t* dst = out.rgba.data() + std::size_t(out.width) * 4 * y;
        for (std::uint32_t x = 0; x < out.width; ++x) {
            const auto& h = horizontal[x];
            Pixel sum = {0, 0, 0, 0};
            const Pixel* p = middle.data() + h.first;
            for (std::size_t k = 0; k < h.weights.size(); ++k) sum += h.weights[k] * p[k];
            for (int c = 0; c < 4; ++c) dst[std::size_t(x) * 4 + c] = to_byte(sum[c]);
        }
    }
}

} // namespace

void resample_into(const Frame& source, std::uint32_t width, std::uint32_t height, Frame& out) {
    out.width = width;
    out.height = height;
    out.rgba.resize(std::size_t(width) * height * 4);
    if (source.width == 0 || source.height == 0 || width == 0 || height == 0) {
        std::fill(out.rgba.begin(), out.rgba.end(), 0);
        return;
    }
    resample_rows(source, axis_taps(source.height, height), axis_taps(source.width, width), out);
}

Frame resample(const Frame& source, std::uint32_t width, std::uint32_t height) {
    Frame out;
    resample_into(source, width, height, out);
    return out;
}

Thumbnail make_thumbnail(const Frame& frame) {
    Frame small = resample(frame, thumbnail_width, thumbnail_height);
    Thumbnail out{};
    for (std::size_t i = 0, n = std::size_t(thumbnail_width) * thumbnail_height; i < n; ++i) {
        out[i * 3] = small.rgba[i * 4];
        out[i * 3 + 1] = small.rgba[i * 4 + 1];
        out[i * 3 + 2] = small.rgba[i * 4 + 2];
    }
    return out;
}

Size capped_size(std::uint32_t width, std::uint32_t height) {
    if (width <= max_frame_width) return {width, height};
    std::uint64_t h = std::uint64_t(height) * max_frame_width / width;
    return {max_frame_width, static_cast<std::uint32_t>(std::max<std::uint64_t>(h, 1))};
}

Frame cap_width(Frame frame) {
    Size size = capped_size(frame.width, frame.height);
    if (size.width == frame.width) return frame;
    return resample(frame, size.width, size.height);
}

const Frame& cap_width_into(const Frame& frame, Frame& scratch) {
    Size size = capped_size(frame.width, frame.height);
    if (size.width == frame.width) return frame;
    resample_into(frame, size.width, size.height, scratch);
    return scratch;
}

std::string base64(std::span<const std::uint8_t> bytes) {
    // Encoded in place into the text the page receives: no second copy.
    std::string out((bytes.size() / 3 + 1) * 4 + 4, '\0');
    gint state = 0, save = 0;
    gsize n = g_base64_encode_step(bytes.data(), bytes.size(), FALSE, out.data(), &state, &save);
    n += g_base64_encode_close(FALSE, out.data() + n, &state, &save);
    out.resize(n);
    return out;
}

} // namespace stage_feed
