// Decodes a JPEG to 8-bit RGB with libjpeg, for tests that check what an encoder produced.
// Header-only: the test links libjpeg itself.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <cstdio>
#include <jpeglib.h>

namespace testkit {

struct DecodedJpeg {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgb; // rows top to bottom
};

namespace detail {
struct JpegTestError {
    jpeg_error_mgr pub;
    std::jmp_buf back;
};
} // namespace detail

// False when the bytes do not decode.
inline bool decode_jpeg(const void* data, std::size_t size, DecodedJpeg& out) {
    jpeg_decompress_struct d{};
    detail::JpegTestError err{};
    d.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<detail::JpegTestError*>(c->err)->back, 1); };
    if (setjmp(err.back)) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, static_cast<const unsigned char*>(data), static_cast<unsigned long>(size));
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    out.width = d.output_width;
    out.height = d.output_height;
    out.rgb.resize(std::size_t(out.width) * out.height * 3);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out.rgb.data() + std::size_t(d.output_scanline) * out.width * 3;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return true;
}

} // namespace testkit
