// One signature render through MakeSig beside the same libgd calls made directly, writing the
// file in place, so the wrapper's own cost (text layout, encoding to memory, the atomic replace)
// shows as the difference between the two. Then the renders that layout adds: a title that must
// be shrunk and cut to fit, one drawn with the fallback fonts, and a template at the size limit.
#include <benchmark/benchmark.h>
#include <gd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "makesig.h"

namespace {

std::string writeTemplate(const std::string& dir, const char* name, int width, int height) {
    gdImagePtr banner = gdImageCreateTrueColor(width, height);
    for (int y = 0; y < height; ++y)
        gdImageLine(banner, 0, y, width - 1, y, gdTrueColor(20 + y % 60, 30 + y % 60, 60 + 2 * (y % 60)));
    const std::string path = dir + "/" + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    gdImagePng(banner, file);
    std::fclose(file);
    gdImageDestroy(banner);
    return path;
}

const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-bench-XXXXXX").string();
    return std::string(mkdtemp(pattern.data()));
}();
const std::string templatePath = writeTemplate(folder, "src.png", 468, 60);
const std::string text = "Playing: Daft Punk - Harder, Better, Faster, Stronger";
char font[] = BENCH_FONT;
const std::vector<FontFile> shippedFonts = {
    {BENCH_FONT, "font"}, {BENCH_CJK_FONT, "fallback"}, {BENCH_SYMBOL_FONT, "fallback"}};

// A Latin title that fits at its size: the plain render.
void BM_MakeSig(benchmark::State& state) {
    MakeSig sig(templatePath, folder + "/wrapped.jpg", shippedFonts);
    for (auto _ : state) sig.make(text, 10, 38, 12.0f, 255, 255, 255);
}
BENCHMARK(BM_MakeSig)->Unit(benchmark::kMicrosecond);

// Too long for the box even at the smallest size: shrunk, then cut with an ellipsis.
void BM_MakeSigFitted(benchmark::State& state) {
    MakeSig sig(templatePath, folder + "/fitted.jpg", shippedFonts);
    const std::string title = "Playing: Godspeed You! Black Emperor - Storm (Lift Your Skinny Fists Like Antennas "
                              "to Heaven), live at the Roundhouse, London, 2003, from the audience";
    for (auto _ : state) sig.make(title, 10, 38, 12.0f, 255, 255, 255);
}
BENCHMARK(BM_MakeSigFitted)->Unit(benchmark::kMicrosecond);

// Japanese, emoji and Hebrew: three fonts, two directions.
void BM_MakeSigFallback(benchmark::State& state) {
    MakeSig sig(templatePath, folder + "/fallback.jpg", shippedFonts);
    const std::string title = "Playing: \xe5\x9d\x82\xe6\x9c\xac\xe9\xbe\x8d\xe4\xb8\x80 \xf0\x9f\x8e\xb9 "
                              "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd7\xa2\xd7\x95\xd7\x9c\xd7\x9d \xe2\x99\xab";
    for (auto _ : state) sig.make(title, 10, 38, 12.0f, 255, 255, 255);
}
BENCHMARK(BM_MakeSigFallback)->Unit(benchmark::kMicrosecond);

void BM_BareLibgd(benchmark::State& state) {
    const std::string outPath = folder + "/bare.jpg";
    std::string line = text;
    for (auto _ : state) {
        std::FILE* in = std::fopen(templatePath.c_str(), "rb");
        gdImagePtr image = gdImageCreateFromPng(in);
        std::fclose(in);
        int bounds[8];
        const int colour = gdImageColorAllocate(image, 255, 255, 255);
        gdImageStringFT(image, bounds, colour, font, 12.0, 0.0, 10, 38, line.data());
        std::FILE* out = std::fopen(outPath.c_str(), "wb");
        gdImageJpeg(image, out, 90);
        std::fclose(out);
        gdImageDestroy(image);
    }
}
BENCHMARK(BM_BareLibgd)->Unit(benchmark::kMicrosecond);

// A template of the largest size read, 4096x4096.
void BM_MakeSigAtTheSizeLimit(benchmark::State& state) {
    static const std::string largest = writeTemplate(folder, "largest.png", 4096, 4096);
    MakeSig sig(largest, folder + "/largest.jpg", shippedFonts);
    for (auto _ : state) sig.make(text, 10, 38, 12.0f, 255, 255, 255);
}
BENCHMARK(BM_MakeSigAtTheSizeLimit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
