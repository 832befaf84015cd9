// Small helpers shared by the tests: a scratch folder, whole-file I/O and images made with libgd.
#pragma once

#include <gd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace testing_support {

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder with a trailing separator, as the plugin's resource folder is given.
    std::string dir() const { return path_.string() + "/"; }
    std::string operator/(const std::string& name) const { return dir() + name; }

private:
    std::filesystem::path path_;
};

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

struct ImageDeleter {
    void operator()(gdImage* image) const { gdImageDestroy(image); }
};
using Image = std::unique_ptr<gdImage, ImageDeleter>;

inline Image decodeJpeg(const std::string& bytes) {
    return Image(gdImageCreateFromJpegPtr(static_cast<int>(bytes.size()), const_cast<char*>(bytes.data())));
}

inline void writePng(gdImage* image, const std::string& path) {
    int size = 0;
    void* bytes = gdImagePngPtr(image, &size);
    writeFile(path, std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size)));
    gdFree(bytes);
}

// A plain truecolor template of one colour.
inline void writeTemplate(const std::string& path, int width, int height, int red, int green, int blue) {
    Image image(gdImageCreateTrueColor(width, height));
    gdImageFilledRectangle(image.get(), 0, 0, width - 1, height - 1, gdTrueColor(red, green, blue));
    writePng(image.get(), path);
}

struct Rgb {
    int red, green, blue;
};

inline Rgb pixel(gdImage* image, int x, int y) {
    const int c = gdImageGetTrueColorPixel(image, x, y);
    return {gdTrueColorGetRed(c), gdTrueColorGetGreen(c), gdTrueColorGetBlue(c)};
}

inline int distance(Rgb a, Rgb b) {
    return std::abs(a.red - b.red) + std::abs(a.green - b.green) + std::abs(a.blue - b.blue);
}

}  // namespace testing_support
