// The text layout of the Windows build, run under Wine by windows_test.py: the table of titles
// the Linux tests draw, drawn here without missing-glyph boxes and inside the box, with the
// right-to-left glyph order written out for windows_test.py to hold to hb-shape's; and the
// fallback to the system's fonts, with font files this test puts in the system's fonts folder.
//
//   TOLVANE_TEST_FONTS    a folder holding DejaVuSans.ttf, DroidSansFallbackFull.ttf, NanumGothic.ttf and
//                         Symbola.ttf
//   TOLVANE_LAYOUT_OUT    the file the right-to-left glyph order is written to
#include <windows.h>

#include <gd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fontset.h"
#include "platform/platform.h"
#include "textlayout.h"
#include "titles.h"

namespace {

using namespace titles;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string testFont(const char* name) {
    return environment("TOLVANE_TEST_FONTS") + "\\" + name;
}

struct ImageDeleter {
    void operator()(gdImage* image) const { gdImageDestroy(image); }
};
using Image = std::unique_ptr<gdImage, ImageDeleter>;

// The rightmost column with ink on a white banner, or -1.
int inkRight(const TextLine& line, TextLayout& layout) {
    Image image(gdImageCreateTrueColor(bannerWidth, bannerHeight));
    gdImageFilledRectangle(image.get(), 0, 0, bannerWidth - 1, bannerHeight - 1, gdTrueColor(255, 255, 255));
    layout.draw(image.get(), line, textX, baseline, 0, 0, 0, bannerWidth);  // no clipping
    int right = -1;
    for (int y = 0; y < bannerHeight; ++y)
        for (int x = 0; x < bannerWidth; ++x)
            if (gdTrueColorGetRed(gdImageGetTrueColorPixel(image.get(), x, y)) < 200) right = std::max(right, x);
    return right;
}

TEST(WindowsTextLayout, EveryTitleIsDrawnWithoutBoxesWithinItsBox) {
    ASSERT_FALSE(environment("TOLVANE_TEST_FONTS").empty());
    FontSet fonts({{testFont("DejaVuSans.ttf"), "font"},
                   {testFont("DroidSansFallbackFull.ttf"), "fallback"},
                   {testFont("NanumGothic.ttf"), "fallback"},
                   {testFont("Symbola.ttf"), "fallback"}});
    fonts.open();
    TextLayout layout(fonts);
    std::FILE* order = std::fopen(environment("TOLVANE_LAYOUT_OUT").c_str(), "w");
    ASSERT_NE(order, nullptr);
    for (const Title& title : table) {
        SCOPED_TRACE(title.what);
        const TextLine line = layout.fit(title.text, 12, 9, boxWidth);
        ASSERT_FALSE(line.glyphs.empty());
        for (const PlacedGlyph& glyph : line.glyphs) EXPECT_NE(glyph.glyph, 0u) << "a missing-glyph box";
        const int right = inkRight(line, layout);
        EXPECT_GE(right, textX);
        EXPECT_LT(right, textX + boxWidth);
        if (title.rightToLeft) {
            // The title in hex, then its glyphs left to right.
            for (unsigned char c : utf8(title.text)) std::fprintf(order, "%02x", c);
            for (const PlacedGlyph& glyph : line.glyphs) std::fprintf(order, " %u", glyph.glyph);
            std::fprintf(order, "\n");
        }
    }
    std::fclose(order);
}

// Characters no listed font has come from the system's faces, in their fixed order; here two
// stand-ins the test copies in under the names Windows gives them.
TEST(WindowsTextLayout, SystemFontsFillInWhatTheListedFontsLack) {
    char windows[MAX_PATH];
    ASSERT_GT(GetWindowsDirectoryA(windows, MAX_PATH), 0u);
    const std::string folder = std::string(windows) + "\\Fonts\\";
    CreateDirectoryA(folder.c_str(), nullptr);
    const std::string symbol = folder + "seguisym.ttf", gothic = folder + "msgothic.ttc";
    ASSERT_TRUE(CopyFileA(testFont("Symbola.ttf").c_str(), symbol.c_str(), FALSE));
    ASSERT_TRUE(CopyFileA(testFont("DroidSansFallbackFull.ttf").c_str(), gothic.c_str(), FALSE));

    const std::vector<std::string> system = platform::systemFallbackFonts();
    EXPECT_EQ(system, (std::vector<std::string>{symbol, gothic}));
    std::vector<FontFile> files{{testFont("DejaVuSans.ttf"), "font"}};
    for (const std::string& path : system) files.push_back({path, ""});
    {
        FontSet fonts(files);
        fonts.open();
        TextLayout layout(fonts);
        const TextLine line = layout.shape(U"a\u6f22\U0001F3B5", 12);
        ASSERT_EQ(line.glyphs.size(), 3u);
        EXPECT_EQ(line.glyphs[0].face, 0);
        EXPECT_EQ(line.glyphs[1].face, 2);  // MS Gothic's stand-in
        EXPECT_EQ(line.glyphs[2].face, 1);  // Segoe UI Symbol's
        for (const PlacedGlyph& glyph : line.glyphs) EXPECT_NE(glyph.glyph, 0u);
    }
    DeleteFileA(symbol.c_str());
    DeleteFileA(gothic.c_str());
    EXPECT_TRUE(platform::systemFallbackFonts().empty());
}

}  // namespace
