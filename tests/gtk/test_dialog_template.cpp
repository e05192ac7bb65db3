/*
 * Checks the GTK front-end's layout and text helpers against fixed numbers. It covers mulDiv
 * rounding, base units from font metrics and the mapping of dialog units to pixels. It also covers
 * the controls of the patch and about templates, the turning of resource '&' mnemonics into GTK's
 * '_', and UTF-16/UTF-8 conversion.
 */
#include <gtest/gtest.h>

#include <set>

#include "DialogTemplate.h"
#include "Text.h"

using namespace patcher::gtk;

TEST(DialogUnits, MulDivRoundsToNearest) {
    struct Case {
        int a, b, c, expected;
    } cases[] = {
        {35, 6, 4, 53},   // 52.5 rounds up
        {131, 6, 4, 197}, // 196.5
        {17, 6, 4, 26},   // 25.5
        {22, 7, 4, 39},   // 38.5
        {10, 5, 4, 13},   // 12.5
        {9, 5, 4, 11},    // 11.25
        {135, 16, 8, 270},
        {0, 6, 4, 0},
        {-35, 6, 4, -53},               // halves away from zero
        {7, 3, 0, 0},                   // no divisor
        {1000000000, 3, 2, 1500000000}, // the product needs 64 bits
    };
    // Each case expects a*b/c rounded to nearest, with halves away from zero; a zero divisor
    // yields 0, and 1000000000*3 exceeds a 32-bit int before the division.
    for (const Case& c : cases) EXPECT_EQ(mulDiv(c.a, c.b, c.c), c.expected) << c.a << "*" << c.b << "/" << c.c;
}

TEST(DialogUnits, BaseUnitsAndMapping) {
    // A 9-point font 16 pixels high whose 52 letters take 327 pixels: 12.6
    // pixels for two letters, so 6 per letter.
    const BaseUnits base = baseUnitsFromFont(327, 16);
    EXPECT_EQ(base.cx, 6);
    EXPECT_EQ(base.cy, 16);
    EXPECT_EQ(baseUnitsFromFont(338, 12).cx, 7); // 13 / 2 rounds up
    // Worked: x and width scale by cx/4, y and height by cy/8. So 74*6/4 = 111, 22*16/8 = 44,
    // 215*6/4 = 322.5 rounds to 323, and 17*16/8 = 34.
    EXPECT_EQ(mapDialogRect(Rect{74, 22, 215, 17}, base), (Rect{111, 44, 323, 34}));
    // Here 135*12/8 = 202.5 rounds to 203.
    EXPECT_EQ(mapDialogRect(Rect{0, 0, 332, 135}, BaseUnits{6, 12}), (Rect{0, 0, 498, 203}));
}

TEST(DialogTemplates, PatchDialogKeepsItsControlsAndOrder) {
    const DialogTemplate& t = patchDialogTemplate();
    EXPECT_EQ(t.width, 332);
    EXPECT_EQ(t.height, 135);
    // The ids equal the _RC values of resource.h, in template order, with id 2 between start and
    // status.
    const int order[] = {1007, 1000, 1001, 1008, 1009, 1002, 1003, 1004, 2, 1006};
    ASSERT_EQ(t.controls.size(), std::size(order));
    for (size_t i = 0; i < t.controls.size(); ++i) EXPECT_EQ(t.controls[i].id, order[i]) << i;
    std::set<int> tabStops;
    for (const ControlTemplate& c : t.controls) {
        // Every control lies inside the client area.
        EXPECT_GE(c.rect.x, 0);
        // Only x has a lower bound checked; right and bottom edges must stay within the template
        // size.
        EXPECT_LE(c.rect.x + c.rect.width, t.width) << c.id;
        EXPECT_LE(c.rect.y + c.rect.height, t.height) << c.id;
        if (c.tabStop) tabStops.insert(c.id);
    }
    // Labels, progress bars and the status line take no tab stop.
    EXPECT_EQ(tabStops, (std::set<int>{1000, 1001, 1004, 2}));

    const DialogTemplate& about = aboutDialogTemplate();
    EXPECT_EQ(about.width, 235);
    EXPECT_EQ(about.height, 66);
    EXPECT_STREQ(about.title, "About Patch");
}

TEST(DialogTemplates, ResourceMnemonics) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"关于 Patch(&A)...", "关于 Patch(_A)..."},
        {"Save && quit", "Save & quit"},
        {"a_b&c", "a__b_c"},
        {"trailing&", "trailing_"},
        {"", ""},
    };
    // '&' before a letter becomes '_', '&&' becomes one literal '&', an existing '_' is doubled so
    // GTK shows it, and a trailing '&' becomes '_'.
    for (const Case& c : cases) EXPECT_EQ(resourceToMnemonic(c.in), c.out) << c.in;
}

TEST(TextConversion, RoundTripsAndReplacesBrokenInput) {
    const kest::WString samples[] = {
        u"",
        u"C:\\Program Files\\Ostrelle\\Morvane",
        u"《Morvane》补丁更新",
        u"正在安装资源文件[x.mpk]...42%",
        u"emoji \U0001F600 end",
    };
    for (const kest::WString& s : samples) EXPECT_EQ(fromUtf8(toUtf8(s)), s);
    EXPECT_EQ(toUtf8(u"\u4E2D"), "\xE4\xB8\xAD");
    // A lone surrogate and invalid UTF-8 become U+FFFD and the rest stays.
    EXPECT_EQ(toUtf8(kest::WString(u"a") + char16_t(0xD800) + u"b"), "a\xEF\xBF\xBD"
                                                                     "b");
    EXPECT_EQ(fromUtf8("a\xFF"
                       "b"),
              u"a\uFFFDb");
    // An incomplete sequence yields one U+FFFD per byte.
    EXPECT_EQ(fromUtf8("\xE4\xB8"), u"\uFFFD\uFFFD"); // cut short
}
