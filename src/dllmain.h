// The plugin shell: the record the player finds, the player's callbacks, the update timer's
// callback and the plugin's state between them. Everything here runs on the player's
// user-interface thread.
#pragma once

#include <cstddef>
#include <string>

#include "platform/platform.h"
#include "winamp.h"

class EventLog;
class IniFile;
class MakeSig;
class Publisher;
class SigServer;

// The last status text drawn by updateSig ("Playing: title", "Paused: title", "Stopped",
// "Unknown!"), without the settings' prefix and suffix.
extern std::string sigText;
// Set while the signature on disk may not show sigText: a redraw failed, so the next tick
// redraws whether or not the status changed.
extern bool redrawPending;
extern std::string resPath;  // the resource folder, ending in a path separator
extern platform::WindowHandle winamp;
extern SigServer* server;
extern MakeSig* sig;
extern IniFile* ini;
extern EventLog* events;      // with [publish] only: the log beside the image
extern Publisher* publisher;  // with [publish] only
extern platform::TimerId timerId;

extern winampGeneralPurposePlugin plugin;

// The module's only export: the player calls it once after loading the module.
extern "C" TOLVANE_EXPORT winampGeneralPurposePlugin* winampGetGeneralPurposePlugin();

// Start-up: reads the settings and, when active, binds the port, renders the first image,
// serves it and starts the update timer. 0 when started or inactive; 1 after a failure, shown
// in an error box. Whatever it leaves behind, quit releases.
int init();
// The about box; it ends in the configured port.
void config();
// Shut-down: stops the timer and the server, publishes the offline banner within 3 s when
// publishing, deletes what init made and releases libgd's font cache, so that unloading the
// module leaves nothing behind. Valid in every state init can leave, and after another quit.
void quit();

// Fills buffer (platform::maxPath characters) with the folder of the player's executable,
// followed by "Plugins" and a separator unless that folder's path is too long for it. When the
// platform cannot tell the player's path, the buffer is left as it was.
char* getPath(char* buffer);
// The part of getPath after the platform call: path holds length characters of the
// executable's path and becomes its folder, plus "Plugins/" when there is room.
char* pluginsFolderOf(char* path, std::size_t length);

// The update timer's period for the settings' interval: intervals of 0 or below (a word in the
// settings reads as 0) would make the timer spin, so they get shortestUpdatePeriodMs instead.
constexpr unsigned shortestUpdatePeriodMs = 100;
unsigned updatePeriod(int intervalMs);

// One tick of the update timer: asks the player what it is doing and redraws the signature
// when the status text changed or the last redraw failed. Never lets a failure escape into the
// player, and shows none: a failure that repeats every tick stays silent.
void TOLVANE_CALLBACK updateSig(platform::WindowHandle window, unsigned message,
                                platform::TimerId id, platform::TimerTime time);
