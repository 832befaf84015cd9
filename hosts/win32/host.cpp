// Our stand-in for the player on Windows, for the tests under Wine. It does with the plugin what
// the player does: a real main window whose window procedure answers the plugin's queries from a
// scripted playlist; LoadLibraryA, the exported entry, hwndParent written before init; init,
// config and quit on its user-interface thread, which keeps dispatching messages in between (the
// plugin's update timer depends on it); FreeLibrary at the end.
//
//   tolvane-host [--timeout SECONDS] PLUGIN.dll [SCRIPT]
//
// Commands, one a line, from SCRIPT or else from standard input; each reports one line when done:
//   load                 LoadLibraryA, find the entry, write hwndParent    -> "load ok" / "load failed ..."
//   init | config | quit call the plugin's callback                         -> "init N" / "config ok" / "quit ok"
//   unload               FreeLibrary                                         -> "unload ok"
//   play [TITLE]         the current entry plays (and is called TITLE)      -> "play ok"
//   pause | stop         the player pauses / stops                           -> "pause ok" / "stop ok"
//   title TITLE          the current entry is called TITLE                   -> "title ok"
//   position N           the current playlist position (negative: none)     -> "position ok"
//   state N              any play state answer                               -> "state ok"
//   wait MS              keep dispatching messages for MS milliseconds       -> "wait ok"
//   bind PORT            can a fresh socket bind PORT exclusively?           -> "bind PORT ok" / "bind PORT failed CODE"
//   exit                 end (also at the end of the input)                  -> "exit ..." with the query counts
// Titles may hold any byte as \xNN. Every message box the plugin shows is read by a watcher
// thread, reported as "box TITLE<tab>TEXT" (bytes escaped the same way) and closed with OK.
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "escapes.h"
#include "winamp.h"

namespace {

// ---- Reports --------------------------------------------------------------------------------

std::mutex outputLock;

void report(const std::string& line) {
    std::lock_guard<std::mutex> hold(outputLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// ---- The player: what the window procedure answers ----------------------------------------------

struct Player {
    std::vector<std::string> playlist;
    long position = -1;
    long state = 0;
    unsigned long positionQueries = 0, titleQueries = 0, stateQueries = 0;

    void setTitle(const std::string& title) {
        if (position < 0) position = 0;
        if (playlist.size() <= static_cast<std::size_t>(position)) playlist.resize(static_cast<std::size_t>(position) + 1);
        playlist[static_cast<std::size_t>(position)] = title;
    }
};

Player player;
std::deque<std::string> commands;

// A command line from the reader thread; lParam owns a heap-allocated std::string.
constexpr UINT commandMessage = WM_APP + 1;

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_WA_IPC) {
        switch (lParam) {
            case IPC_GETLISTPOS:
                ++player.positionQueries;
                return player.position;
            case IPC_GETPLAYLISTTITLE:
                ++player.titleQueries;
                // The plugin copies the text at once; it stays put until the script changes it.
                if (wParam < player.playlist.size()) return reinterpret_cast<LRESULT>(player.playlist[wParam].c_str());
                return 0;
            case IPC_ISPLAYING:
                ++player.stateQueries;
                return player.state;
            default:
                return 0;
        }
    }
    if (message == commandMessage) {
        std::string* line = reinterpret_cast<std::string*>(lParam);
        commands.push_back(*line);
        delete line;
        return 0;
    }
    if (message == WM_CLOSE) return 0;  // only the script ends the player
    return DefWindowProcA(window, message, wParam, lParam);
}

HWND createMainWindow() {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "TolvaneTestPlayer";
    if (!RegisterClassA(&windowClass)) return nullptr;
    return CreateWindowA("TolvaneTestPlayer", "Tolvane test player", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                         CW_USEDEFAULT, 400, 200, nullptr, nullptr, windowClass.hInstance, nullptr);
}

// ---- Input ----------------------------------------------------------------------------------------

// Reads standard input as raw bytes and hands each line to the main window; the end of the input
// becomes "exit".
void readCommands(HWND window) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    std::string pending;
    char buffer[4096];
    DWORD got = 0;
    auto send = [window](std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        PostMessageA(window, commandMessage, 0, reinterpret_cast<LPARAM>(new std::string(std::move(line))));
    };
    while (ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        pending.append(buffer, got);
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
            send(pending.substr(0, end));
    }
    if (!pending.empty()) send(pending);
    send("exit");
}

std::vector<std::string> readScript(const char* path) {
    std::vector<std::string> lines;
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return lines;
    std::string line;
    for (int c; (c = std::fgetc(file)) != EOF;) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    if (!line.empty()) lines.push_back(line);
    std::fclose(file);
    lines.push_back("exit");
    return lines;
}

// ---- The message-box watcher -----------------------------------------------------------------------

std::atomic<bool> watching{true};

BOOL CALLBACK findOurBox(HWND window, LPARAM found) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    char className[64] = "";
    GetClassNameA(window, className, sizeof className);
    if (process == GetCurrentProcessId() && std::string(className) == "#32770" && IsWindowVisible(window)) {
        *reinterpret_cast<HWND*>(found) = window;
        return FALSE;
    }
    return TRUE;
}

// Finds each dialog box of this process, reads its title and its text (the static control the
// system gives the id 0xFFFF), reports them and presses OK; then waits until the box is gone, so
// that no box is reported twice. Every wait is bounded.
void watchBoxes() {
    constexpr int textControl = 0xFFFF;
    while (watching.load()) {
        HWND box = nullptr;
        EnumWindows(findOurBox, reinterpret_cast<LPARAM>(&box));
        if (!box || !GetDlgItem(box, textControl)) {
            Sleep(20);
            continue;
        }
        char title[512] = "";
        char text[4096] = "";
        GetWindowTextA(box, title, sizeof title);
        GetDlgItemTextA(box, textControl, text, sizeof text);
        report("box " + escapes::encode(title) + "\t" + escapes::encode(text));
        PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        for (int i = 0; i < 250 && IsWindow(box); ++i) Sleep(20);
        if (IsWindow(box)) report("box-stuck");
    }
}

// ---- Commands -------------------------------------------------------------------------------------

struct Plugin {
    std::string path;
    HMODULE module = nullptr;
    winampGeneralPurposePlugin* record = nullptr;
};

std::string canBind(int port) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return "failed startup";
    std::string result;
    const SOCKET probe = socket(AF_INET, SOCK_STREAM, 0);
    BOOL exclusive = TRUE;
    setsockopt(probe, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(probe, 1) == 0)
        result = "ok";
    else
        result = "failed " + std::to_string(WSAGetLastError());
    closesocket(probe);
    WSACleanup();
    return result;
}

class Script {
public:
    Script(HWND window, std::string pluginPath) : window(window) { plugin.path = std::move(pluginPath); }

    // Runs one command; false once the script has ended.
    bool run(const std::string& line) {
        const std::size_t space = line.find(' ');
        const std::string verb = line.substr(0, space);
        const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
        if (verb.empty() || verb[0] == '#') return true;

        if (verb == "load") {
            load();
        } else if (verb == "init" || verb == "config" || verb == "quit") {
            if (!plugin.record) {
                report(verb + " failed: not loaded");
            } else if (verb == "init") {
                report("init " + std::to_string(plugin.record->init()));
            } else if (verb == "config") {
                plugin.record->config();
                report("config ok");
            } else {
                plugin.record->quit();
                quitCalled = true;
                report("quit ok");
            }
        } else if (verb == "unload") {
            unload();
        } else if (verb == "play" || verb == "pause" || verb == "stop") {
            if (!argument.empty()) player.setTitle(escapes::decode(argument));
            player.state = verb == "play" ? 1 : verb == "pause" ? 3 : 0;
            report(verb + " ok");
        } else if (verb == "title") {
            player.setTitle(escapes::decode(argument));
            report("title ok");
        } else if (verb == "position") {
            player.position = std::atol(argument.c_str());
            report("position ok");
        } else if (verb == "state") {
            player.state = std::atol(argument.c_str());
            report("state ok");
        } else if (verb == "wait") {
            waitUntil = GetTickCount64() + std::strtoull(argument.c_str(), nullptr, 10);
        } else if (verb == "bind") {
            report("bind " + argument + " " + canBind(std::atoi(argument.c_str())));
        } else if (verb == "exit") {
            if (plugin.record && !quitCalled) {
                plugin.record->quit();
                report("quit ok");
            }
            if (plugin.module) unload();
            report("exit listpos=" + std::to_string(player.positionQueries) +
                   " title=" + std::to_string(player.titleQueries) +
                   " playing=" + std::to_string(player.stateQueries));
            return false;
        } else {
            report("unknown " + escapes::encode(verb));
        }
        return true;
    }

    // Milliseconds until a running wait ends (0: none is running), INFINITE for none.
    DWORD waitLeft() {
        if (waitUntil == 0) return INFINITE;
        const ULONGLONG now = GetTickCount64();
        if (now >= waitUntil) {
            waitUntil = 0;
            report("wait ok");
            return 0;
        }
        return static_cast<DWORD>(waitUntil - now);
    }

    bool waiting() const { return waitUntil != 0; }

private:
    void load() {
        plugin.module = LoadLibraryA(plugin.path.c_str());
        if (!plugin.module) {
            report("load failed " + std::to_string(GetLastError()));
            return;
        }
        const auto entry = reinterpret_cast<GetGeneralPurposePlugin>(
            reinterpret_cast<void (*)()>(GetProcAddress(plugin.module, generalPurposePluginEntry)));
        if (!entry) {
            report("load failed: no entry");
            return;
        }
        plugin.record = entry();
        // What the player writes before it calls init.
        plugin.record->hwndParent = window;
        plugin.record->hDllInstance = plugin.module;
        report("load ok version=" + std::to_string(plugin.record->version) +
               " description=" + escapes::encode(plugin.record->description ? plugin.record->description : ""));
    }

    void unload() {
        const bool freed = plugin.module && FreeLibrary(plugin.module);
        plugin.module = nullptr;
        plugin.record = nullptr;
        report(freed ? "unload ok" : "unload failed");
    }

    HWND window;
    Plugin plugin;
    bool quitCalled = false;
    ULONGLONG waitUntil = 0;
};

}  // namespace

int main(int argc, char** argv) {
    int timeoutSeconds = 120;
    int first = 1;
    if (argc > 2 && std::string(argv[1]) == "--timeout") {
        timeoutSeconds = std::atoi(argv[2]);
        first = 3;
    }
    if (argc - first < 1 || argc - first > 2) {
        std::fprintf(stderr, "usage: tolvane-host [--timeout SECONDS] PLUGIN.dll [SCRIPT]\n");
        return 2;
    }

    const HWND window = createMainWindow();
    if (!window) {
        report("error: no main window");
        return 1;
    }
    report("started acp=" + std::to_string(GetACP()));

    // A hang guard: a test run never outlives it, whatever the plugin does.
    const HANDLE finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread watchdog([finished, timeoutSeconds] {
        if (WaitForSingleObject(finished, static_cast<DWORD>(timeoutSeconds) * 1000) == WAIT_TIMEOUT) {
            report("timeout");
            TerminateProcess(GetCurrentProcess(), 3);
        }
    });
    std::thread watcher(watchBoxes);

    if (argc - first == 2) {
        for (const std::string& line : readScript(argv[first + 1])) commands.push_back(line);
    } else {
        // Detached: it may stay blocked reading the input until the process ends.
        std::thread(readCommands, window).detach();
    }

    Script script(window, argv[first]);
    bool running = true;
    while (running) {
        while (running && !script.waiting() && !commands.empty()) {
            const std::string line = commands.front();
            commands.pop_front();
            running = script.run(line);
        }
        if (!running) break;
        const DWORD timeout = script.waitLeft();
        if (timeout != 0) MsgWaitForMultipleObjectsEx(0, nullptr, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }

    watching.store(false);
    watcher.join();
    SetEvent(finished);
    watchdog.join();
    DestroyWindow(window);
    return 0;
}
