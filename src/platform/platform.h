// The narrow seam between the plugin and the system it runs on.
//
// Only what the plugin needs lives here, named for that need. Each platform supplies the whole
// of it in one file: win32.cpp on Windows (the player's own world), posix.cpp on Linux, where
// the player's user-interface services come from the stand-in desktop library instead.
//
// Unless a comment says otherwise, every call here is made on the player's user-interface thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#if defined(_WIN32) && !defined(_WIN64)
#define TOLVANE_CALLBACK __stdcall  // the system's calling convention for callbacks
#else
#define TOLVANE_CALLBACK
#endif

// Marks the one function the module exports; everything else is built hidden.
#if defined(_WIN32)
#define TOLVANE_EXPORT __declspec(dllexport)
#else
#define TOLVANE_EXPORT __attribute__((visibility("default")))
#endif

namespace platform {

// ---- Paths ----------------------------------------------------------------------------------

// Longest path the system hands out (260 on Windows) and the character that ends a folder name.
extern const std::size_t maxPath;
extern const char pathSeparator;

// Writes the full path of the executable of the process we run in (the player, not this
// module) into buffer, at most size characters including the terminating NUL. Returns the
// path's length, or 0 on failure, in which case the buffer is left as it was.
std::size_t hostExecutablePath(char* buffer, std::size_t size);

// ---- Settings -------------------------------------------------------------------------------

// The system's profile lookup. Copies the value of key in the first section named section of
// the INI file at path into buffer (size bytes, always NUL-terminated, cut to size - 1), or
// fallback when the file, the section or the key is missing. Never writes the file.
void readProfileString(const char* section, const char* key, const char* fallback,
                       char* buffer, std::size_t size, const char* path);

// ---- The player's window --------------------------------------------------------------------

using WindowHandle = void*;

// Sends a message to the player's window and returns its answer. Synchronous: the window
// procedure runs and returns before this does.
std::intptr_t sendHostMessage(WindowHandle window, unsigned message, std::uintptr_t wParam,
                              std::intptr_t lParam);

// ---- Timers ---------------------------------------------------------------------------------

using TimerId = std::uintptr_t;
using TimerProc = void(TOLVANE_CALLBACK*)(WindowHandle window, unsigned message, TimerId id,
                                          std::uint32_t time);

// A windowless timer of the calling thread: proc runs on this thread, each time periodMs has
// elapsed and the thread dispatches its messages. Returns 0 when no timer could be made.
TimerId startTimer(unsigned periodMs, TimerProc proc);
void stopTimer(TimerId id);

// ---- Message box ----------------------------------------------------------------------------

// Shows text under title with one OK button, owned by no window; returns once it is closed.
void showMessageBox(const char* text, const char* title);

// ---- Text and files -------------------------------------------------------------------------

// Text from the player is in the system's 8-bit code page; the renderer's font engine reads
// UTF-8. On Linux the text already is UTF-8 and passes through.
std::string systemTextToUtf8(const std::string& text);

// Replaces the file at path with data so that a reader opening it at any moment finds either
// the whole old file or the whole new one. On failure returns false and says why in *error.
bool replaceFileAtomically(const std::string& path, const void* data, std::size_t size,
                           std::string* error);

// Reads the whole file at path into *data. False when it cannot be opened or read (missing, a
// folder). Opens the file so that replaceFileAtomically may replace it meanwhile.
bool readWholeFile(const std::string& path, std::string* data);

}  // namespace platform
