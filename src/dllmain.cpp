#include "dllmain.h"

#include <gd.h>

#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "eventlog.h"
#include "failure.h"
#include "inifile.h"
#include "makesig.h"
#include "publisher.h"
#include "sigserver.h"

// Plain owning pointers, not smart ones: they are released by quit, never by unloading the
// module, where tearing down a thread or the socket library is not allowed.
std::string sigText;
bool redrawPending = false;
std::string resPath;
platform::WindowHandle winamp = nullptr;
SigServer* server = nullptr;
MakeSig* sig = nullptr;
IniFile* ini = nullptr;
EventLog* events = nullptr;
Publisher* publisher = nullptr;
platform::TimerId timerId = 0;

winampGeneralPurposePlugin plugin = {GPPHDR_VER, "Winamp Tolvane", init, config, quit, nullptr, nullptr};

extern "C" TOLVANE_EXPORT winampGeneralPurposePlugin* winampGetGeneralPurposePlugin() {
    return &plugin;
}

// ---- The resource folder --------------------------------------------------------------------

char* pluginsFolderOf(char* path, std::size_t length) {
    if (length == 0) return path;
    // Cut the file name; the first character stays whatever it is.
    for (std::size_t i = length - 1; i > 0 && path[i] != platform::pathSeparator; --i) path[i] = '\0';
    // A host folder this long leaves no room for the subfolder: the resource folder then sits
    // directly in it.
    const std::size_t folderLength = std::strlen(path);
    if (folderLength < platform::maxPath - 10) {
        std::memcpy(path + folderLength, "Plugins", 7);
        path[folderLength + 7] = platform::pathSeparator;
        path[folderLength + 8] = '\0';
    }
    return path;
}

char* getPath(char* buffer) {
    // The player's executable, not this module: the settings live with the player.
    const std::size_t length = platform::hostExecutablePath(buffer, platform::maxPath);
    if (length == 0) return buffer;
    return pluginsFolderOf(buffer, length);
}

// ---- Start-up, about box, shut-down ---------------------------------------------------------

namespace {

// The player gives the callbacks no way to report a failure beyond init's result, so nothing
// may escape from them, not even from showing the error itself.
void showError(const char* text) noexcept {
    try {
        platform::showMessageBox(text, "Tolvane error");
    } catch (...) {
    }
}

template <typename Step>
void quietly(Step step) noexcept {
    try {
        step();
    } catch (...) {
    }
}

// The folder part of a path, separator included; empty for a bare name.
std::string folderOf(const std::string& path) {
    const std::size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// The log sits beside the image, where whoever looks after the banner looks.
std::string logPathFor(const std::string& image) {
    return folderOf(image) + "tolvane.log";
}

// Start-up's error box; without a settings file it also says where the file was looked for.
void showStartupError(const std::string& text) noexcept {
    try {
        std::string shown = text;
        if (ini && !ini->found)
            shown += "\n\ntolvane.ini was not found, so every setting has its default. It was looked for at:\n" +
                     ini->iniPath;
        showError(shown.c_str());
    } catch (...) {
        showError(text.c_str());
    }
}

// A resource folder only administrators may write to (under Program Files, say) would fail
// every redraw: a relative image name then goes to the user's own folder for the plugin.
void placeTheImage(IniFile& settings) {
    if (platform::isAbsolutePath(settings.sigName)) return;
    std::string folder = folderOf(settings.sigFile);
    if (folder.empty()) folder = settings.dir;
    if (platform::canCreateFilesIn(folder)) return;
    const std::string own = platform::userStateFolder();
    if (!own.empty()) settings.sigFile = own + settings.sigName;
}

int start() {
    // Starts as an empty text, so that a player path the platform cannot give leaves it empty.
    std::vector<char> buffer(platform::maxPath, '\0');
    getPath(buffer.data());
    if (buffer[0] == '\0') {
        // Without the player's folder there is no telling where the settings are: guessing
        // (the working folder, say) could serve some other folder's files.
        showError("Could not find the player's folder, so the settings cannot be read.");
        return 1;
    }
    resPath = std::string(buffer.data()) + "gen_tolvane" + platform::pathSeparator;
    winamp = plugin.hwndParent;
    ini = new IniFile(resPath);
    ini->read();
    if (!ini->active) return 0;

    try {
        if (ini->port < 1 || ini->port > 65535)
            throw FailureMessage("The port " + std::to_string(ini->port) +
                                 " (key port in [settings] of tolvane.ini) is not a port: a port is 1 to 65535.");
        placeTheImage(*ini);
        if (!ini->publish.url.empty()) {
            events = new EventLog(logPathFor(ini->sigFile), {ini->publish.password});
            events->add("Tolvane started: serving port " + std::to_string(ini->port));
        }
        server = new SigServer(ini->port);
        sig = new MakeSig(ini->templateFile, ini->sigFile, fontsOf(*ini), lookOf(*ini));
        sig->openFonts();
        // the image exists before anyone can ask for it
        std::string image = sig->make("", 0, 0, 0.0f, 0, 0, 0);
        server->serve(ini->sigFile.c_str(), ini->alias.c_str());
        if (events) {
            publisher = new Publisher(ini->publish, events);
            publisher->offer(std::move(image));
        }
    } catch (const FailureMessage& failure) {
        // What was made stays in its global until quit; the port stays bound meanwhile.
        if (events) events->add("Start-up failed: " + failure.text());
        showStartupError(failure.text());
        return 1;
    }

    timerId = platform::startTimer(updatePeriod(ini->updateInterval), updateSig);
    return 0;
}

}  // namespace

unsigned updatePeriod(int intervalMs) {
    return intervalMs > 0 ? static_cast<unsigned>(intervalMs) : shortestUpdatePeriodMs;
}

int init() {
    try {
        return start();
    } catch (const std::bad_alloc&) {
        showStartupError("Not enough memory to start Tolvane.");
    } catch (...) {
        showStartupError("Tolvane could not start because of an unexpected error.");
    }
    return 1;
}

void config() {
    quietly([] {
        // The port as configured, whether or not a server runs; without settings there is none.
        const std::string port = ini ? std::to_string(ini->port) : "none (Tolvane did not start)";
        const std::string image = ini && ini->active ? "The image: " + ini->sigFile + "\n" : std::string();
        const std::string text =
            "Tolvane: a now-playing signature for Winamp.\n\n"
            "While the player runs, Tolvane draws what it is playing onto a small banner and "
            "serves the picture over HTTP, ready to be shown in a forum signature or on a web "
            "page.\n\n" +
            (publisher ? publisher->state() + "\n\n" : std::string()) + image +
            "Using port: " + port;
        platform::showMessageBox(text.c_str(), "Tolvane");
    });
}

void quit() {
    // The timer first, so that no tick runs once the renderer or the settings are gone; each
    // step on its own, so that one failing step does not keep the rest from releasing theirs.
    if (timerId) {
        quietly([] { platform::stopTimer(timerId); });
        timerId = 0;
    }
    // The publisher's allowance starts now: the offline banner is drawn meanwhile.
    if (publisher) quietly([] { publisher->beginShutdown(std::chrono::seconds(3)); });
    if (server) quietly([] { server->stop(); });
    if (publisher) {
        std::string last;
        if (sig && ini && !ini->publish.offline.empty())
            quietly([&last] {
                last = sig->make(ini->publish.offline, ini->x, ini->y, ini->size, ini->red, ini->green, ini->blue);
            });
        quietly([&last] { publisher->finish(std::move(last)); });
        quietly([] { delete publisher; });
        publisher = nullptr;
    }
    if (events) {
        quietly([] { events->add("Tolvane stopped"); });
        quietly([] { delete events; });
        events = nullptr;
    }
    quietly([] { delete sig; });
    sig = nullptr;
    quietly([] { delete server; });
    server = nullptr;
    quietly([] { delete ini; });
    ini = nullptr;
    // libgd keeps the fonts it has loaded until told otherwise; the player may unload the module
    // next, and the cache would be lost with it.
    quietly([] { gdFontCacheShutdown(); });
}

// ---- The update timer -----------------------------------------------------------------------

namespace {

std::intptr_t askPlayer(std::uintptr_t argument, long query) {
    return platform::sendHostMessage(winamp, WM_WA_IPC, argument, query);
}

std::string currentStatus() {
    const std::intptr_t position = askPlayer(0, IPC_GETLISTPOS);
    std::string title;
    if (position >= 0) {
        // The player owns the text: copy it at once.
        const auto* text = reinterpret_cast<const char*>(
            askPlayer(static_cast<std::uintptr_t>(position), IPC_GETPLAYLISTTITLE));
        if (text) title = text;
    }
    switch (askPlayer(0, IPC_ISPLAYING)) {
        case 1: return "Playing: " + title;
        case 3: return "Paused: " + title;
        case 0: return "Stopped";
        default: return "Unknown!";
    }
}

void redrawIfChanged() {
    std::string status = currentStatus();
    if (status == sigText && !redrawPending) return;
    sigText = status;
    // Stays set when make fails, so that the next tick tries again.
    redrawPending = true;
    std::string image = sig->make(ini->prepend + status + ini->append, ini->x, ini->y, ini->size,
                                  ini->red, ini->green, ini->blue);
    redrawPending = false;
    if (publisher) publisher->offer(std::move(image));
}

}  // namespace

void TOLVANE_CALLBACK updateSig(platform::WindowHandle, unsigned, platform::TimerId, platform::TimerTime) {
    // The timer runs inside the player's message loop: nothing may escape from here. A failed
    // redraw keeps the previous image and is tried again at the next tick; a render costs about
    // a millisecond, and nothing is shown or logged, so a lasting failure floods nothing.
    try {
        redrawIfChanged();
    } catch (...) {
    }
}
