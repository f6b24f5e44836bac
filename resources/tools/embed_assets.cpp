// Build-time generator: compresses the front-end files with Brotli, lays them out in a
// perfect-hash table, computes the error-bar script's CSP hash and draws the default
// window icon; writes it all as one C++ source file.
//
// Usage: embed_assets OUT.cpp HASHED_KEY KEY=PATH [KEY=PATH ...]
#include <brotli/encode.h>
#include <glib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct File {
    std::string key;
    std::string raw;
    std::string compressed;
    std::string mime;
};

std::uint32_t fnv1a(const std::string& s, std::uint32_t seed) {
    std::uint32_t h = 2166136261u ^ seed;
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    // Final mix: FNV's low bits depend only on the inputs' low bits.
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    return h;
}

std::string mime_of(const std::string& key) {
    auto ends = [&](const char* suffix) {
        std::string s(suffix);
        return key.size() >= s.size() && key.compare(key.size() - s.size(), s.size(), s) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".json")) return "application/json";
    return "application/octet-stream";
}

void write_bytes(std::ostream& out, const std::string& name, const std::string& bytes) {
    out << "alignas(16) const unsigned char " << name << "[" << (bytes.empty() ? 1 : bytes.size()) << "] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 20 == 0) out << "\n    ";
        out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ",";
    }
    if (bytes.empty()) out << "0";
    out << "\n};\n";
}

// The program's mark: an amber badge with three white sound bars on a dark brown square
// with rounded, transparent corners. Drawn with 4x4 supersampling.
std::string draw_icon() {
    std::string px(32 * 32 * 4, '\0');
    auto inside_rounded = [](double x, double y, double x0, double y0, double x1, double y1, double r) {
        double cx = std::min(std::max(x, x0 + r), x1 - r);
        double cy = std::min(std::max(y, y0 + r), y1 - r);
        return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r && x >= x0 && x <= x1 && y >= y0 && y <= y1;
    };
    auto in_bar = [&](double x, double y) {
        return inside_rounded(x, y, 10.5, 12, 13.5, 20, 1.5) || inside_rounded(x, y, 14.5, 8, 17.5, 24, 1.5) ||
               inside_rounded(x, y, 18.5, 12, 21.5, 20, 1.5);
    };
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            double r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < 4; ++sy) {
                for (int sx = 0; sx < 4; ++sx) {
                    double fx = x + (sx + 0.5) / 4, fy = y + (sy + 0.5) / 4;
                    if (!inside_rounded(fx, fy, 0, 0, 32, 32, 7)) continue;
                    double cr = 0x3a, cg = 0x2a, cb = 0x1e; // dark brown
                    double dx = fx - 16, dy = fy - 16;
                    if (dx * dx + dy * dy <= 12.5 * 12.5) {
                        cr = 0xFA, cg = 0xC6, cb = 0x64; // amber badge
                        if (in_bar(fx, fy)) cr = cg = cb = 0xFF;
                    }
                    r += cr, g += cg, b += cb, a += 1;
                }
            }
            auto* p = reinterpret_cast<unsigned char*>(&px[(y * 32 + x) * 4]);
            if (a > 0) {
                p[0] = static_cast<unsigned char>(std::lround(r / a));
                p[1] = static_cast<unsigned char>(std::lround(g / a));
                p[2] = static_cast<unsigned char>(std::lround(b / a));
            }
            p[3] = static_cast<unsigned char>(std::lround(a / 16 * 255));
        }
    }
    return px;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: embed_assets OUT.cpp HASHED_KEY KEY=PATH...\n";
        return 2;
    }
    std::string out_path = argv[1];
    std::string hashed_key = argv[2];
    std::vector<File> files;
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        auto eq = arg.find('=');
        if (eq == std::string::npos) return 2;
        std::ifstream in(arg.substr(eq + 1), std::ios::binary);
        if (!in) {
            std::cerr << "embed_assets: cannot read " << arg.substr(eq + 1) << "\n";
            return 1;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        File f{arg.substr(0, eq), ss.str(), {}, mime_of(arg.substr(0, eq))};
        std::size_t size = BrotliEncoderMaxCompressedSize(f.raw.size());
        f.compressed.resize(size);
        if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, f.raw.size(),
                                   reinterpret_cast<const uint8_t*>(f.raw.data()), &size,
                                   reinterpret_cast<uint8_t*>(f.compressed.data()))) {
            std::cerr << "embed_assets: compression failed\n";
            return 1;
        }
        f.compressed.resize(size);
        files.push_back(std::move(f));
    }

    // Smallest power-of-two table with a seed that puts every key in its own slot.
    std::size_t slots = 1;
    while (slots < files.size() * 2) slots *= 2;
    std::uint32_t seed = 0;
    std::vector<int> table;
    for (;; ++seed) {
        table.assign(slots, -1);
        bool ok = true;
        for (std::size_t i = 0; i < files.size() && ok; ++i) {
            auto s = fnv1a(files[i].key, seed) & (slots - 1);
            if (table[s] != -1) ok = false;
            else table[s] = static_cast<int>(i);
        }
        if (ok) break;
        if (seed > 1000000) {
            std::cerr << "embed_assets: no perfect hash found\n";
            return 1;
        }
    }

    std::string csp_hash;
    for (const auto& f : files) {
        if (f.key != hashed_key) continue;
        guint8 digest[32];
        gsize len = sizeof digest;
        GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
        g_checksum_update(sum, reinterpret_cast<const guchar*>(f.raw.data()), static_cast<gssize>(f.raw.size()));
        g_checksum_get_digest(sum, digest, &len);
        g_checksum_free(sum);
        gchar* b64 = g_base64_encode(digest, len);
        csp_hash = std::string("'sha256-") + b64 + "'";
        g_free(b64);
    }
    if (csp_hash.empty()) {
        std::cerr << "embed_assets: " << hashed_key << " is not among the files\n";
        return 1;
    }

    std::ostringstream out;
    out << "// Generated by embed_assets; do not edit.\n#include \"resources/detail/embedded_data.h\"\n\n"
        << "namespace resources::generated {\nnamespace {\n";
    for (std::size_t i = 0; i < files.size(); ++i) write_bytes(out, "file_" + std::to_string(i), files[i].compressed);
    out << "} // namespace\n\n";
    write_bytes(out, "default_icon_rgba", draw_icon());
    out << "\nconst std::uint32_t asset_seed = " << seed << "u;\n";
    out << "const std::size_t asset_slot_count = " << slots << ";\n";
    out << "const EmbeddedFile asset_slots[" << slots << "] = {\n";
    for (int index : table) {
        if (index < 0) {
            out << "    {{}, nullptr, 0, 0, {}},\n";
            continue;
        }
        const File& f = files[static_cast<std::size_t>(index)];
        out << "    {\"" << f.key << "\", file_" << index << ", " << f.compressed.size() << ", " << f.raw.size()
            << ", \"" << f.mime << "\"},\n";
    }
    out << "};\n";
    out << "const std::string_view csp_script_hash = \"" << csp_hash << "\";\n";
    out << "} // namespace resources::generated\n";

    std::ofstream file(out_path, std::ios::binary);
    file << out.str();
    return file ? 0 : 1;
}
