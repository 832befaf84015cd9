// A stand-in for the media player on Linux, for the demo and the end-to-end tests. Like the
// real player it loads the plugin from its own Plugins folder, hands it the main window, calls
// init on its user-interface thread and keeps that thread dispatching timers, answers the
// plugin's queries from its playlist, calls config on request and quit at the end.
//
// Commands on standard input, one a line: play, pause, stop, next, previous, title TEXT,
// about, quit; and for tests: ticks (the times of the plugin's update ticks), threads (the
// process's thread count). Ctrl-C and SIGTERM end it like quit.
//
// --cycles N, for tests: loads, starts, ticks once, quits and unloads the plugin N times in a
// row instead, then tells the open descriptors and threads before and after.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop.h"
#include "playlist.h"
#include "winamp.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- The plugin module ----------------------------------------------------------------------

class PluginModule {
public:
    explicit PluginModule(const std::string& path)
        : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (!handle_) throw std::runtime_error(dlerror());
        auto entry = reinterpret_cast<GetGeneralPurposePlugin>(dlsym(handle_, generalPurposePluginEntry));
        if (!entry) {
            const std::string error = dlerror();
            dlclose(handle_);
            throw std::runtime_error(error);
        }
        record_ = entry();
    }
    ~PluginModule() { dlclose(handle_); }
    PluginModule(const PluginModule&) = delete;
    PluginModule& operator=(const PluginModule&) = delete;

    winampGeneralPurposePlugin& record() { return *record_; }
    void* handle() const { return handle_; }

private:
    void* handle_;
    winampGeneralPurposePlugin* record_ = nullptr;
};

std::filesystem::path ownFolder() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// ---- The main window: the plugin's three queries --------------------------------------------

struct PlayerState {
    Playlist playlist{{}};
    Clock::time_point started;
    std::vector<long long> tickTimes;  // ms after init began, one per playlist-position query
};
PlayerState* playerState = nullptr;  // what the main window answers from

std::intptr_t mainWindow(desktop::Window, unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    if (message != WM_WA_IPC || !playerState) return 0;
    switch (lParam) {
        case IPC_GETLISTPOS:
            // Every update tick starts with this query, so it marks the ticks for tests.
            playerState->tickTimes.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                Clock::now() - playerState->started).count());
            return playerState->playlist.position();
        case IPC_GETPLAYLISTTITLE:
            return reinterpret_cast<std::intptr_t>(playerState->playlist.titleAt(static_cast<long>(wParam)));
        case IPC_ISPLAYING:
            return static_cast<std::intptr_t>(playerState->playlist.state());
        default:
            return 0;
    }
}

// ---- Ctrl-C and SIGTERM, turned into something poll can wait for ----------------------------

class QuitSignals {
public:
    QuitSignals() {
        if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error(std::strerror(errno));
        writeEnd = fds_[1];
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    }
    ~QuitSignals() {
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        close(fds_[0]);
        close(fds_[1]);
    }
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    int fd() const { return fds_[0]; }

private:
    static void onSignal(int) {
        const int saved = errno;
        const char byte = 1;
        [[maybe_unused]] ssize_t ignored = write(writeEnd, &byte, 1);
        errno = saved;
    }

    static inline int writeEnd = -1;
    int fds_[2];
};

// ---- Commands from standard input -----------------------------------------------------------

class CommandReader {
public:
    // Reads what is there (call when poll says so). False at the end of input.
    bool fill() {
        char chunk[4096];
        ssize_t got;
        do {
            got = read(STDIN_FILENO, chunk, sizeof chunk);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return false;
        pending_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
    std::optional<std::string> nextLine() {
        const std::size_t end = pending_.find('\n');
        if (end == std::string::npos) return std::nullopt;
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }

private:
    std::string pending_;
};

int descriptorCount() {
    std::error_code error;
    int count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error))
        ++count;
    return count;
}

int threadCount() {
    std::error_code error;
    int count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error))
        ++count;
    return count;
}

// The thread count once it has come down to expected, or after a second. A thread that was
// joined can still be listed for a moment while the system takes it down; one that was left
// running stays counted.
int settledThreadCount(int expected) {
    int count = threadCount();
    for (int i = 0; i < 100 && count > expected; ++i) {
        poll(nullptr, 0, 10);
        count = threadCount();
    }
    return count;
}

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: tolvane-player [--manual] [--step SECONDS] [--playlist FILE] [--cycles N]\n"
                 "  plays a demo playlist that moves on every few seconds (--step, default 5)\n"
                 "  --manual      stays where it is until told; the end of input then quits\n"
                 "  --playlist    one title a line, or an M3U file\n"
                 "  --cycles      loads, starts, quits and unloads the plugin N times, then ends\n"
                 "commands: play, pause, stop, next, previous, title TEXT, about, quit,\n"
                 "          ticks, threads, help\n");
}

struct Options {
    bool manual = false;
    int cycles = 0;
    std::chrono::milliseconds step{5000};
    std::string playlistFile;
};

std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--manual") {
            options.manual = true;
        } else if (arg == "--step" && i + 1 < argc) {
            const double seconds = std::atof(argv[++i]);
            if (seconds <= 0) return std::nullopt;
            options.step = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
        } else if (arg == "--cycles" && i + 1 < argc) {
            options.cycles = std::atoi(argv[++i]);
            if (options.cycles <= 0) return std::nullopt;
        } else if (arg == "--playlist" && i + 1 < argc) {
            options.playlistFile = argv[++i];
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// ---- The player -----------------------------------------------------------------------------

class Player {
public:
    Player(winampGeneralPurposePlugin& plugin, const Options& options) : plugin_(plugin) {
        if (!options.manual) tour_.emplace(options.step);
    }

    // The message loop: waits for input, a signal, the next timer or the next demo step.
    void run(const QuitSignals& signals) {
        bool inputOpen = true;
        while (!quitting_) {
            pollfd fds[] = {{signals.fd(), POLLIN, 0}, {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
            if (poll(fds, 2, nextWakeUp()) < 0 && errno != EINTR) break;
            if (fds[0].revents) break;
            if (fds[1].revents) {
                inputOpen = input_.fill();
                while (auto line = input_.nextLine()) handle(*line);
                // With nothing left to drive it, a manual player is done; the demo plays on.
                if (!inputOpen && !tour_) break;
            }
            desktop::dispatchTimers();
            if (tour_ && tour_->stepIfDue(playerState->playlist)) report();
        }
    }

private:
    int nextWakeUp() const {
        const int timer = desktop::msUntilNextTimer();
        if (!tour_) return timer;
        const int step = tour_->msUntilNextStep();
        return timer < 0 ? step : std::min(timer, step);
    }

    void handle(const std::string& line) {
        const std::size_t space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
        if (command.empty()) return;
        if (pressButton(command, argument)) report();
        else if (command == "about") plugin_.config();
        else if (command == "quit") quitting_ = true;
        else if (command == "ticks") reportTicks();
        else if (command == "threads") std::printf("threads: %d\n", threadCount());
        else if (command == "help") usage(stdout);
        else std::printf("unknown command: %s (try help)\n", line.c_str());
    }

    // The player's own buttons; false for any other command.
    static bool pressButton(const std::string& command, const std::string& argument) {
        Playlist& playlist = playerState->playlist;
        if (command == "play") playlist.play();
        else if (command == "pause") playlist.pause();
        else if (command == "stop") playlist.stop();
        else if (command == "next") playlist.next();
        else if (command == "previous" || command == "prev") playlist.previous();
        else if (command == "title" && !argument.empty()) playlist.retitle(argument);
        else return false;
        return true;
    }

    static void report() { std::printf("> %s\n", playerState->playlist.describe().c_str()); }

    static void reportTicks() {
        std::printf("ticks:");
        for (long long at : playerState->tickTimes) std::printf(" %lld", at);
        std::printf("\n");
    }

    winampGeneralPurposePlugin& plugin_;
    std::optional<DemoTour> tour_;
    CommandReader input_;
    bool quitting_ = false;
};

// Loads, starts, ticks once (a title drawn, so that fonts are loaded), quits and unloads the
// plugin, cycles times. False when a start fails or the module stays loaded after its unload.
bool cycle(const std::filesystem::path& pluginPath, int cycles) {
    const int descriptorsBefore = descriptorCount();
    const int threadsBefore = threadCount();
    playerState->playlist.play();
    for (int i = 1; i <= cycles; ++i) {
        int result = 1;
        {
            PluginModule module(pluginPath.string());
            winampGeneralPurposePlugin& plugin = module.record();
            desktop::Window window = desktop::createWindow(mainWindow);
            plugin.hwndParent = window;
            plugin.hDllInstance = module.handle();
            const std::size_t ticks = playerState->tickTimes.size();
            result = plugin.init();
            while (result == 0 && playerState->tickTimes.size() == ticks) {
                const int wait = desktop::msUntilNextTimer();
                if (wait < 0) break;
                poll(nullptr, 0, wait);
                desktop::dispatchTimers();
            }
            plugin.quit();
            desktop::destroyWindow(window);
        }
        if (result != 0) {
            std::printf("cycle %d: init returned %d\n", i, result);
            return false;
        }
        if (void* still = dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
            dlclose(still);
            std::printf("cycle %d: the module stayed loaded\n", i);
            return false;
        }
    }
    std::printf("cycles: %d; descriptors %d -> %d; threads %d -> %d\n", cycles, descriptorsBefore,
                descriptorCount(), threadsBefore, settledThreadCount(threadsBefore));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // tests read it line by line through a pipe
    const std::optional<Options> options = parseOptions(argc, argv);
    if (!options) {
        usage(stderr);
        return 2;
    }

    PlayerState state;
    state.playlist = options->playlistFile.empty() ? Playlist::demo() : Playlist::fromFile(options->playlistFile);
    if (state.playlist.empty()) {
        std::fprintf(stderr, "tolvane-player: no titles in %s\n", options->playlistFile.c_str());
        return 2;
    }
    playerState = &state;

    const std::filesystem::path pluginPath = ownFolder() / "Plugins" / "gen_tolvane.so";
    try {
        if (options->cycles > 0) {
            const bool ok = cycle(pluginPath, options->cycles);
            playerState = nullptr;
            return ok ? 0 : 1;
        }
        QuitSignals signals;
        PluginModule module(pluginPath.string());
        winampGeneralPurposePlugin& plugin = module.record();
        std::printf("loaded %s (%s)\n", pluginPath.c_str(), plugin.description);

        desktop::Window window = desktop::createWindow(mainWindow);
        plugin.hwndParent = window;
        plugin.hDllInstance = module.handle();

        Player loop(plugin, *options);
        state.started = Clock::now();
        std::printf("init returned %d\n", plugin.init());
        std::printf("> %s\n", state.playlist.describe().c_str());
        std::printf("ready: threads %d; commands: play, pause, stop, next, previous, title TEXT, about, quit\n",
                    threadCount());
        loop.run(signals);

        plugin.quit();
        std::printf("threads after quit: %d\n", settledThreadCount(1));
        desktop::destroyWindow(window);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tolvane-player: %s\n", error.what());
        return 1;
    }
    playerState = nullptr;
    return 0;
}
