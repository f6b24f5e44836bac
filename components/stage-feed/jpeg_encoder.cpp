// encode_stage_jpeg through libjpeg's own API. The TurboJPEG API is avoided on purpose: it
// reads TJ_OPTIMIZE, TJ_ARITHMETIC, TJ_RESTART and TJ_PROGRESSIVE from the environment, which
// would change the stream the page receives.
#include "stage_feed/frame.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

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

// Only C objects live between setjmp and the calls that may jump: nothing to unwind.
bool compress(const Frame& frame, jpeg_compress_struct& cinfo, ErrorManager& err, unsigned char*& buffer,
              unsigned long& size) {
    if (setjmp(err.back)) return false;
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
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
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPLE*>(frame.rgba.data() + stride * cinfo.next_scanline);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    return true;
}

} // namespace

qrt::Expected<EncodedFrame, std::string> encode_stage_jpeg(const Frame& frame) {
    jpeg_compress_struct cinfo{};
    ErrorManager err{};
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_jpeg_error;
    err.pub.emit_message = on_jpeg_message;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // A frame whose pixels are missing would be read past its end: refuse it as the codec
    // refuses an empty picture.
    bool whole = frame.rgba.size() >= std::size_t(frame.width) * frame.height * 4;
    bool ok = whole && compress(frame, cinfo, err, buffer, size);
    jpeg_destroy_compress(&cinfo);
    if (!ok) {
        std::free(buffer);
        return qrt::unexpected(std::string(whole ? err.message : "the frame holds fewer pixels than its size"));
    }
    EncodedFrame out{std::vector<std::uint8_t>(buffer, buffer + size), frame.width, frame.height};
    std::free(buffer);
    return out;
}

} // namespace stage_feed
