// Small helpers shared by the tests: a scratch folder, whole-file I/O and images made with libgd.
#pragma once

#include <gd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

// A fresh folder, removed with everything in it (read-only files included) when the object goes.
class TempDir {
public:
    TempDir() {
        namespace fs = std::filesystem;
        // create_directory tells whether it made the folder, so a name someone else took is
        // simply passed over.
        static unsigned counter = 0;
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        do {
            path_ = fs::temp_directory_path() / ("tolvane-" + std::to_string(stamp) + "-" + std::to_string(++counter));
        } while (!fs::create_directory(path_));
    }
    ~TempDir() {
        namespace fs = std::filesystem;
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        for (fs::recursive_directory_iterator it(path_, ignored), end; !ignored && it != end; it.increment(ignored))
            fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder with a trailing separator, as the plugin's resource folder is given.
    std::string dir() const { return path_.string() + static_cast<char>(std::filesystem::path::preferred_separator); }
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

// Known SHA-256 digests, for the system's hashing on either platform.
struct DigestCase {
    std::string input;
    const char* digest;
};

inline std::vector<DigestCase> sha256Cases() {
    return {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits the first block
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
}

}  // namespace testing_support
