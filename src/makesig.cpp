#include "makesig.h"

#include <gd.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "failure.h"
#include "platform/platform.h"

namespace {

struct ImageDeleter {
    void operator()(gdImage* image) const { gdImageDestroy(image); }
};
using Image = std::unique_ptr<gdImage, ImageDeleter>;

struct GdFree {
    void operator()(void* bytes) const { gdFree(bytes); }
};

Image loadTemplate(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) throw FailureMessage("Failed to open the png template:\n" + path);
    Image image(gdImageCreateFromPng(file));
    std::fclose(file);
    if (!image) throw FailureMessage("The png template is not a valid PNG image:\n" + path);
    return image;
}

// A palette template may have no free entry for the text colour; the closest one is then the
// best stand-in for it.
int textColour(gdImage* image, int red, int green, int blue) {
    int colour = gdImageColorAllocate(image, red, green, blue);
    if (colour < 0) colour = gdImageColorClosest(image, red, green, blue);
    return colour;
}

}  // namespace

MakeSig::MakeSig(std::string templateFile, std::string outFile, std::string fontFile)
    : outFile(std::move(outFile)),
      templateFile(std::move(templateFile)),
      fontFile(std::move(fontFile)) {}

std::string MakeSig::make(std::string text, int x, int y, float size, int red, int green, int blue) {
    return makeUtf8(platform::systemTextToUtf8(text), x, y, size, red, green, blue);
}

std::string MakeSig::makeUtf8(const std::string& utf8, int x, int y, float size, int red, int green, int blue) {
    Image image = loadTemplate(templateFile);

    if (!utf8.empty()) {
        int bounds[8];
        // A font that cannot be loaded leaves the template without text; that is not fatal.
        gdImageStringFT(image.get(), bounds, textColour(image.get(), red, green, blue),
                        const_cast<char*>(fontFile.c_str()), size, 0.0, x, y,
                        const_cast<char*>(utf8.c_str()));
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
