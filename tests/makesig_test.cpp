#include "makesig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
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

// Non-ASCII titles must come out as the characters they are, not as their UTF-8 bytes.
TEST_F(MakeSigTest, DrawsAccentedAndCyrillicTitlesAsTheirCharacters) {
    const struct {
        const char* utf8;
        const char* entities;  // the same text in libgd's own character references
    } titles[] = {
        {"Don\u2019t", "Don&#8217;t"},
        {"Bj\u00f6rk", "Bj&#246;rk"},
        {"\u041a\u0438\u043d\u043e", "&#1050;&#1080;&#1085;&#1086;"},
    };
    for (const auto& title : titles) {
        const std::string ours = (sig.make(title.utf8, 4, 30, 18, 0, 0, 0), readFile(outPath));
        MakeSig reference(templatePath, folder / "reference.jpg", TEST_FONT);
        reference.make(title.entities, 4, 30, 18, 0, 0, 0);
        EXPECT_EQ(ours, readFile(folder / "reference.jpg")) << title.entities;
    }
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
