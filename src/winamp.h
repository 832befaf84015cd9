// The few pieces of the player's general-purpose plugin interface that we use, declared here
// from what the player expects of a plugin.
#pragma once

#include "platform/platform.h"

// The record through which the player finds and drives a general-purpose plugin. The player
// writes the last two fields before it calls init.
struct winampGeneralPurposePlugin {
    int version;              // GPPHDR_VER
    const char* description;  // the name the player lists
    int (*init)();            // 0 = started (or inactive), 1 = start-up failed
    void (*config)();
    void (*quit)();
    platform::WindowHandle hwndParent;  // the player's main window
    void* hDllInstance;                 // this module; never read by the plugin
};

constexpr int GPPHDR_VER = 0x10;

// Queries to the player's main window: message WM_WA_IPC, the query's code in lParam.
constexpr unsigned WM_WA_IPC = 0x400;
constexpr long IPC_ISPLAYING = 104;         // 1 playing, 3 paused, 0 stopped
constexpr long IPC_GETLISTPOS = 125;        // current playlist position, negative for none
constexpr long IPC_GETPLAYLISTTITLE = 212;  // wParam position; the address of its title

// The one function the player looks up in a general-purpose plugin module, by this name.
using GetGeneralPurposePlugin = winampGeneralPurposePlugin* (*)();
constexpr const char* generalPurposePluginEntry = "winampGetGeneralPurposePlugin";
