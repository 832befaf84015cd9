// Reading the settings from a large tolvane.ini: 50 MB of keys in a section the plugin does not
// read, ahead of the shipped settings, so that every key is found only past them. The peak
// resident size of the process is reported beside the time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "inifile.h"

namespace {

const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-bench-XXXXXX").string();
    const std::string dir = std::string(mkdtemp(pattern.data())) + "/";
    std::ofstream ini(dir + "tolvane.ini", std::ios::binary);
    ini << "[padding]\n";
    std::string line;
    for (std::size_t written = 0, n = 0; written < 50u * 1000 * 1000; written += line.size(), ++n) {
        line = "filler" + std::to_string(n) + "=a value of no use to anyone\n";
        ini << line;
    }
    ini << "[settings]\nport=5620\nupdate_interval=1500\n[files]\nfont=DejaVuSans.ttf\ntemplate=banner.png\n"
           "sig=sig.jpg\n[text]\nx=72\ny=36\nsize=12\n[color]\nR=236\nG=240\nB=255\n";
    return dir;
}();

void BM_ReadFiftyMegabyteSettings(benchmark::State& state) {
    for (auto _ : state) {
        IniFile ini(folder);
        ini.read();
        benchmark::DoNotOptimize(ini.blue);
        if (ini.blue != 255) state.SkipWithError("the settings were not found");
    }
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}
BENCHMARK(BM_ReadFiftyMegabyteSettings)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(folder);
    return 0;
}
