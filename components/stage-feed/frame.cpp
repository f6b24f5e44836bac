#include "stage_feed/frame.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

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
typedef std::int32_t Ints __attribute__((vector_size(16)));
typedef std::uint8_t Bytes __attribute__((vector_size(16)));

// Clamped to 0..255 and rounded half up: after the clamp v + 0.5 is positive, so truncating
// it is floor(v + 0.5). The low byte of each lane is the value.
__attribute__((always_inline)) inline void store_bytes(Pixel v, std::uint8_t* out) {
    const Pixel low = {0, 0, 0, 0}, high = {255, 255, 255, 255}, half = {0.5f, 0.5f, 0.5f, 0.5f};
    v = v > low ? v : low;
    v = v < high ? v : high;
    const Bytes bytes = reinterpret_cast<Bytes>(__builtin_convertvector(v + half, Ints));
    const Bytes low_bytes = __builtin_shuffle(bytes, Bytes{0, 4, 8, 12, 0, 4, 8, 12, 0, 4, 8, 12, 0, 4, 8, 12});
    std::memcpy(out, &low_bytes, 4);
}

// The horizontal taps laid out flat with the same count for every output sample (the added
// ones weigh 0 and read padding at the row's end): a fixed-length inner loop. Adding 0 * p
// leaves a sum as it is.
struct FlatTaps {
    std::size_t count = 0;
    std::vector<std::uint32_t> first;
    std::vector<float> weights; // `count` per output sample
};

FlatTaps flatten(const std::vector<Taps>& taps) {
    FlatTaps flat;
    for (const auto& t : taps) flat.count = std::max(flat.count, t.weights.size());
    flat.first.reserve(taps.size());
    flat.weights.assign(taps.size() * flat.count, 0.0f);
    for (std::size_t i = 0; i < taps.size(); ++i) {
        flat.first.push_back(taps[i].first);
        std::copy(taps[i].weights.begin(), taps[i].weights.end(), flat.weights.begin() + i * flat.count);
    }
    return flat;
}

// One output row of the horizontal pass; `Count` taps, or `h.count` when it is 0. Inlined into
// the caller, so it is built for the caller's processor.
template <std::size_t Count>
__attribute__((always_inline)) inline void horizontal_row(const Pixel* middle, const FlatTaps& h, std::uint8_t* dst,
                                                          std::uint32_t width) {
    const std::size_t count = Count ? Count : h.count;
    for (std::uint32_t x = 0; x < width; ++x) {
        const Pixel* p = middle + h.first[x];
        const float* w = h.weights.data() + x * count;
        Pixel sum = {0, 0, 0, 0};
        for (std::size_t k = 0; k < count; ++k) sum += w[k] * p[k];
        store_bytes(sum, dst + std::size_t(x) * 4);
    }
}

// The pixel loops. The AVX2 build of them runs where the processor has it: twice the lanes, the
// same operations in the same order, so the same results.
__attribute__((target_clones("avx2", "default"))) void resample_rows(const Frame& source,
                                                                     const std::vector<Taps>& vertical,
                                                                     const FlatTaps& horizontal, Frame& out) {
    const std::size_t row = std::size_t(source.width) * 4;
    // One output row at a time: the vertical pass fills a float RGBA row of the source's
    // width, the horizontal pass reads it; the row stays in cache.
    std::vector<Pixel> middle(source.width + horizontal.count); // zeros past the row's end
    float* acc = reinterpret_cast<float*>(middle.data());
    for (std::uint32_t y = 0; y < out.height; ++y) {
        const auto& t = vertical[y];
        // The first tap sets the row (0 + w * s is w * s exactly), the others add to it. Every
        // output sample has a tap: the nearest source sample is within the support.
        const std::uint8_t* first = source.rgba.data() + row * t.first;
        const float w0 = t.weights.empty() ? 0.0f : t.weights[0];
        for (std::size_t x = 0; x < row; ++x) acc[x] = w0 * static_cast<float>(first[x]);
        for (std::size_t k = 1; k < t.weights.size(); ++k) {
            const float w = t.weights[k];
            const std::uint8_t* src = source.rgba.data() + row * (t.first + k);
            for (std::size_t x = 0; x < row; ++x) acc[x] += w * static_cast<float>(src[x]);
        }
        // The four channels of a pixel in one vector: the same sums, in the same order, as
        // channel by channel.
        std::uint8_t* dst = out.rgba.data() + std::size_t(out.width) * 4 * y;
        // The usual counts unrolled (a reduction by up to 2.5, as from 4K to 1,600 wide, reads
        // 2 to 6 samples).
        switch (horizontal.count) {
        case 2: horizontal_row<2>(middle.data(), horizontal, dst, out.width); break;
        case 3: horizontal_row<3>(middle.data(), horizontal, dst, out.width); break;
        case 4: horizontal_row<4>(middle.data(), horizontal, dst, out.width); break;
        case 5: horizontal_row<5>(middle.data(), horizontal, dst, out.width); break;
        case 6: horizontal_row<6>(middle.data(), horizontal, dst, out.width); break;
        default: horizontal_row<0>(middle.data(), horizontal, dst, out.width); break;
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
    resample_rows(source, axis_taps(source.height, height), flatten(axis_taps(source.width, width)), out);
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
