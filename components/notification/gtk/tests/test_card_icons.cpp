/*
 * Checks how a card's image source becomes a 28 px pixbuf: symbol names, theme names, files and
 * badges, and what comes out when a source cannot be loaded. The fixture adds the program's icon
 * to the theme first, since the fallback tests compare against it. Results are judged by their
 * pixels, against the program's icon, a second lookup or an image composed in the test, with
 * source files written to temporary directories.
 */
#include "notification/gtk/card_icons.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <fstream>

#include "resources/assets.h"
#include "testing/rig.h"

namespace {

class CardIcons : public ::testing::Test {
protected:
    void SetUp() override {
        QUELTO_REQUIRE_DISPLAY();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        qcard::add_program_icon(resources::default_window_icon(), resources::default_window_icon_size);
    }
};

// Owns one pixbuf reference and drops it at the end of the scope, so a failed assertion that
// returns early does not leak it. Null is allowed and has width 0.
struct Pixels {
    GdkPixbuf* p;
    ~Pixels() {
        if (p) g_object_unref(p);
    }
    int width() const { return p ? gdk_pixbuf_get_width(p) : 0; }
};

// Null on either side counts as different, so two failed loads never pass as equal. A differing
// channel count shows up as a differing byte length.
bool same_pixels(GdkPixbuf* a, GdkPixbuf* b) {
    if (!a || !b || gdk_pixbuf_get_width(a) != gdk_pixbuf_get_width(b) || gdk_pixbuf_get_height(a) != gdk_pixbuf_get_height(b))
        return false;
    gsize la = 0, lb = 0;
    const guint8* pa = gdk_pixbuf_read_pixels(a);
    const guint8* pb = gdk_pixbuf_read_pixels(b);
    la = gdk_pixbuf_get_byte_length(a);
    lb = gdk_pixbuf_get_byte_length(b);
    return la == lb && std::equal(pa, pa + la, pb);
}

TEST_F(CardIcons, SymbolTable) {
    EXPECT_EQ(qcard::symbol_icon_name("phone"), "phone");
    EXPECT_EQ(qcard::symbol_icon_name("phone.fill"), "phone");
    EXPECT_EQ(qcard::symbol_icon_name("video.fill"), "camera-web");
    EXPECT_EQ(qcard::symbol_icon_name("calendar"), "x-office-calendar");
    EXPECT_EQ(qcard::symbol_icon_name("stop.fill"), "dialog-information");
    EXPECT_EQ(qcard::symbol_icon_name("Phone"), "dialog-information");
}

TEST_F(CardIcons, OwnIconFallbacksAndBlank) {
    Pixels own{qcard::default_app_icon()};
    ASSERT_TRUE(own.p) << "the program's icon was added to the theme";
    EXPECT_EQ(own.width(), 28);
    Pixels absent{qcard::card_image_pixbuf(std::nullopt)};
    EXPECT_TRUE(same_pixels(absent.p, own.p));
    // Blank gives no image at all, unlike an absent source, which gives the program's icon.
    Pixels blank{qcard::card_image_pixbuf(qcard::Blank{})};
    EXPECT_FALSE(blank.p);
    // A name ending in "." retries with an empty name: the main image falls back to the own icon.
    Pixels dotted{qcard::card_image_pixbuf(qcard::ThemeIcon{"com.example."})};
    EXPECT_TRUE(same_pixels(dotted.p, own.p));
    Pixels missing_file{qcard::card_image_pixbuf(qcard::ImageFile{"/nonexistent/x.png"})};
    EXPECT_TRUE(same_pixels(missing_file.p, own.p));
    // The fallback belongs to card_image_pixbuf: the plain source lookup returns null for the same
    // name.
    EXPECT_FALSE(qcard::image_source_pixbuf(qcard::ThemeIcon{"com.example."}));
}

TEST_F(CardIcons, ReverseDomainIdFindsItsLastPartLowerCased) {
    Pixels direct{qcard::choose_notification_icon("quelto-desktop")};
    Pixels by_id{qcard::choose_notification_icon("app.example.Quelto-Desktop")};
    ASSERT_TRUE(by_id.p);
    EXPECT_TRUE(same_pixels(direct.p, by_id.p));
}

TEST_F(CardIcons, BadgeOf15PixelsInTheBottomRightCorner) {
    testkit::TempDir dir;
    // A solid blue 28 px base from a file, the program's icon as badge.
    GdkPixbuf* blue = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 28, 28);
    // The colour is read as RRGGBBAA, so this is full blue and opaque.
    gdk_pixbuf_fill(blue, 0x0000ffff);
    auto path = (dir / "base.png").string();
    ASSERT_TRUE(gdk_pixbuf_save(blue, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(blue);
    Pixels own{qcard::default_app_icon()};
    Pixels badged{qcard::card_image_pixbuf(qcard::Badged{qcard::ImageFile{path}, qcard::OwnIcon{}})};
    ASSERT_EQ(badged.width(), 28);
    // Expected: the own icon scaled to 15 px composited at (13, 13).
    GdkPixbuf* expect = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
    GdkPixbuf* small = gdk_pixbuf_scale_simple(own.p, 15, 15, GDK_INTERP_BILINEAR);
    // The badge covers pixels 13 to 27 both ways (13 + 15 = 28), which ends at the base's edge.
    // The offsets repeat 13 because they place the scaled image within the destination.
    gdk_pixbuf_composite(small, expect, 13, 13, 15, 15, 13, 13, 1, 1, GDK_INTERP_BILINEAR, 255);
    EXPECT_TRUE(same_pixels(badged.p, expect));
    g_object_unref(small);
    g_object_unref(expect);
    // Outside the badge the base is untouched.
    const guint8* px = gdk_pixbuf_read_pixels(badged.p);
    EXPECT_EQ(px[2], 255); // (0, 0) blue
    // A badge that cannot be loaded leaves the base alone.
    Pixels plain{qcard::card_image_pixbuf(qcard::Badged{qcard::ImageFile{path}, qcard::ImageFile{"/nonexistent"}})};
    Pixels base{qcard::load_image_file(path)};
    EXPECT_TRUE(same_pixels(plain.p, base.p));
}

TEST_F(CardIcons, TildePathUsesHome) {
    testkit::TempDir home;
    GdkPixbuf* red = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 56, 28);
    // Without an alpha channel the last byte, 00, has no effect and the picture is plain red.
    gdk_pixbuf_fill(red, 0xff000000);
    ASSERT_TRUE(gdk_pixbuf_save(red, (home / "pic.png").c_str(), "png", nullptr, nullptr));
    g_object_unref(red);
    {
        testkit::ScopedEnv env({{"HOME", home.path().string()}});
        Pixels p{qcard::load_image_file("~/pic.png")};
        ASSERT_TRUE(p.p);
        EXPECT_EQ(p.width(), 28); // fitted into 28 by 28, aspect kept
        // 56 by 28 is scaled by 28/56, so the height becomes 14.
        EXPECT_EQ(gdk_pixbuf_get_height(p.p), 14);
        // Only "~/" stands for the home directory: this returns null although pic.png exists
        // there.
        EXPECT_FALSE(qcard::load_image_file("~pic.png"));
    }
    // With HOME unset the path cannot be resolved, and the result is null.
    testkit::ScopedEnv no_home({{"HOME", std::nullopt}});
    EXPECT_FALSE(qcard::load_image_file("~/pic.png"));
}

} // namespace
