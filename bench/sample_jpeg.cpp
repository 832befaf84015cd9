// Writes the load test's signature: a banner with enough detail that, like a real one with a
// photo in its template, it weighs some 40 KB as a JPEG at quality 90. Usage: sample_jpeg FILE
#include <gd.h>

#include <algorithm>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    gdImagePtr banner = gdImageCreateTrueColor(468, 60);
    unsigned noise = 12345;
    for (int y = 0; y < 60; ++y) {
        for (int x = 0; x < 468; ++x) {
            noise = noise * 1103515245u + 12345u;
            const int grain = static_cast<int>((noise >> 16) % 200);
            const int tint = static_cast<int>((noise >> 8) % 64);
            gdImageSetPixel(banner, x, y,
                            gdTrueColor(std::min(255, 20 + y + grain), 30 + x / 4 + tint, 40 + grain));
        }
    }
    std::FILE* file = std::fopen(argv[1], "wb");
    if (!file) return 1;
    gdImageJpeg(banner, file, 90);
    std::printf("%ld\n", std::ftell(file));
    std::fclose(file);
    gdImageDestroy(banner);
    return 0;
}
