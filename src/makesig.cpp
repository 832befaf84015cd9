#include "makesig.h"

#include <gd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "failure.h"
#include "inifile.h"
#include "platform/platform.h"
#include "textlayout.h"

namespace {

struct ImageDeleter {
    void operator()(gdImage* image) const { gdImageDestroy(image); }
};
using Image = std::unique_ptr<gdImage, ImageDeleter>;

struct GdFree {
    void operator()(void* bytes) const { gdFree(bytes); }
};

// What decoding a picture of this size needs at least: libgd's truecolor pixels and row table.
bool memoryFor(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t bytes = std::uint64_t{width} * height * sizeof(int) + std::uint64_t{height} * sizeof(int*);
    if (bytes > SIZE_MAX / 2) return false;
    void* probe = std::malloc(static_cast<std::size_t>(bytes));
    std::free(probe);
    return probe != nullptr;
}

std::uint32_t bigEndian(const std::string& bytes, std::size_t at) {
    return (std::uint32_t{static_cast<unsigned char>(bytes[at])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 8) | static_cast<unsigned char>(bytes[at + 3]);
}

// The template as a truecolor image, its size checked from the PNG header before it is decoded.
Image loadTemplate(const std::string& path, const SigLook& look) {
    std::string bytes;
    if (!platform::readWholeFile(path, &bytes)) throw FailureMessage("Failed to open the png template:\n" + path);
    const std::string invalid = "The png template is not a valid PNG image:\n" + path;
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0)
        throw FailureMessage(invalid);
    const std::uint32_t width = bigEndian(bytes, 16), height = bigEndian(bytes, 20);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (width > static_cast<std::uint32_t>(look.maxWidth) || height > static_cast<std::uint32_t>(look.maxHeight))
        throw FailureMessage("The png template is " + size + " pixels, larger than the limit of " +
                             std::to_string(look.maxWidth) + "x" + std::to_string(look.maxHeight) + ":\n" + path);
    const std::string outOfMemory = "Not enough memory to read the png template of " + size + " pixels:\n" + path;
    if (!memoryFor(width, height)) throw FailureMessage(outOfMemory);
    Image image(gdImageCreateFromPngPtr(static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX)), &bytes[0]));
    if (!image) throw FailureMessage(memoryFor(width, height) ? invalid : outOfMemory);
    if (!image->trueColor && !gdImagePaletteToTrueColor(image.get())) throw FailureMessage(outOfMemory);
    return image;
}

// A JPEG has no transparency: what shows through the template is the background colour.
void flatten(gdImage* image, const SigLook& look) {
    for (int y = 0; y < gdImageSY(image); ++y) {
        int* row = image->tpixels[y];
        for (int x = 0; x < gdImageSX(image); ++x) {
            const int alpha = gdTrueColorGetAlpha(row[x]);  // 0 opaque .. 127 transparent
            if (alpha == 0) continue;
            auto mix = [alpha](int colour, int background) {
                return (colour * (gdAlphaMax - alpha) + background * alpha + gdAlphaMax / 2) / gdAlphaMax;
            };
            row[x] = gdTrueColor(mix(gdTrueColorGetRed(row[x]), look.backgroundRed),
                                 mix(gdTrueColorGetGreen(row[x]), look.backgroundGreen),
                                 mix(gdTrueColorGetBlue(row[x]), look.backgroundBlue));
        }
    }
}

int clampColour(int value) {
    return std::clamp(value, 0, 255);
}

std::vector<FontFile> oneFont(std::string path) {
    if (path.empty()) return {};
    return {{std::move(path), "font"}};
}

}  // namespace

MakeSig::MakeSig(std::string templateFile, std::string outFile, std::vector<FontFile> fonts, SigLook look)
    : outFile(std::move(outFile)),
      templateFile(std::move(templateFile)),
      look(look),
      fonts(std::move(fonts)),
      layout(std::make_unique<TextLayout>(this->fonts)) {
    this->look.backgroundRed = clampColour(look.backgroundRed);
    this->look.backgroundGreen = clampColour(look.backgroundGreen);
    this->look.backgroundBlue = clampColour(look.backgroundBlue);
}

MakeSig::MakeSig(std::string templateFile, std::string outFile, std::string fontFile)
    : MakeSig(std::move(templateFile), std::move(outFile), oneFont(std::move(fontFile))) {}

MakeSig::~MakeSig() = default;

void MakeSig::openFonts() {
    fonts.open();
}

std::string MakeSig::make(std::string text, int x, int y, float size, int red, int green, int blue) {
    return makeUtf8(text.empty() ? text : platform::systemTextToUtf8(text), x, y, size, red, green, blue);
}

std::string MakeSig::makeUtf8(const std::string& text, int x, int y, float size, int red, int green, int blue) {
    Image image = loadTemplate(templateFile, look);
    flatten(image.get(), look);

    std::u32string characters = TextLayout::clean(text);
    // No template is wide enough to show more; a longer title would only make each layout slow.
    const std::size_t longest = 4096;
    if (characters.size() > longest) characters.resize(longest);
    if (characters.find_first_not_of(U' ') != std::u32string::npos && size > 0) {
        fonts.open();
        // Larger than the template is tall draws nothing a banner can use, only slowly.
        const float tallest = static_cast<float>(gdImageSY(image.get())) * 72.0f / 96.0f;
        size = std::min(size, std::max(tallest, 1.0f));
        // Far outside the picture is as good as just outside it, and keeps the sums in range.
        const int reach = 1 << 20;
        x = std::clamp(x, -reach, reach);
        y = std::clamp(y, -reach, reach);
        const int templateWidth = gdImageSX(image.get());
        const int right = look.boxWidth > 0 ? std::min(templateWidth, x + std::min(look.boxWidth, reach))
                                            : templateWidth - x;
        const float minSize = look.minSize > 0 ? look.minSize : size * 0.75f;
        const TextLine line = layout->fit(characters, size, minSize, right - x);
        layout->draw(image.get(), line, x, y, clampColour(red), clampColour(green), clampColour(blue), right);
    }

    // Encoded in memory first, so that the file on disk is only ever swapped whole.
    int length = 0;
    std::unique_ptr<void, GdFree> jpeg(gdImageJpegPtr(image.get(), &length, 90));
    if (!jpeg) throw FailureMessage("Failed to encode the signature image:\n" + outFile);

    std::string why;
    if (!platform::replaceFileAtomically(outFile, jpeg.get(), static_cast<std::size_t>(length), &why))
        throw FailureMessage("Failed to write the signature image:\n" + outFile + "\n" + why);
    return std::string(static_cast<const char*>(jpeg.get()), static_cast<std::size_t>(length));
}

std::vector<FontFile> fontsOf(const IniFile& settings) {
    std::vector<FontFile> fonts;
    if (!settings.font.empty()) fonts.push_back({settings.font, "font"});
    for (const std::string& path : settings.fallback) fonts.push_back({path, "fallback"});
    for (const std::string& path : platform::systemFallbackFonts()) fonts.push_back({path, ""});
    return fonts;
}

SigLook lookOf(const IniFile& settings) {
    SigLook look;
    look.boxWidth = settings.width;
    look.minSize = settings.minSize;
    look.backgroundRed = settings.backgroundRed;
    look.backgroundGreen = settings.backgroundGreen;
    look.backgroundBlue = settings.backgroundBlue;
    return look;
}
