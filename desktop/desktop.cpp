#include "desktop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <vector>

namespace desktop {
namespace {

using Clock = std::chrono::steady_clock;

struct WindowRecord {
    WindowProc proc;
};

struct Timer {
    TimerId id;
    std::chrono::milliseconds period;
    TimerProc proc;
    Clock::time_point due;
};

// Any thread may send to a window, so the set of live windows is shared and locked.
std::mutex windowsLock;
std::set<WindowRecord*> windows;

// Timers belong to one thread each, like the system's thread timers.
thread_local std::vector<Timer> timers;
std::atomic<TimerId> lastTimerId{0};

std::mutex boxLock;
MessageBoxWatcher boxWatcher;

}  // namespace

Window createWindow(WindowProc proc) {
    auto* record = new WindowRecord{proc};
    std::lock_guard<std::mutex> hold(windowsLock);
    windows.insert(record);
    return record;
}

void destroyWindow(Window window) {
    auto* record = static_cast<WindowRecord*>(window);
    std::lock_guard<std::mutex> hold(windowsLock);
    if (windows.erase(record)) delete record;
}

std::intptr_t sendMessage(Window window, unsigned message, std::uintptr_t wParam,
                          std::intptr_t lParam) {
    WindowProc proc = nullptr;
    {
        std::lock_guard<std::mutex> hold(windowsLock);
        auto* record = static_cast<WindowRecord*>(window);
        if (windows.count(record)) proc = record->proc;
    }
    return proc ? proc(window, message, wParam, lParam) : 0;
}

TimerId setTimer(unsigned periodMs, TimerProc proc) {
    const TimerId id = ++lastTimerId;
    const std::chrono::milliseconds period(periodMs);
    timers.push_back(Timer{id, period, proc, Clock::now() + period});
    return id;
}

bool killTimer(TimerId id) {
    auto found = std::find_if(timers.begin(), timers.end(), [id](const Timer& t) { return t.id == id; });
    if (found == timers.end()) return false;
    timers.erase(found);
    return true;
}

void dispatchTimers() {
    const Clock::time_point now = Clock::now();
    // A tick may start or kill timers, so collect the due ones first and look each up again.
    std::vector<TimerId> due;
    for (const Timer& timer : timers)
        if (timer.due <= now) due.push_back(timer.id);
    for (TimerId id : due) {
        auto found = std::find_if(timers.begin(), timers.end(), [id](const Timer& t) { return t.id == id; });
        if (found == timers.end()) continue;
        found->due = now + found->period;
        const TimerProc proc = found->proc;
        proc(nullptr, WM_TIMER, id, static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()));
    }
}

int msUntilNextTimer() {
    if (timers.empty()) return -1;
    Clock::time_point next = timers.front().due;
    for (const Timer& timer : timers) next = std::min(next, timer.due);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, wait));
}

void messageBox(const char* text, const char* title) {
    MessageBoxWatcher watcher;
    {
        std::lock_guard<std::mutex> hold(boxLock);
        watcher = boxWatcher;
    }
    std::fprintf(stderr, "[%s] %s\n", title, text);
    if (watcher) watcher(title, text);
}

void watchMessageBoxes(MessageBoxWatcher watcher) {
    std::lock_guard<std::mutex> hold(boxLock);
    boxWatcher = std::move(watcher);
}

}  // namespace desktop
