// The stage feed's picture work: the 64 x 36 fingerprint of a grabbed window, the width cap,
// the JPEG encoder and Base64. Pure functions of their input, callable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/expected.h"

namespace stage_feed {

// A grabbed window: 8-bit RGBA, rows top to bottom, width * height * 4 bytes.
struct Frame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

inline constexpr std::uint32_t thumbnail_width = 64;
inline constexpr std::uint32_t thumbnail_height = 36;
inline constexpr std::size_t thumbnail_bytes = thumbnail_width * thumbnail_height * 3;
using Thumbnail = std::array<std::uint8_t, thumbnail_bytes>;

// Frames wider than this are shrunk to it before encoding.
inline constexpr std::uint32_t max_frame_width = 1600;
inline constexpr int jpeg_quality = 80;

// Separable triangle resampling to exactly width x height (the aspect ratio is not kept): each
// output sample is centred at (i + 0.5) * ratio with support max(1, ratio) and normalised
// weights; the vertical pass runs first into float RGBA, then the horizontal one; results are
// rounded and clamped. A source with a zero side gives all zeros.
Frame resample(const Frame& source, std::uint32_t width, std::uint32_t height);
// The same into `out`, whose buffer is reused.
void resample_into(const Frame& source, std::uint32_t width, std::uint32_t height, Frame& out);

// The frame at 64 x 36 as RGB, alpha dropped: 6,912 bytes.
Thumbnail make_thumbnail(const Frame& frame);

// The size a frame is sent at: wider than 1,600 becomes 1,600 wide and floor(h * 1600 / w)
// high (at least 1); anything else keeps its size.
struct Size {
    std::uint32_t width;
    std::uint32_t height;
    bool operator==(const Size&) const = default;
};
Size capped_size(std::uint32_t width, std::uint32_t height);
// The frame at its capped size (moved through unchanged when it needs no resize).
Frame cap_width(Frame frame);
// The frame itself when it needs no resize, else `scratch` holding it at its capped size.
const Frame& cap_width_into(const Frame& frame, Frame& scratch);

struct EncodedFrame {
    std::vector<std::uint8_t> jpeg;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Baseline JPEG at quality 80, 4:4:4, JFIF density 1 x 1 without unit, the standard tables.
// Fails with the codec's text (a side of 0, or above the codec's limit).
qrt::Expected<EncodedFrame, std::string> encode_stage_jpeg(const Frame& frame);

// The same encoder for frame after frame: one compressor and one output buffer, kept and
// grown to the largest frame so far. For one thread.
class JpegEncoder {
public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;
    // The JPEG of the frame, valid until the next call; or the codec's text.
    qrt::Expected<std::span<const std::uint8_t>, std::string> encode(const Frame& frame);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Standard padded Base64 (RFC 4648).
std::string base64(std::span<const std::uint8_t> bytes);

} // namespace stage_feed
