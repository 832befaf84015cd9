// Draws the default signature template: a 468x60 banner (the classic web banner size) with a
// night-blue gradient, a thin frame, a small equaliser mark on the left, and room on the right
// for the line of text the plugin draws. Run by the build:
//   tolvane-banner OUTPUT.png FONT.ttf
#include <gd.h>

#include <cmath>
#include <cstdio>

namespace {

constexpr int width = 468;
constexpr int height = 60;

struct Rgb {
    double red, green, blue;
};

Rgb mix(Rgb a, Rgb b, double t) {
    return {a.red + (b.red - a.red) * t, a.green + (b.green - a.green) * t, a.blue + (b.blue - a.blue) * t};
}

int colour(Rgb c) {
    return gdTrueColor(static_cast<int>(std::lround(c.red)), static_cast<int>(std::lround(c.green)),
                       static_cast<int>(std::lround(c.blue)));
}

const Rgb left{17, 22, 48};
const Rgb right{46, 22, 72};
const Rgb accentLow{56, 189, 248};
const Rgb accentHigh{217, 70, 239};

// A diagonal gradient with a faint sheen over the upper half.
void background(gdImage* image) {
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double t = (x + 0.6 * y) / (width + 0.6 * height);
            Rgb c = mix(left, right, t);
            const double sheen = y < height / 2 ? 0.06 * (1.0 - y / (height / 2.0)) : 0.0;
            c = mix(c, {255, 255, 255}, sheen);
            gdImageSetPixel(image, x, y, colour(c));
        }
    }
}

void frame(gdImage* image) {
    gdImageRectangle(image, 0, 0, width - 1, height - 1, colour({92, 104, 170}));
    gdImageRectangle(image, 1, 1, width - 2, height - 2, colour({10, 12, 28}));
}

// Seven bars of a level meter, coloured from blue at the foot to magenta at the top.
void equaliser(gdImage* image) {
    const int levels[] = {14, 26, 20, 32, 24, 16, 22};
    const int foot = 44;
    const int barWidth = 3;
    const int gap = 2;
    int x = 14;
    for (int level : levels) {
        for (int y = foot - level; y <= foot; ++y) {
            const double t = static_cast<double>(foot - y) / 32.0;
            gdImageFilledRectangle(image, x, y, x + barWidth - 1, y, colour(mix(accentLow, accentHigh, t)));
        }
        x += barWidth + gap;
    }
    // A faint reflection under the bars.
    gdImageFilledRectangle(image, 14, foot + 3, x - gap - 1, foot + 3, colour({60, 80, 130}));
}

void divider(gdImage* image) {
    for (int y = 10; y < height - 10; ++y) {
        const double fade = 1.0 - std::fabs(y - height / 2.0) / (height / 2.0 - 10);
        gdImageSetPixel(image, 58, y, colour(mix({40, 40, 80}, {110, 120, 190}, fade)));
    }
}

void brand(gdImage* image, char* font) {
    int bounds[8];
    char name[] = "TOLVANE";
    // Measure first, so that the name ends at the right margin.
    gdImageStringFT(nullptr, bounds, 0, font, 6.5, 0.0, 0, 0, name);
    const int nameWidth = bounds[2] - bounds[0];
    gdImageStringFT(image, bounds, colour({130, 140, 200}), font, 6.5, 0.0, width - 12 - nameWidth, 14, name);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tolvane-banner OUTPUT.png FONT.ttf\n");
        return 2;
    }
    gdImage* image = gdImageCreateTrueColor(width, height);
    background(image);
    frame(image);
    equaliser(image);
    divider(image);
    brand(image, argv[2]);

    std::FILE* out = std::fopen(argv[1], "wb");
    if (!out) {
        std::perror(argv[1]);
        gdImageDestroy(image);
        return 1;
    }
    gdImagePng(image, out);
    const bool written = std::fclose(out) == 0;
    gdImageDestroy(image);
    return written ? 0 : 1;
}
