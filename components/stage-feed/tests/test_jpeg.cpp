// The encoder's stream, read back marker by marker against the baseline the page relies on:
// JFIF without unit, 4:4:4, quality 80 tables from Annex K, the standard Huffman tables, one
// interleaved scan and nothing of our own.
#include "stage_feed/frame.h"
#include "testing/jpeg_decode.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>

using namespace stage_feed;

namespace {

// The marker is the byte after 0xFF. The length field counts its own two bytes, so the body is two
// bytes shorter than the length says.
struct Segment {
    std::uint8_t marker;
    std::vector<std::uint8_t> body; // without the length bytes
};

// Header segments are kept whole for the tests to inspect. The entropy-coded data behind the first
// SOS carries no lengths, so from there on markers are only counted.
struct Stream {
    std::vector<Segment> segments; // up to and including the first SOS
    bool starts_with_soi = false;
    bool ends_with_eoi = false;
    int markers_after_scan = 0; // other than stuffing, restart markers and the final EOI
    int restarts = 0;
};

// Works in two passes: it hops from segment to segment by their lengths up to the scan, then walks
// the remaining bytes one at a time looking for markers.
Stream parse(const std::vector<std::uint8_t>& b) {
    Stream s;
    s.starts_with_soi = b.size() >= 2 && b[0] == 0xFF && b[1] == 0xD8;
    // SOI is a bare marker without a length field, so the first real segment begins at offset 2.
    std::size_t at = 2;
    while (at + 4 <= b.size() && b[at] == 0xFF) {
        std::uint8_t marker = b[at + 1];
        std::size_t length = std::size_t(b[at + 2]) << 8 | b[at + 3];
        // With at = 2 and a length of 16, the body is bytes 6 to 19, 14 in all, and the next
        // marker is expected at 20.
        s.segments.push_back({marker, {b.begin() + at + 4, b.begin() + at + 2 + length}});
        at += 2 + length;
        // The break comes after the advance, so the second pass begins right behind the SOS header
        // and does not count the header segments again.
        if (marker == 0xDA) break;
    }
    for (std::size_t i = at; i + 1 < b.size(); ++i) {
        // Inside the scan a data byte of 0xFF is followed by a stuffed zero, so that pair is data
        // and not a marker.
        if (b[i] != 0xFF || b[i + 1] == 0x00) continue;
        // 0xD0 to 0xD7 are the restart markers. An EOI is accepted below only as the last two
        // bytes; one earlier in the stream counts as a stray marker.
        if (b[i + 1] >= 0xD0 && b[i + 1] <= 0xD7) ++s.restarts;
        else if (!(b[i + 1] == 0xD9 && i + 2 == b.size())) ++s.markers_after_scan;
    }
    s.ends_with_eoi = b.size() >= 2 && b[b.size() - 2] == 0xFF && b.back() == 0xD9;
    return s;
}

// The pointers lead into s.segments, so the Stream must outlive the result. Stream order is kept,
// and an empty result means the marker does not occur.
std::vector<const Segment*> all(const Stream& s, std::uint8_t marker) {
    std::vector<const Segment*> out;
    for (const auto& seg : s.segments)
        if (seg.marker == marker) out.push_back(&seg);
    return out;
}

// Maps the k-th coefficient in stream order to its row-by-row index: zigzag[2] is 8, the first
// entry of the second row.
constexpr int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                            12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                            35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                            58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// T.81 Annex K.1 and K.2, natural order.
constexpr int luma_k1[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                             14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                             18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                             49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int chroma_k2[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                               24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                               99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                               99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Quality 80 means 200 - 2 * 80 = 40 percent of the Annex K value, rounded by adding 50 before the
// integer division: 16 gives 690 / 100 = 6 and 99 gives 4010 / 100 = 40. The clamp keeps each
// entry within the 8 bits of a baseline table.
std::vector<int> scaled(const int (&table)[64]) {
    std::vector<int> out;
    for (int v : table) out.push_back(std::clamp((v * 40 + 50) / 100, 1, 255));
    return out;
}

// T.81 Annex K.3: code counts per length, then the values.
std::vector<std::uint8_t> run(int from, int to) {
    std::vector<std::uint8_t> out;
    // Both ends are included, so run(0x34, 0x3a) yields seven values.
    for (int v = from; v <= to; ++v) out.push_back(std::uint8_t(v));
    return out;
}
// Keeps the order of the parts, which matters because Huffman codes are handed out in the order of
// the values.
std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// counts[i] is the number of codes that are i + 1 bits long, and values lists the symbols from the
// shortest code to the longest. The defaulted comparison lets two maps of tables be checked in one
// go.
struct Huffman {
    std::vector<std::uint8_t> counts, values;
    bool operator==(const Huffman&) const = default;
};
// Class 0 is DC and 1 is AC; id 0 serves luma and 1 chroma. The key equals the byte that
// introduces a table in a DHT segment, so parsed tables can be stored under that byte and compared
// directly.
std::map<int, Huffman> annex_k3() {
    std::map<int, Huffman> t; // key: class * 16 + id
    t[0x00] = {{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, run(0, 11)};
    t[0x01] = {{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, run(0, 11)};
    // The counts add up to 37 + 0x7d = 162, as many as there are values. In an AC symbol the high
    // four bits are the run of zeros and the low four the size of the coefficient.
    t[0x10] = {{0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
               join({{0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
                      0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
                      0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
                      0x26, 0x27, 0x28, 0x29, 0x2a},
                     run(0x34, 0x3a), run(0x43, 0x4a), run(0x53, 0x5a), run(0x63, 0x6a), run(0x73, 0x7a),
                     run(0x83, 0x8a), run(0x92, 0x9a), run(0xa2, 0xaa), run(0xb2, 0xba), run(0xc2, 0xca),
                     run(0xd2, 0xda), run(0xe1, 0xea), run(0xf1, 0xfa)})};
    t[0x11] = {{0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
               join({{0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
                      0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
                      0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
                      0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a},
                     run(0x35, 0x3a), run(0x43, 0x4a), run(0x53, 0x5a), run(0x63, 0x6a), run(0x73, 0x7a),
                     run(0x82, 0x8a), run(0x92, 0x9a), run(0xa2, 0xaa), run(0xb2, 0xba), run(0xc2, 0xca),
                     run(0xd2, 0xda), run(0xe2, 0xea), run(0xf2, 0xfa)})};
    return t;
}

// Red climbs from 40 to 189 across and green from 90 to 189 downwards, smooth enough for a small
// coding error. The alpha of 7 is there to be ignored, since the JPEG has no such channel.
Frame picture(std::uint32_t w, std::uint32_t h) {
    Frame f{w, h, {}};
    f.rgba.reserve(std::size_t(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            f.rgba.insert(f.rgba.end(), {std::uint8_t(40 + x * 150 / w), std::uint8_t(90 + y * 100 / h), 170, 7});
    return f;
}

} // namespace

TEST(StageJpeg, StreamHasTheBaselineParametersAndNothingOfOurOwn) {
    auto encoded = encode_stage_jpeg(picture(1600, 900));
    ASSERT_TRUE(encoded) << encoded.error();
    EXPECT_EQ(encoded->width, 1600u);
    EXPECT_EQ(encoded->height, 900u);
    Stream s = parse(encoded->jpeg);
    ASSERT_TRUE(s.starts_with_soi);
    ASSERT_TRUE(s.ends_with_eoi);
    EXPECT_EQ(s.restarts, 0);
    EXPECT_EQ(s.markers_after_scan, 0) << "a second scan or a trailing segment";
    ASSERT_FALSE(s.segments.empty());
    // The last segment being SOS proves that parse reached the scan and did not stop early at a
    // malformed header, so the lookups below see the complete header.
    EXPECT_EQ(s.segments.back().marker, 0xDA);

    // JFIF, density 1 x 1 without unit, no thumbnail.
    auto app0 = all(s, 0xE0);
    ASSERT_EQ(app0.size(), 1u);
    const auto& j = app0[0]->body;
    // Identifier 5, version 2, units 1, densities 4 and thumbnail sides 2 make 14; a thumbnail
    // would add bytes. The version, bytes 5 and 6, is left unchecked.
    ASSERT_EQ(j.size(), 14u);
    // The explicit length keeps the identifier's closing zero byte in the comparison.
    EXPECT_EQ(std::string(j.begin(), j.begin() + 5), std::string("JFIF\0", 5));
    EXPECT_EQ(j[7], 0);                     // units
    EXPECT_EQ(j[8] << 8 | j[9], 1);         // X density
    EXPECT_EQ(j[10] << 8 | j[11], 1);       // Y density
    EXPECT_EQ(j[12], 0);                    // thumbnail width
    EXPECT_EQ(j[13], 0);                    // thumbnail height
    // In order: the APP1 and APP2 segments that usually carry Exif and colour profiles, a comment,
    // and a restart interval.
    for (std::uint8_t absent : {0xE1, 0xE2, 0xFE, 0xDD}) EXPECT_TRUE(all(s, absent).empty()) << std::hex << int(absent);
    // 0xC4 and 0xCC lie in the range of frame markers but define Huffman tables and arithmetic
    // conditioning. Any other hit, such as 0xC2 for progressive, means the frame is not baseline.
    for (const auto& seg : s.segments)
        if (seg.marker >= 0xC1 && seg.marker <= 0xCF && seg.marker != 0xC4 && seg.marker != 0xCC)
            ADD_FAILURE() << "frame marker " << std::hex << int(seg.marker);

    // SOF0: 8-bit, the size, components 1, 2, 3 at 1 x 1 with tables 0, 1, 1.
    auto sof = all(s, 0xC0);
    ASSERT_EQ(sof.size(), 1u);
    // Height comes before width, each with its high byte first: 900 is 3, 132 and 1600 is 6, 64.
    // Each component is then its id, its sampling factors and its quantisation table.
    const std::vector<std::uint8_t> want_sof = {8, 900 >> 8, 900 & 255, 1600 >> 8, 1600 & 255, 3,
                                                1, 0x11,     0,         2,          0x11,       1, 3, 0x11, 1};
    EXPECT_EQ(sof[0]->body, want_sof);

    // Quantisation: Annex K scaled to 40 %, read back into natural order.
    std::map<int, std::vector<int>> dqt;
    // A table is one byte of precision and id plus 64 entries. The encoder may put both tables
    // into one segment or each into its own; the two loops accept either layout.
    for (const auto* seg : all(s, 0xDB))
        for (std::size_t at = 0; at + 65 <= seg->body.size(); at += 65) {
            ASSERT_EQ(seg->body[at] >> 4, 0) << "16-bit table";
            std::vector<int> natural(64);
            // Undoes the zigzag order: the entry for k = 2 goes to natural index 8.
            for (int k = 0; k < 64; ++k) natural[zigzag[k]] = seg->body[at + 1 + k];
            dqt[seg->body[at] & 15] = natural;
        }
    ASSERT_EQ(dqt.size(), 2u);
    // Literal values come first, so a mistake in scaled() cannot hide behind itself: 16, 11, 10,
    // 16 become 6, 4, 4, 6, and 17, 18, 24, 47 become 7, 7, 10, 19.
    EXPECT_EQ(std::vector<int>(dqt[0].begin(), dqt[0].begin() + 4), (std::vector<int>{6, 4, 4, 6}));
    EXPECT_EQ(std::vector<int>(dqt[1].begin(), dqt[1].begin() + 4), (std::vector<int>{7, 7, 10, 19}));
    EXPECT_EQ(dqt[0], scaled(luma_k1));
    EXPECT_EQ(dqt[1], scaled(chroma_k2));

    // Huffman tables: exactly Annex K.3.
    std::map<int, Huffman> dht;
    for (const auto* seg : all(s, 0xC4))
        for (std::size_t at = 0; at + 17 <= seg->body.size();) {
            Huffman h;
            h.counts.assign(seg->body.begin() + at + 1, seg->body.begin() + at + 17);
            // A table's length follows from its own counts, so the step is 17 + n: 29 bytes for a
            // DC table with 12 values, 179 for an AC table with 162.
            std::size_t n = 0;
            for (auto c : h.counts) n += c;
            h.values.assign(seg->body.begin() + at + 17, seg->body.begin() + at + 17 + n);
            dht[seg->body[at]] = h;
            at += 17 + n;
        }
    auto k3 = annex_k3();
    // Checks the reference tables first, so a typing slip in them is reported as such and not as
    // an encoder mismatch.
    for (const auto& [key, table] : k3) {
        std::size_t n = 0;
        for (auto c : table.counts) n += c;
        ASSERT_EQ(n, table.values.size()) << "the test's own table " << key;
    }
    EXPECT_EQ(dht, k3);

    // One interleaved scan of the three components, sequential.
    auto sos = all(s, 0xDA);
    ASSERT_EQ(sos.size(), 1u);
    // Each component is its id and a byte of DC and AC table numbers, 0x11 being table 1 for both.
    // The closing 0, 63, 0 covers all coefficients at full precision in one pass, as sequential
    // coding requires.
    const std::vector<std::uint8_t> want_sos = {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
    EXPECT_EQ(sos[0]->body, want_sos);
}

TEST(StageJpeg, DecodesBackToThePicture) {
    Frame f = picture(1600, 900);
    auto encoded = encode_stage_jpeg(f);
    ASSERT_TRUE(encoded) << encoded.error();
    testkit::DecodedJpeg d;
    ASSERT_TRUE(testkit::decode_jpeg(encoded->jpeg.data(), encoded->jpeg.size(), d));
    ASSERT_EQ(d.width, 1600u);
    ASSERT_EQ(d.height, 900u);
    double error = 0;
    // Decoded pixels have three bytes and source pixels four, hence the two strides; the source's
    // alpha is left out of the error.
    for (std::size_t i = 0; i < std::size_t(1600) * 900; ++i)
        for (int c = 0; c < 3; ++c) error += std::abs(int(d.rgb[i * 3 + c]) - int(f.rgba[i * 4 + c]));
    // The sum runs over 4,320,000 samples, so the limit below bounds the average and not the worst
    // pixel.
    error /= 1600.0 * 900 * 3;
    std::cout << "mean absolute error " << error << ", " << encoded->jpeg.size() << " bytes\n";
    EXPECT_LT(error, 2.0);
}

TEST(StageJpeg, SidesTheCodecRefusesFailWithItsText) {
    // The buffer matches the stated sides, so only the side itself can be the reason for the
    // refusal. 65536 cut to the 16 bits of a JPEG size field would be 0, so the expected text also
    // shows that the large side reaches the codec uncut.
    struct Case {
        std::uint32_t w, h;
        std::string text;
    } cases[] = {
        {0, 10, "Empty JPEG image (DNL not supported)"},
        {10, 0, "Empty JPEG image (DNL not supported)"},
        {65536, 1, "Maximum supported image dimension is 65500 pixels"},
        {1, 65536, "Maximum supported image dimension is 65500 pixels"},
    };
    for (const auto& c : cases) {
        Frame f{c.w, c.h, std::vector<std::uint8_t>(std::size_t(c.w) * c.h * 4, 100)};
        auto encoded = encode_stage_jpeg(f);
        ASSERT_FALSE(encoded) << c.w << "x" << c.h;
        EXPECT_EQ(encoded.error(), c.text);
    }
}
