#include "textlayout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "failure.h"
#include "fontset.h"
#include "support.h"
#include "titles.h"

using namespace testing_support;

namespace {

using namespace titles;

std::vector<FontFile> shippedFonts() {
    return {{TEST_FONT, "font"}, {TEST_CJK_FONT, "fallback"}, {TEST_KOREAN_FONT, "fallback"},
            {TEST_SYMBOL_FONT, "fallback"}};
}

Image whiteBanner() {
    Image image(gdImageCreateTrueColor(bannerWidth, bannerHeight));
    gdImageFilledRectangle(image.get(), 0, 0, bannerWidth - 1, bannerHeight - 1, gdTrueColor(255, 255, 255));
    return image;
}

struct InkBox {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;  // inclusive
    bool empty() const { return right < 0; }
};

InkBox inkOf(gdImage* image) {
    InkBox box;
    for (int y = 0; y < gdImageSY(image); ++y)
        for (int x = 0; x < gdImageSX(image); ++x)
            if (distance(pixel(image, x, y), {255, 255, 255}) > 60) {
                box.left = std::min(box.left, x), box.right = std::max(box.right, x);
                box.top = std::min(box.top, y), box.bottom = std::max(box.bottom, y);
            }
    return box;
}

// The glyph order HarfBuzz's own command gives for the text in one font.
std::vector<unsigned> hbShape(const std::string& font, const std::string& text) {
    const std::string command = "hb-shape --no-glyph-names --no-positions --no-clusters '" + font + "' '" + text + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char chunk[256];
    while (pipe && std::fgets(chunk, sizeof chunk, pipe)) output += chunk;
    if (pipe) pclose(pipe);
    std::vector<unsigned> glyphs;
    unsigned value = 0;
    bool inNumber = false;
    for (char c : output) {
        if (c >= '0' && c <= '9') value = value * 10 + static_cast<unsigned>(c - '0'), inNumber = true;
        else if (inNumber) glyphs.push_back(value), value = 0, inNumber = false;
    }
    return glyphs;
}

class TextLayoutTest : public ::testing::Test {
protected:
    void SetUp() override { fonts.open(); }
    FontSet fonts{shippedFonts()};
    TextLayout layout{fonts};
};

// Every title a player may hold, drawn on the demo's banner with the shipped fonts: no missing
// glyph boxes, nothing past the box, right-to-left text in HarfBuzz's own order.
TEST_F(TextLayoutTest, EveryTitleIsDrawnWithoutBoxesWithinItsBox) {
    for (const Title& title : table) {
        SCOPED_TRACE(title.what);
        const TextLine line = layout.fit(title.text, 12, 9, boxWidth);
        ASSERT_FALSE(line.glyphs.empty());
        for (const PlacedGlyph& glyph : line.glyphs) EXPECT_NE(glyph.glyph, 0u) << "a missing-glyph box";

        Image image = whiteBanner();
        layout.draw(image.get(), line, textX, baseline, 0, 0, 0, bannerWidth);  // no clipping
        const InkBox ink = inkOf(image.get());
        ASSERT_FALSE(ink.empty());
        EXPECT_LT(ink.right, textX + boxWidth);
        EXPECT_GE(ink.left, textX - 2);

        if (title.rightToLeft) {
            std::vector<unsigned> ours;
            for (const PlacedGlyph& glyph : line.glyphs) ours.push_back(glyph.glyph);
            EXPECT_EQ(ours, hbShape(TEST_FONT, utf8(title.text)));
        }
    }
}

// Right-to-left runs inside left-to-right text: each run keeps its own direction.
TEST_F(TextLayoutTest, MixedLineKeepsEachRunsDirection) {
    const std::u32string hebrew = U"\u05e9\u05dc\u05d5\u05dd";
    const TextLine line = layout.shape(U"Ofra - " + hebrew + U" Haza", 12);
    std::vector<unsigned> ours;
    for (const PlacedGlyph& glyph : line.glyphs) ours.push_back(glyph.glyph);
    std::vector<unsigned> expected = hbShape(TEST_FONT, "Ofra - ");
    const std::vector<unsigned> run = hbShape(TEST_FONT, utf8(hebrew));
    expected.insert(expected.end(), run.begin(), run.end());
    const std::vector<unsigned> end = hbShape(TEST_FONT, " Haza");
    expected.insert(expected.end(), end.begin(), end.end());
    EXPECT_EQ(ours, expected);
}

// The ink of a short Latin title that fits lands where libgd's own text did.
TEST_F(TextLayoutTest, ShortLatinTitleSitsWhereLibgdDrewIt) {
    for (const char* title : {"Playing: Daft Punk - Digital Love", "Stopped", "Hello"}) {
        SCOPED_TRACE(title);
        Image ours = whiteBanner();
        layout.draw(ours.get(), layout.fit(TextLayout::clean(title), 12, 9, boxWidth), textX, baseline, 0, 0, 0,
                    bannerWidth);
        Image libgd = whiteBanner();
        int bounds[8];
        gdImageStringFT(libgd.get(), bounds, gdTrueColor(0, 0, 0), const_cast<char*>(TEST_FONT), 12, 0, textX,
                        baseline, const_cast<char*>(title));
        const InkBox a = inkOf(ours.get()), b = inkOf(libgd.get());
        EXPECT_LE(std::abs(a.left - b.left), 1);
        EXPECT_LE(std::abs(a.right - b.right), 1);
        EXPECT_LE(std::abs(a.top - b.top), 1);
        EXPECT_LE(std::abs(a.bottom - b.bottom), 1);
    }
}

// The characters drawn are the title's own: no character references, no control characters.
TEST(TextCleaningTest, KeepsTheCharactersAsGiven) {
    const struct {
        std::string in;
        std::u32string out;
    } cases[] = {
        {"&#169;", U"&#169;"},
        {"Tom &amp; Jerry", U"Tom &amp; Jerry"},
        {"a\tb\nc\r\nd\re", U"a b c d e"},
        {"a\x01\x1b[0m\x7f" "b", U"a[0mb"},
        {"\xc2\x85x\xc2\x9f", U" x"},                      // C1 line break, C1 control
        {"ok\xff" "ok", U"ok\uFFFDok"},                    // a byte that is never UTF-8
        {"\xe6\x97", U"\uFFFD"},                           // a sequence cut short
        {"\xe6\x97" "a", U"\uFFFDa"},
        {"\xc0\xaf", U"\uFFFD\uFFFD"},                     // overlong
        {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},           // a surrogate
        {"\xf0\x9f\x8e\xb5", U"\U0001F3B5"},               // outside the BMP, one character
        {"\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"}, // past U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(TextLayout::clean(c.in), c.out) << c.in;
}

TEST_F(TextLayoutTest, CharacterReferencesAreDrawnLiterally) {
    for (const std::u32string text : {U"&#169;", U"Tom &amp; Jerry", U"&lt;3 &#x1F600;"}) {
        const TextLine line = layout.shape(text, 12);
        ASSERT_EQ(line.glyphs.size(), text.size());
        for (std::size_t i = 0; i < text.size(); ++i)
            EXPECT_EQ(line.glyphs[i].glyph, FT_Get_Char_Index(fonts.ftFace(0), text[i]));
    }
}

// Characters no font has: U+FFFD where a font has it, else "?"; "..." where none has "…".
TEST(TextFallbackTest, StandInsWhereNoFontHasTheCharacter) {
    FontSet noReplacement(std::vector<FontFile>{{"/usr/share/fonts/truetype/dejavu/DejaVuMathTeXGyre.ttf", "font"}});
    noReplacement.open();
    TextLayout layout(noReplacement);
    EXPECT_EQ(layout.shape(U"a\uFFFDb", 12).text, U"a?b");

    FontSet cjkOnly(std::vector<FontFile>{{TEST_CJK_FONT, "font"}});
    cjkOnly.open();
    TextLayout cjk(cjkOnly);
    const TextLine cut = cjk.fit(std::u32string(80, U'\u6f22'), 12, 9, boxWidth);
    ASSERT_TRUE(cut.cut);
    EXPECT_EQ(cut.text.substr(cut.text.size() - 3), U"...");
}

// The fallback order: the first font with a glyph draws it.
TEST_F(TextLayoutTest, EachCharacterComesFromTheFirstFontThatHasIt) {
    const TextLine line = layout.shape(U"a\u6f22\uc544\U0001F3B5", 12);
    ASSERT_EQ(line.glyphs.size(), 4u);
    EXPECT_EQ(line.glyphs[0].face, 0);
    EXPECT_EQ(line.glyphs[1].face, 1);
    EXPECT_EQ(line.glyphs[2].face, 2);  // Hangul: Droid Sans Fallback has none
    EXPECT_EQ(line.glyphs[3].face, 3);
    EXPECT_EQ(line.glyphs[3].glyph, FT_Get_Char_Index(fonts.ftFace(3), 0x1F3B5));
}

// Too wide at size: shrunk, not cut, while min_size allows; cut with "…" below that.
TEST_F(TextLayoutTest, ShrinksToTheFloorThenCutsAtAGraphemeBoundary) {
    const std::u32string slightly = U"Playing: Daft Punk - Harder, Better, Faster, Stronger";
    const TextLine shrunk = layout.fit(slightly, 12, 9, boxWidth);
    EXPECT_FALSE(shrunk.cut);
    EXPECT_LT(shrunk.size, 12.0f);
    EXPECT_GE(shrunk.size, 9.0f);
    EXPECT_TRUE(TextLayout::fits(shrunk, boxWidth));

    const struct {
        const char* what;
        std::u32string text;
    } longTitles[] = {
        {"Latin", U"Playing: " + std::u32string(60, U'x') + U" and more"},
        {"combining marks", U"Playing: " + [] { std::u32string s; for (int i = 0; i < 60; ++i) s += U"e\u0301\u0323"; return s; }()},
        {"flags and family emoji", U"Playing: " + [] { std::u32string s; for (int i = 0; i < 30; ++i) s += U"\U0001F1EB\U0001F1F7\U0001F468\u200D\U0001F469\u200D\U0001F467"; return s; }()},
        {"a right-to-left run", U"Playing: Ofra Haza - " + [] { std::u32string s; for (int i = 0; i < 40; ++i) s += U"\u05e9\u05dc\u05d5\u05dd "; return s; }() + U"(live)"},
        {"right-to-left paragraph", [] { std::u32string s; for (int i = 0; i < 40; ++i) s += U"\u05e9\u05dc\u05d5\u05dd "; return s; }()},
    };
    for (const auto& title : longTitles) {
        SCOPED_TRACE(title.what);
        const TextLine line = layout.fit(title.text, 12, 9, boxWidth);
        ASSERT_TRUE(line.cut);
        EXPECT_EQ(line.size, 9.0f);
        EXPECT_TRUE(TextLayout::fits(line, boxWidth));
        ASSERT_EQ(line.text.back(), U'\u2026');
        const std::u32string kept = line.text.substr(0, line.text.size() - 1);
        ASSERT_EQ(title.text.compare(0, kept.size(), kept), 0) << "the cut keeps the start of the title";
        std::size_t next = kept.size();
        while (next < title.text.size() && title.text[next] == U' ') ++next;
        const char32_t after = title.text[next];
        // What follows the cut starts a grapheme: no mark, joiner or second half of a flag.
        EXPECT_FALSE(after == 0x0301 || after == 0x0323 || after == 0x200D);
        if (!kept.empty()) {
            EXPECT_NE(kept.back(), U'\u200D');
        }
        std::size_t flags = 0;
        for (std::size_t i = kept.size(); i > 0 && kept[i - 1] >= 0x1F1E6 && kept[i - 1] <= 0x1F1FF; --i) ++flags;
        EXPECT_EQ(flags % 2, 0u);
        if (std::string(title.what) == "a right-to-left run") {
            EXPECT_EQ(kept, U"Playing: Ofra Haza -") << "the Hebrew run is kept whole or not at all";
        }
        EXPECT_GT(kept.size(), 0u);
    }
}

TEST_F(TextLayoutTest, NothingWhenNotEvenTheEllipsisFits) {
    EXPECT_TRUE(layout.fit(U"Playing: something", 12, 9, 3).glyphs.empty());
    EXPECT_TRUE(layout.fit(U"Playing: something", 12, 9, 0).glyphs.empty());
}

// Drawing never touches a pixel at or past the clip edge.
TEST_F(TextLayoutTest, DrawingStopsAtTheClipEdge) {
    Image image = whiteBanner();
    layout.draw(image.get(), layout.shape(U"WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW", 14), textX, baseline, 0, 0, 0,
                textX + 100);
    EXPECT_EQ(inkOf(image.get()).right, textX + 99);
}

// The fonts are opened at most once, and not at all until asked.
TEST(FontSetTest, NamesTheKeyAndTheFileOfAFontThatFails) {
    TempDir folder;
    writeFile(folder / "notafont.ttf", "this is not a font");
    const struct {
        std::vector<FontFile> files;
        std::string expected;
    } cases[] = {
        {{{folder / "missing.ttf", "font"}},
         "Failed to open the font named by font in tolvane.ini:\n" + folder / "missing.ttf" + "\nThe file cannot be opened."},
        {{{TEST_FONT, "font"}, {folder / "notafont.ttf", "fallback"}},
         "Failed to open the font named by fallback in tolvane.ini:\n" + folder / "notafont.ttf" + "\nThe file is not a font."},
    };
    for (const auto& c : cases) {
        FontSet fonts(c.files);
        try {
            fonts.open();
            ADD_FAILURE() << "no failure for " << c.expected;
        } catch (const FailureMessage& failure) {
            EXPECT_EQ(failure.text(), c.expected);
        }
    }
    // A system font that fails is left out quietly.
    FontSet system({{TEST_FONT, "font"}, {folder / "notafont.ttf", ""}});
    system.open();
    EXPECT_EQ(system.size(), 1u);
}

}  // namespace
