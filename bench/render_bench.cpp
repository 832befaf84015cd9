// One signature render through MakeSig beside the same libgd calls made directly, writing the
// file in place, so the wrapper's own cost (text conversion, encoding to memory, the atomic
// replace) shows as the difference between the two.
#include <benchmark/benchmark.h>
#include <gd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "makesig.h"

namespace {

const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-bench-XXXXXX").string();
    const std::string dir = mkdtemp(pattern.data());
    gdImagePtr banner = gdImageCreateTrueColor(468, 60);
    for (int y = 0; y < 60; ++y)
        gdImageLine(banner, 0, y, 467, y, gdTrueColor(20 + y, 30 + y, 60 + 2 * y));
    std::FILE* file = std::fopen((dir + "/src.png").c_str(), "wb");
    gdImagePng(banner, file);
    std::fclose(file);
    gdImageDestroy(banner);
    return dir;
}();
const std::string templatePath = folder + "/src.png";
const std::string text = "Playing: Daft Punk - Harder, Better, Faster, Stronger";
char font[] = BENCH_FONT;

void BM_MakeSig(benchmark::State& state) {
    MakeSig sig(templatePath, folder + "/wrapped.jpg", font);
    for (auto _ : state) sig.make(text, 10, 38, 12.0f, 255, 255, 255);
}
BENCHMARK(BM_MakeSig)->Unit(benchmark::kMicrosecond);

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

}  // namespace

BENCHMARK_MAIN();
