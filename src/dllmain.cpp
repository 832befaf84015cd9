#include "dllmain.h"

#include "inifile.h"
#include "makesig.h"
#include "winamp.h"

// Plain owning pointers, not smart ones: they are released by quit, never by unloading the
// module, where tearing down a thread or the socket library is not allowed.
std::string sigText;
std::string resPath;
platform::WindowHandle winamp = nullptr;
MakeSig* sig = nullptr;
IniFile* ini = nullptr;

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
    if (status == sigText) return;
    sigText = status;
    sig->make(ini->prepend + status + ini->append, ini->x, ini->y, ini->size, ini->red,
              ini->green, ini->blue);
}

}  // namespace

void TOLVANE_CALLBACK updateSig(platform::WindowHandle, unsigned, platform::TimerId, std::uint32_t) {
    // The timer runs inside the player's message loop: nothing may escape from here. A failed
    // redraw keeps the previous image; sigText already holds the new status, so it is retried
    // only once the status changes again.
    try {
        redrawIfChanged();
    } catch (...) {
    }
}
