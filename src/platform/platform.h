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
// Windows replaces no file that is open, whatever its sharing: there the replace waits a short,
// bounded time for readers to let go, as readWholeFile does as soon as it has read.
bool replaceFileAtomically(const std::string& path, const void* data, std::size_t size,
                           std::string* error);

// Reads the whole file at path into *data. False when it cannot be opened or read (missing, a
// folder). Opens the file so that replaceFileAtomically may replace it meanwhile (Linux) or
// right after (Windows), and keeps the bytes of the file it opened.
bool readWholeFile(const std::string& path, std::string* data);

// ---- Sockets --------------------------------------------------------------------------------
//
// Just what the signature server needs: one IPv4 TCP listening socket and its client
// connections, all non-blocking, driven by one thread that waits on all of them at once and can
// be woken by another thread. Every call below is made on the server's own thread, except
// startSockets, stopSockets, openTcpSocket, bindToAllAddresses, startListening, openWaker and
// closeWaker (the player's thread, while the server thread does not run) and wake (any thread).
//
// Failures come back as plain results (false, invalidSocket, IoStatus::failed); no call throws
// and none reports the system's error code: the server treats every failure of a kind alike,
// so each platform converts its own error codes here, at the boundary, and nowhere else.

// A socket handle: a file descriptor on Linux, a SOCKET on Windows. Both fit.
using Socket = std::intptr_t;
extern const Socket invalidSocket;

// Starts the system's socket library for this module (Windows: Windows Sockets 1.1, accepted
// only when the granted major version is 1). False on failure, with nothing left started.
// Every successful call is paired with one stopSockets. Linux needs nothing: always true.
bool startSockets();
void stopSockets();

// A new IPv4 TCP socket: non-blocking, not inherited by child processes, and set up so that
// bindToAllAddresses can bind a port on which connections of an earlier listener still linger
// (TIME_WAIT), yet never a port that another socket holds. invalidSocket on failure.
//   Linux: SO_REUSEADDR, never SO_REUSEPORT (that would let a second program share the port).
//   Windows: SO_EXCLUSIVEADDRUSE (there SO_REUSEADDR would let another program take the port
//   over).
Socket openTcpSocket();

// Binds socket to port on every local IPv4 address (INADDR_ANY); port 0 lets the system pick.
// False on any failure, whatever its cause (typically: the port is taken). The port stays
// claimed from here on, before the socket listens: a second bind to it fails.
bool bindToAllAddresses(Socket socket, std::uint16_t port);

// Puts a bound socket into the listening state with the largest backlog the system allows.
// Calling it again on a listening socket changes nothing. False on failure.
bool startListening(Socket socket);

// Success, nothing to do yet, the peer's orderly end of its sending, or failure (reset, gone).
enum class IoStatus { ok, wouldBlock, closed, failed };

struct IoResult {
    IoStatus status;
    std::size_t bytes;  // moved by this call; more than 0 exactly when status is ok
};

// Takes one pending connection from a listening socket into *client: non-blocking, not
// inherited. ok, wouldBlock when none is pending, failed when the system refuses (e.g. out of
// descriptors: the caller should pause accepting for a moment rather than spin). Connections
// that died while pending are skipped, never reported.
IoStatus acceptConnection(Socket listener, Socket* client);

// Receives what has arrived, up to size bytes. closed: the peer has ended its sending and
// everything before that has been received.
IoResult receiveSome(Socket socket, void* buffer, std::size_t size);

// Sends as much of data as the socket takes now, possibly less than size. Never raises a
// signal when the peer has gone (Linux: MSG_NOSIGNAL); that is failed.
IoResult sendSome(Socket socket, const void* data, std::size_t size);

// Ends our sending (the peer reads an orderly end after the data) and keeps receiving open.
void shutdownSending(Socket socket);

// Closes a socket; invalidSocket is ignored.
void closeSocket(Socket socket);

// Wakes a thread waiting in waitForSockets from another thread. A pipe on Linux; on Windows,
// where only sockets can be waited for, e.g. a UDP socket on 127.0.0.1 that sends to itself or
// a connected pair of loopback sockets. readEnd and writeEnd may be the same handle.
struct Waker {
    Socket readEnd = invalidSocket;
    Socket writeEnd = invalidSocket;
};

// False on failure, with nothing left open. closeWaker resets both ends to invalidSocket.
bool openWaker(Waker* waker);
void closeWaker(Waker* waker);

// Makes the current or the next waitForSockets return at once. Safe from any thread; wakes
// that come before a wait may merge into one.
void wake(const Waker& waker);

// What a socket is waited for, and what it was found ready for.
enum SocketEvents : unsigned { readable = 1u, writable = 2u };

struct SocketWait {
    Socket socket;
    unsigned wanted;  // SocketEvents
    unsigned ready;   // set by waitForSockets; an error or hang-up counts as both readable and
                      // writable, so that the next receive or send reports it
};

// Most entries one waitForSockets takes (a Windows twin built on select sizes FD_SETSIZE so).
constexpr std::size_t maxWaitedSockets = 1024;

enum class WaitResult { ready, woken, timedOut, failed };

// Waits until one of count entries is ready for what it wants, the waker is woken, or timeoutMs
// milliseconds pass (negative: no limit). Sets every entry's ready field in all cases (0 when
// not ready); woken wins over ready when both happened, and the wake is used up. An interrupted
// wait is timedOut. failed: the system could not wait at all.
WaitResult waitForSockets(SocketWait* sockets, std::size_t count, const Waker& waker, int timeoutMs);

}  // namespace platform
