/*
 * Checks the assembled context and the embedded files it points to. The cases share one context
 * built through the context thread, so that path is exercised as well. The asset checks run
 * against the real generated table and recompute the script hash independently with GLib.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include "resources/app_context.h"

namespace {

using resources::AppContext;

// Built on first use and kept for the whole run; the tests only read it, so their order does not
// matter.
const AppContext& context() {
    static const AppContext ctx = resources::build_app_context_on_context_thread();
    return ctx;
}

TEST(AppContext, IdentityAndPackage) {
    const auto& c = context();
    EXPECT_EQ(c.config.product_name, "Quelto");
    EXPECT_EQ(c.config.version, "0.7.5");
    EXPECT_EQ(c.config.identifier, "app.quelto.desktop");
    EXPECT_EQ(c.package.name, "Quelto");
    EXPECT_EQ(c.package.package_name, "quelto-desktop");
    EXPECT_EQ(c.package.description.size(), 70u);
    EXPECT_EQ(c.package.version, (resources::SemVer{0, 7, 5, "", ""}));
    EXPECT_FALSE(c.config.csp.has_value());
    EXPECT_FALSE(c.config.isolation);
    EXPECT_TRUE(c.check_app_commands);
    ASSERT_EQ(c.config.bundle_icons.size(), 5u);
    EXPECT_EQ(c.config.bundle_icons.front(), "icons/32x32.png");
}

TEST(AppContext, PluginConfiguration) {
    const auto& plugins = context().config.plugins;
    // The text comparison also pins member order, which ordered_json keeps as inserted. The key is
    // spliced in raw, so it must contain nothing that JSON would escape.
    EXPECT_EQ(plugins.dump(), std::string(R"({"deep-link":{"desktop":{"schemes":["quelto"]}},"updater":{"endpoints":[],"pubkey":")") +
                                  std::string(resources::updater_public_key()) + "\"}}");
    EXPECT_EQ(plugins["updater"]["pubkey"].get<std::string>().size(), 152u);
}

TEST(AppContext, SemverParsing) {
    EXPECT_EQ(resources::parse_semver("1.2.3-rc.1+build.5"), (resources::SemVer{1, 2, 3, "rc.1", "build.5"}));
    // The cases cover missing and surplus parts, a leading zero, a non-digit, an empty pre-release
    // after the dash and an empty minor number.
    for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1..3"})
        EXPECT_FALSE(resources::parse_semver(bad).has_value()) << bad;
}

TEST(EmbeddedAssets, FilesAndHash) {
    const auto& assets = *context().assets;
    auto page = assets.get("/index.html");
    auto bar = assets.get("/error-bar.js");
    ASSERT_TRUE(page && bar);
    EXPECT_NE(page->find("<title>Quelto</title>"), std::string::npos);
    EXPECT_LT(assets.stored_size("/index.html"), page->size()); // stored compressed
    EXPECT_EQ(*assets.mime("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(*assets.mime("/error-bar.js"), "text/javascript; charset=utf-8");
    // Lookup is by exact key: no index page for "/", no added slash, no prefix match and no
    // trimming of the trailing space.
    for (const char* missing : {"/", "index.html", "/index.htm", "/error-bar.js ", "/nothing"})
        EXPECT_FALSE(assets.get(missing).has_value()) << missing;

    // The hash matches the script as served.
    guint8 digest[32];
    // Holds the buffer size going in and the digest length coming out, which the encoder then
    // uses.
    gsize len = sizeof digest;
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(bar->data()), static_cast<gssize>(bar->size()));
    g_checksum_get_digest(sum, digest, &len);
    g_checksum_free(sum);
    gchar* b64 = g_base64_encode(digest, len);
    EXPECT_EQ(assets.script_hash(), std::string("'sha256-") + b64 + "'");
    // 32 digest bytes make 44 base64 characters; with the 8 characters of 'sha256- and the closing
    // quote that is 53.
    EXPECT_EQ(assets.script_hash().size(), 53u);
    g_free(b64);
}

TEST(EmbeddedAssets, DefaultIcon) {
    const std::uint8_t* icon = context().default_icon_rgba;
    ASSERT_NE(icon, nullptr);
    // Byte 3 of a pixel is its alpha, so this reads the top-left pixel.
    EXPECT_EQ(icon[3], 0);                 // a transparent corner
    // Row 16, column 16 is pixel 528, at byte offset 2112.
    const std::uint8_t* centre = icon + (16 * 32 + 16) * 4;
    EXPECT_EQ(centre[3], 255);             // opaque middle (a white bar)
    EXPECT_EQ(centre[0], 255);
}

} // namespace
