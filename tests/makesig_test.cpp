#include "makesig.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "failure.h"
#include "support.h"

using namespace testing_support;

namespace {

constexpr int width = 160;
constexpr int height = 40;
const Rgb white{255, 255, 255};
const Rgb red{255, 0, 0};

class MakeSigTest : public ::testing::Test {
protected:
    void SetUp() override { writeTemplate(templatePath, width, height, 255, 255, 255); }

    Image renderAndDecode(const std::string& text, int x, int y, float size, Rgb colour) {
        sig.make(text, x, y, size, colour.red, colour.green, colour.blue);
        return decodeJpeg(readFile(outPath));
    }

    TempDir folder;
    std::string templatePath = folder / "src.png";
    std::string outPath = folder / "sig.jpg";
    MakeSig sig{templatePath, outPath, TEST_FONT};
};

// The rectangle libgd will cover with text, without drawing it.
struct Box {
    int left, top, right, bottom;
};
Box textBox(const std::string& text, int x, int y, float size) {
    int bounds[8];
    gdImageStringFT(nullptr, bounds, 0, const_cast<char*>(TEST_FONT), size, 0.0, x, y,
                    const_cast<char*>(text.c_str()));
    return {bounds[6], bounds[7], bounds[2], bounds[3]};
}

int maxDifference(gdImage* a, gdImage* b) {
    int worst = 0;
    for (int y = 0; y < gdImageSY(a); ++y)
        for (int x = 0; x < gdImageSX(a); ++x) worst = std::max(worst, distance(pixel(a, x, y), pixel(b, x, y)));
    return worst;
}

TEST_F(MakeSigTest, DrawsTheTextInItsColourAtTheBaselinePointAndNowhereElse) {
    Image image = renderAndDecode("Hello", 20, 28, 14, red);
    ASSERT_TRUE(image);
    EXPECT_EQ(gdImageSX(image.get()), width);
    EXPECT_EQ(gdImageSY(image.get()), height);

    const Box box = textBox("Hello", 20, 28, 14);
    const int margin = 4;  // JPEG blurs edges, and chroma subsampling more so
    int redPixels = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb p = pixel(image.get(), x, y);
            const bool inside = x >= box.left - margin && x <= box.right + margin &&
                                y >= box.top - margin && y <= box.bottom + margin;
            if (!inside) {
                EXPECT_LT(distance(p, white), 80) << "stray ink at " << x << "," << y;
            }
            if (distance(p, red) < 90) ++redPixels;
        }
    }
    EXPECT_GT(redPixels, 30);
    EXPECT_GE(box.left, 19);
    EXPECT_LE(box.bottom, 28 + 5);  // only descenders go below the baseline
}

TEST_F(MakeSigTest, EmptyTextWritesTheTemplateAsIs) {
    Image image = renderAndDecode("", 0, 0, 0.0f, {0, 0, 0});
    ASSERT_TRUE(image);
    Image blank(gdImageCreateTrueColor(width, height));
    gdImageFilledRectangle(blank.get(), 0, 0, width - 1, height - 1, gdTrueColor(255, 255, 255));
    EXPECT_LT(maxDifference(image.get(), blank.get()), 6);
}

TEST_F(MakeSigTest, EachRenderStartsAfreshFromTheTemplateOnDisk) {
    renderAndDecode("Playing: first", 4, 30, 20, red);
    Image second = renderAndDecode("", 0, 0, 0, {0, 0, 0});
    Image blank(gdImageCreateTrueColor(width, height));
    gdImageFilledRectangle(blank.get(), 0, 0, width - 1, height - 1, gdTrueColor(255, 255, 255));
    EXPECT_LT(maxDifference(second.get(), blank.get()), 6) << "the first text shows through";

    writeTemplate(templatePath, width, height, 0, 0, 80);
    Image replaced = renderAndDecode("", 0, 0, 0, {0, 0, 0});
    EXPECT_LT(distance(pixel(replaced.get(), 5, 5), {0, 0, 80}), 12);
}

// A title is drawn as its characters: a character reference stays the text it is, and a
// tab or control character draws no box.
TEST_F(MakeSigTest, DrawsTitlesAsTheirCharacters) {
    const struct {
        const char* title;
        const char* sameAs;  // a title that must give the same image
        const char* differentFrom;
    } titles[] = {
        {"&#169; 2024", "&#169; 2024", "\u00a9 2024"},
        {"Tom &amp; Jerry", "Tom &amp; Jerry", "Tom & Jerry"},
        {"Tab\there", "Tab here", "Tabhere"},
        {"Line\r\nbreak", "Line break", "Linebreak"},
        {"Bell\a\x1b", "Bell", "Bell?"},
    };
    for (const auto& t : titles) {
        const std::string ours = (sig.make(t.title, 4, 30, 12, 0, 0, 0), readFile(outPath));
        const std::string same = (sig.make(t.sameAs, 4, 30, 12, 0, 0, 0), readFile(outPath));
        const std::string other = (sig.make(t.differentFrom, 4, 30, 12, 0, 0, 0), readFile(outPath));
        EXPECT_EQ(ours, same) << t.title;
        EXPECT_NE(ours, other) << t.title;
    }
}

// Fonts are opened once, at the first text: a render without text opens none.
TEST_F(MakeSigTest, OpensTheFontsOnlyForText) {
    MakeSig missingFont(templatePath, outPath, folder / "missing.ttf");
    EXPECT_NO_THROW(missingFont.make("", 0, 0, 12, 0, 0, 0));
    EXPECT_NO_THROW(missingFont.make("\t\x01", 4, 30, 12, 0, 0, 0));  // nothing to draw once cleaned
    try {
        missingFont.make("x", 4, 30, 12, 0, 0, 0);
        ADD_FAILURE() << "no failure";
    } catch (const FailureMessage& failure) {
        EXPECT_EQ(failure.text(), "Failed to open the font named by font in tolvane.ini:\n" + folder / "missing.ttf" +
                                      "\nThe file cannot be opened.");
    }
    // Once open, a font that goes away is not opened again.
    const std::string copy = folder / "font.ttf";
    std::filesystem::copy_file(TEST_FONT, copy);
    MakeSig opened(templatePath, outPath, copy);
    opened.make("first", 4, 30, 12, 0, 0, 0);
    std::filesystem::remove(copy);
    EXPECT_NO_THROW(opened.make("second", 4, 30, 12, 0, 0, 0));
}

// A JPEG has no transparency: what shows through is the background colour, white unless set.
TEST_F(MakeSigTest, TransparentTemplateLiesOverTheBackgroundColour) {
    Image clear(gdImageCreateTrueColor(width, height));
    gdImageAlphaBlending(clear.get(), 0);
    gdImageSaveAlpha(clear.get(), 1);
    gdImageFilledRectangle(clear.get(), 0, 0, width - 1, height - 1, gdTrueColorAlpha(0, 0, 0, gdAlphaTransparent));
    gdImageFilledRectangle(clear.get(), 60, 10, 100, 30, gdTrueColorAlpha(0, 0, 255, 0));              // opaque blue
    gdImageFilledRectangle(clear.get(), 120, 10, 150, 30, gdTrueColorAlpha(0, 0, 0, gdAlphaMax / 2));  // half black
    writePng(clear.get(), templatePath);

    Image palette(gdImageCreate(width, height));
    const int hole = gdImageColorAllocate(palette.get(), 0, 0, 0);
    gdImageColorTransparent(palette.get(), hole);
    gdImageColorAllocate(palette.get(), 0, 0, 255);
    gdImageFilledRectangle(palette.get(), 60, 10, 100, 30, 1);
    writePng(palette.get(), folder / "palette.png");

    const struct {
        std::string templateFile;
        Rgb background;
        bool set;
    } cases[] = {{templatePath, white, false}, {templatePath, {0, 128, 0}, true}, {folder / "palette.png", white, false}};
    for (const auto& c : cases) {
        SigLook look;
        if (c.set) look.backgroundRed = c.background.red, look.backgroundGreen = c.background.green,
                   look.backgroundBlue = c.background.blue;
        MakeSig over(c.templateFile, outPath, std::vector<FontFile>{}, look);
        over.make("", 0, 0, 0, 0, 0, 0);
        Image image = decodeJpeg(readFile(outPath));
        EXPECT_LT(distance(pixel(image.get(), 5, 5), c.background), 12) << c.templateFile;
        EXPECT_LT(distance(pixel(image.get(), 80, 20), {0, 0, 255}), 24) << c.templateFile;
        if (c.templateFile == templatePath) {
            const Rgb half{c.background.red / 2, c.background.green / 2, c.background.blue / 2};
            EXPECT_LT(distance(pixel(image.get(), 135, 20), half), 12);
        }
    }
}

// The template's size is read from its header before it is decoded; sizes beyond the limit
// fail cleanly, naming the size and the limit.
TEST_F(MakeSigTest, TemplateSizeLimits) {
    // A header that claims 46000x46000 pixels, with nothing behind it.
    std::string hostile("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\xb3\xb0\0\0\xb3\xb0\x08\x02\0\0\0", 29);
    writeFile(folder / "hostile.png", hostile + std::string(1000, '\0'));
    writeTemplate(folder / "wide.png", 4097, 8, 255, 255, 255);
    writeTemplate(folder / "limit.png", 4096, 4096, 255, 255, 255);
    writeTemplate(folder / "small.png", 300, 20, 255, 255, 255);
    const struct {
        std::string templateFile;
        int maxWidth, maxHeight;
        std::string failure;  // empty: renders
    } cases[] = {
        {folder / "hostile.png", 4096, 4096,
         "The png template is 46000x46000 pixels, larger than the limit of 4096x4096:\n" + folder / "hostile.png"},
        {folder / "wide.png", 4096, 4096,
         "The png template is 4097x8 pixels, larger than the limit of 4096x4096:\n" + folder / "wide.png"},
        {folder / "limit.png", 4096, 4096, ""},
        {folder / "small.png", 299, 100,
         "The png template is 300x20 pixels, larger than the limit of 299x100:\n" + folder / "small.png"},
        {folder / "small.png", 300, 20, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.templateFile);
        SigLook look;
        look.maxWidth = c.maxWidth, look.maxHeight = c.maxHeight;
        MakeSig limited(c.templateFile, outPath, std::vector<FontFile>{{TEST_FONT, "font"}}, look);
        try {
            limited.make("Playing: at the limit", 10, 16, 12, 0, 0, 0);
            EXPECT_EQ(c.failure, "");
        } catch (const FailureMessage& failure) {
            EXPECT_EQ(failure.text(), c.failure);
        }
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// Decoding a template that memory cannot hold says so, rather than calling the PNG invalid.
TEST_F(MakeSigTest, TemplateTooLargeForMemoryIsReportedAsSuch) {
    writeTemplate(folder / "big.png", 4000, 4000, 255, 255, 255);  // 64 MB once decoded
    EXPECT_EXIT(
        {
            // Room for what runs now and a little more, not for the picture.
            rlimit limit{};
            std::FILE* status = std::fopen("/proc/self/statm", "r");
            unsigned long pages = 0;
            if (!status || std::fscanf(status, "%lu", &pages) != 1) std::_Exit(3);
            limit.rlim_cur = limit.rlim_max = pages * 4096 + (24u << 20);
            setrlimit(RLIMIT_AS, &limit);
            MakeSig big(folder / "big.png", outPath, std::vector<FontFile>{});
            try {
                big.make("", 0, 0, 0, 0, 0, 0);
            } catch (const FailureMessage& failure) {
                std::fputs(failure.what(), stderr);
                std::_Exit(failure.text().rfind("Not enough memory to read the png template of 4000x4000 pixels:", 0) == 0 ? 0 : 2);
            }
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

// A title far longer than any template can show is still fitted and cut.
TEST_F(MakeSigTest, VeryLongTitleIsCut) {
    std::string title;
    for (int i = 0; i < 20000; ++i) title += "\xd7\xa9\xf0\x9f\x87\xab abc ";  // Hebrew, a flag half, Latin
    Image image = renderAndDecode(title, 4, 30, 12, {0, 0, 0});
    ASSERT_TRUE(image);
    for (int y = 0; y < height; ++y)
        for (int x = width - 4; x < width; ++x) EXPECT_LT(distance(pixel(image.get(), x, y), white), 80);
}

// A size larger than the template can show is brought down to its height, quickly.
TEST_F(MakeSigTest, HugeSizeIsClampedToTheTemplate) {
    Image image = renderAndDecode("Playing: big", 4, 36, 10000, {0, 0, 0});
    int dark = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) dark += distance(pixel(image.get(), x, y), white) > 300;
    EXPECT_GT(dark, 20);
}

TEST_F(MakeSigTest, FullPaletteDrawsWithTheClosestColour) {
    // Every entry used: 0 white, 1 blue, then greys, with one pure red among them.
    Image palette(gdImageCreate(width, height));
    gdImageColorAllocate(palette.get(), 255, 255, 255);
    gdImageColorAllocate(palette.get(), 0, 0, 255);
    for (int i = 2; i < 256; ++i) {
        if (i == 200) gdImageColorAllocate(palette.get(), 250, 0, 0);
        else gdImageColorAllocate(palette.get(), 100 + i / 4, 100 + i / 4, 100 + i / 4);
    }
    ASSERT_EQ(gdImageColorsTotal(palette.get()), 256);
    writePng(palette.get(), templatePath);

    Image image = renderAndDecode("WWWW", 4, 32, 24, {255, 0, 0});
    int reddish = 0, bluish = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb p = pixel(image.get(), x, y);
            if (p.red > 180 && p.green < 80 && p.blue < 80) ++reddish;
            if (p.blue > 180 && p.red < 80) ++bluish;
        }
    }
    EXPECT_GT(reddish, 30);
    EXPECT_EQ(bluish, 0);
}

// Every failure names its path and leaves the previous image exactly as it was.
TEST_F(MakeSigTest, FailuresNameThePathAndKeepThePreviousImage) {
    sig.make("before", 4, 30, 14, 0, 0, 0);
    const std::string before = readFile(outPath);

    struct Setup {
        const char* what;
        std::function<void()> prepare;
        std::string templateFile, outFile, expectedStart;
    };
    const std::string folderAsFile = folder.dir();
    const Setup setups[] = {
        {"template missing", [] {}, folder / "missing.png", outPath,
         "Failed to open the png template:\n" + folder / "missing.png"},
        {"template not a PNG", [&] { writeFile(folder / "bad.png", "GIF89a not a png"); },
         folder / "bad.png", outPath, "The png template is not a valid PNG image:\n" + folder / "bad.png"},
        {"template empty", [&] { writeFile(folder / "empty.png", ""); },
         folder / "empty.png", outPath, "The png template is not a valid PNG image:\n" + folder / "empty.png"},
        {"output folder missing", [] {}, templatePath, folder / "no/such/sig.jpg",
         "Failed to write the signature image:\n" + folder / "no/such/sig.jpg"},
        {"output is a folder", [] {}, templatePath, folderAsFile,
         "Failed to write the signature image:\n" + folderAsFile},
        {"output read-only", [&] { chmod(outPath.c_str(), 0444); }, templatePath, outPath,
         "Failed to write the signature image:\n" + outPath},
    };
    for (const Setup& s : setups) {
        s.prepare();
        MakeSig failing(s.templateFile, s.outFile, TEST_FONT);
        try {
            failing.make("after", 4, 30, 14, 0, 0, 0);
            ADD_FAILURE() << s.what << ": no failure raised";
        } catch (const FailureMessage& failure) {
            const std::string text = failure.what();
            EXPECT_EQ(text.substr(0, s.expectedStart.size()), s.expectedStart) << s.what;
            if (s.expectedStart.rfind("Failed to open", 0) == 0) {
                EXPECT_EQ(text, s.expectedStart);
            }
        }
        EXPECT_EQ(readFile(outPath), before) << s.what;
    }
    EXPECT_FALSE(std::filesystem::exists(outPath + ".tmp"));
}

TEST_F(MakeSigTest, MissingTemplateNeverCreatesTheOutput) {
    MakeSig failing(folder / "missing.png", outPath, TEST_FONT);
    EXPECT_THROW(failing.make("x", 0, 0, 12, 0, 0, 0), FailureMessage);
    EXPECT_FALSE(std::filesystem::exists(outPath));
}

// A reader must only ever see a whole JPEG, the old one or the new one.
TEST_F(MakeSigTest, ConcurrentReadersNeverSeeATornImage) {
    sig.make("start", 4, 30, 14, 0, 0, 0);
    std::atomic<bool> done{false};
    std::thread renderer([&] {
        for (int i = 0; i < 60; ++i) sig.make("Playing: track " + std::to_string(i), 4, 30, 14, 200, 0, 0);
        done = true;
    });
    int reads = 0, torn = 0;
    while (!done || reads < 10) {
        const std::string bytes = readFile(outPath);
        ++reads;
        const bool whole = bytes.size() > 4 && bytes.compare(0, 2, "\xFF\xD8") == 0 &&
                           bytes.compare(bytes.size() - 2, 2, "\xFF\xD9") == 0 && decodeJpeg(bytes);
        if (!whole) ++torn;
    }
    renderer.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

}  // namespace
