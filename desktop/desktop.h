// The desktop services on Linux, in the part the system's user-interface library plays on
// Windows: windows that answer messages through a window procedure, windowless timers that
// belong to the thread that made them, and message boxes written to the terminal. It sits below
// both the plugin's Linux layer and the stand-in player, which link this one shared library,
// just as both use the same user-interface library on Windows; it knows neither of them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace desktop {

using Window = void*;
using WindowProc = std::intptr_t (*)(Window window, unsigned message, std::uintptr_t wParam,
                                     std::intptr_t lParam);
using TimerId = std::uintptr_t;
using TimerProc = void (*)(Window window, unsigned message, TimerId id, std::uint32_t time);

// The message a timer's tick arrives as.
constexpr unsigned WM_TIMER = 0x113;

// Windows live until destroyed; messages to a window that does not exist answer 0.
Window createWindow(WindowProc proc);
void destroyWindow(Window window);

// Calls the window's procedure on the calling thread and returns its answer.
std::intptr_t sendMessage(Window window, unsigned message, std::uintptr_t wParam,
                          std::intptr_t lParam);

// A timer of the calling thread; its ticks run only inside dispatchTimers on that thread.
// Every period is accepted, 0 included; ids are never 0.
TimerId setTimer(unsigned periodMs, TimerProc proc);
bool killTimer(TimerId id);

// Runs the procedure of every timer of the calling thread that is due, once each.
void dispatchTimers();

// Milliseconds until the calling thread's next timer is due (0 if one is due now), or -1 when
// the thread has no timer.
int msUntilNextTimer();

// Writes the box to standard error as "[title] text" and returns at once, as if OK was
// pressed. A test may also watch the boxes shown.
void messageBox(const char* text, const char* title);
using MessageBoxWatcher = std::function<void(const std::string& title, const std::string& text)>;
void watchMessageBoxes(MessageBoxWatcher watcher);

}  // namespace desktop
