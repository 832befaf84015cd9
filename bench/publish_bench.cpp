// The update tick's cost with publishing on and off, and the time from a render until the
// banner is on the host. The host is named by TOLVANE_BENCH_URL (with TOLVANE_BENCH_USER,
// TOLVANE_BENCH_PASSWORD and TOLVANE_BENCH_CA); bench/publish_bench.py starts a loopback Apache
// and runs this with them.
//
// A tick that redraws does what updateSig does: render through MakeSig and, when publishing,
// hand the bytes to the Publisher. Each iteration is timed on its own, so that quantiles of
// single ticks can be compared; they are reported as counters (microseconds).
#include <benchmark/benchmark.h>
#include <gd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "makesig.h"
#include "publisher.h"

namespace {

using Clock = std::chrono::steady_clock;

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

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

PublishSettings host() {
    PublishSettings settings;
    settings.url = env("TOLVANE_BENCH_URL");
    settings.user = env("TOLVANE_BENCH_USER");
    settings.password = env("TOLVANE_BENCH_PASSWORD");
    settings.ca = env("TOLVANE_BENCH_CA");
    return settings;
}

void report(benchmark::State& state, std::vector<double> micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p90_us"] = at(0.90);
    state.counters["p99_us"] = at(0.99);
}

// Ticks that each redraw with a new title; arg 1 publishes every render.
void BM_Tick(benchmark::State& state) {
    const bool publishing = state.range(0) == 1;
    if (publishing && env("TOLVANE_BENCH_URL").empty()) {
        state.SkipWithError("TOLVANE_BENCH_URL is not set");
        return;
    }
    MakeSig sig(folder + "/src.png", folder + "/sig.jpg", BENCH_FONT);
    std::unique_ptr<Publisher> publisher;
    if (publishing) publisher = std::make_unique<Publisher>(host());
    std::vector<double> micros;
    long n = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        std::string image = sig.make("Playing: Title number " + std::to_string(++n), 10, 38, 12.0f, 255, 255, 255);
        if (publisher) publisher->offer(std::move(image));
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        // The player's ticks come 1.5 s apart by default: give the upload its time, as there.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.ResumeTiming();
    }
    report(state, std::move(micros));
}
BENCHMARK(BM_Tick)->Arg(0)->Arg(1)->Iterations(300)->Unit(benchmark::kMicrosecond);

// From the start of a render until the host has answered the upload of that image.
void BM_RenderToHost(benchmark::State& state) {
    if (env("TOLVANE_BENCH_URL").empty()) {
        state.SkipWithError("TOLVANE_BENCH_URL is not set");
        return;
    }
    MakeSig sig(folder + "/src.png", folder + "/sig.jpg", BENCH_FONT);
    Publisher publisher(host());
    std::vector<double> micros;
    long n = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const unsigned long before = publisher.successes() + publisher.failures();
        publisher.offer(sig.make("Playing: Title number " + std::to_string(++n), 10, 38, 12.0f, 255, 255, 255));
        while (publisher.successes() + publisher.failures() == before)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    if (publisher.failures() > 0) state.SkipWithError(publisher.state().c_str());
    report(state, std::move(micros));
}
BENCHMARK(BM_RenderToHost)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
