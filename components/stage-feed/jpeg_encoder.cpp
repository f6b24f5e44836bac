// encode_stage_jpeg through libjpeg's own API. The TurboJPEG API is avoided on purpose: it
// reads TJ_OPTIMIZE, TJ_ARITHMETIC, TJ_RESTART and TJ_PROGRESSIVE from the environment, which
// would change the stream the page receives.
#include "stage_feed/frame.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>
#include <jerror.h>

namespace stage_feed {
namespace {

// libjpeg's default error handler calls exit(); this one jumps back to the caller instead.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf back;
    char message[JMSG_LENGTH_MAX];
};

extern "C" void on_jpeg_error(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->back, 1);
}

extern "C" void on_jpeg_message(j_common_ptr, int) {}

// The output: one malloc'd buffer kept across frames. It is sized for a whole uncompressed
// frame before each one, which no JPEG of ours reaches; a stream that still does grows it.
struct Destination {
    jpeg_destination_mgr pub;
    std::uint8_t* buffer = nullptr;
    std::size_t capacity = 0;
    std::size_t used = 0;
};

extern "C" void on_init_destination(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<Destination*>(cinfo->dest);
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = d->capacity;
}

extern "C" boolean on_full_buffer(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<Destination*>(cinfo->dest);
    // libjpeg asks for more room only when the whole buffer is used.
    std::size_t grown = d->capacity * 2;
    auto* bigger = static_cast<std::uint8_t*>(std::realloc(d->buffer, grown));
    if (!bigger) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    d->buffer = bigger;
    d->pub.next_output_byte = d->buffer + d->capacity;
    d->pub.free_in_buffer = grown - d->capacity;
    d->capacity = grown;
    return TRUE;
}

extern "C" void on_term_destination(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<Destination*>(cinfo->dest);
    d->used = d->capacity - d->pub.free_in_buffer;
}

// Only C objects live between setjmp and the calls that may jump: nothing to unwind.
bool compress(const Frame& frame, jpeg_compress_struct& cinfo, ErrorManager& err) {
    if (setjmp(err.back)) {
        jpeg_abort_compress(&cinfo);
        return false;
    }
    cinfo.image_width = frame.width;
    cinfo.image_height = frame.height;
    // RGBA read as RGBX: the alpha byte is skipped without a copy of the frame.
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_RGBX;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, jpeg_quality, TRUE);
    for (int c = 0; c < cinfo.num_components; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    cinfo.optimize_coding = FALSE;
    cinfo.write_JFIF_header = TRUE;
    cinfo.density_unit = 0;
    cinfo.X_density = 1;
    cinfo.Y_density = 1;
    cinfo.restart_interval = 0;
    cinfo.restart_in_rows = 0;
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t stride = std::size_t(frame.width) * 4;
    // Rows handed over in batches: fewer calls into the codec.
    constexpr JDIMENSION batch = 16;
    JSAMPROW rows[batch];
    while (cinfo.next_scanline < cinfo.image_height) {
        JDIMENSION n = std::min<JDIMENSION>(batch, cinfo.image_height - cinfo.next_scanline);
        for (JDIMENSION i = 0; i < n; ++i)
            rows[i] = const_cast<JSAMPLE*>(frame.rgba.data() + stride * (cinfo.next_scanline + i));
        jpeg_write_scanlines(&cinfo, rows, n);
    }
    jpeg_finish_compress(&cinfo);
    return true;
}

} // namespace

struct JpegEncoder::Impl {
    jpeg_compress_struct cinfo{};
    ErrorManager err{};
    Destination dest{};
    bool created = false;

    ~Impl() {
        if (created) jpeg_destroy_compress(&cinfo);
        std::free(dest.buffer);
    }
};

JpegEncoder::JpegEncoder() : m_impl(std::make_unique<Impl>()) {
    Impl& m = *m_impl;
    m.cinfo.err = jpeg_std_error(&m.err.pub);
    m.err.pub.error_exit = on_jpeg_error;
    m.err.pub.emit_message = on_jpeg_message;
    m.dest.pub.init_destination = on_init_destination;
    m.dest.pub.empty_output_buffer = on_full_buffer;
    m.dest.pub.term_destination = on_term_destination;
}

JpegEncoder::~JpegEncoder() = default;

qrt::Expected<std::span<const std::uint8_t>, std::string> JpegEncoder::encode(const Frame& frame) {
    Impl& m = *m_impl;
    // A frame whose pixels are missing would be read past its end: refuse it as the codec
    // refuses an empty picture.
    if (frame.rgba.size() < std::size_t(frame.width) * frame.height * 4)
        return qrt::unexpected(std::string("the frame holds fewer pixels than its size"));
    if (!m.created) {
        jpeg_create_compress(&m.cinfo);
        m.cinfo.dest = &m.dest.pub;
        m.created = true;
    }
    const std::size_t want = std::max<std::size_t>(std::size_t(frame.width) * frame.height * 3, 64 * 1024);
    if (m.dest.capacity < want) {
        // Unused pages of the buffer are never touched, so its size costs no memory.
        std::free(m.dest.buffer);
        m.dest.buffer = static_cast<std::uint8_t*>(std::malloc(want));
        m.dest.capacity = m.dest.buffer ? want : 0;
        if (!m.dest.buffer) return qrt::unexpected(std::string("out of memory for the JPEG"));
    }
    if (!compress(frame, m.cinfo, m.err)) return qrt::unexpected(std::string(m.err.message));
    return std::span<const std::uint8_t>(m.dest.buffer, m.dest.used);
}

qrt::Expected<EncodedFrame, std::string> encode_stage_jpeg(const Frame& frame) {
    JpegEncoder encoder;
    auto jpeg = encoder.encode(frame);
    if (!jpeg) return qrt::unexpected(jpeg.error());
    return EncodedFrame{std::vector<std::uint8_t>(jpeg->begin(), jpeg->end()), frame.width, frame.height};
}

} // namespace stage_feed
