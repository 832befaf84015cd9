// The plugin shell: the record the player finds, the player's callbacks, the update timer's
// callback and the plugin's state between them. Everything here runs on the player's
// user-interface thread.
#pragma once

#include <string>

#include "platform/platform.h"

class IniFile;
class MakeSig;

// The last status text drawn by updateSig ("Playing: title", "Paused: title", "Stopped",
// "Unknown!"), without the settings' prefix and suffix.
extern std::string sigText;
extern std::string resPath;
extern platform::WindowHandle winamp;
extern MakeSig* sig;
extern IniFile* ini;

// One tick of the update timer: asks the player what it is doing and redraws the signature
// when the status text changed. Never lets a failure escape into the player.
void TOLVANE_CALLBACK updateSig(platform::WindowHandle window, unsigned message,
                                platform::TimerId id, std::uint32_t time);
