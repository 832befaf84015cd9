// The narrow seam between the plugin and the system it runs on.
//
// Only what the plugin needs lives here, named for that need. Each platform supplies the whole
// of it in one file: win32.cpp on Windows (the player's own world), posix.cpp on Linux, where
// the player's user-interface services come from the desktop library (desktop/) instead.
//
// Unless a comment says otherwise, every call here is made on the player's user-interface thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if defined(_WIN32) && !defined(_WIN64)
#define TOLVANE_CALLBACK __stdcall  // the system's calling convention for callbacks
#else
#define TOLVANE_CALLBACK
#endif

#if defined(_WIN32)
struct HWND__;  // the system's window handle, declared as its own headers do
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

// One key to look up in a settings file, and what was found: the value of key in the first
// section named section, or fallback when the file, the section or the key is missing. Values
// are cut to maxProfileValue bytes.
struct ProfileQuery {
    const char* section;
    const char* key;
    const char* fallback;
    std::string value;
};
// Room for a fallback list of a few full paths.
constexpr std::size_t maxProfileValue = 2047;

// Answers every query from the INI file at path, as the system's profile lookup reads it. Linux
// reads and parses the file once for all of them; Windows asks its profile lookup
// (GetPrivateProfileStringA) for each. Never writes the file.
void readProfileStrings(const char* path, ProfileQuery* queries, std::size_t count);

// ---- The player's window --------------------------------------------------------------------

// WindowHandle, TimerId, TimerTime, TimerProc: the system's HWND, UINT_PTR, DWORD, TIMERPROC.
#if defined(_WIN32)
using WindowHandle = HWND__*;
using TimerTime = unsigned long;
#else
using WindowHandle = void*;
using TimerTime = std::uint32_t;
#endif

// Sends a message to the player's window and returns its answer. Synchronous: the window
// procedure runs and returns before this does.
std::intptr_t sendHostMessage(WindowHandle window, unsigned message, std::uintptr_t wParam,
                              std::intptr_t lParam);

// ---- Timers ---------------------------------------------------------------------------------

using TimerId = std::uintptr_t;
using TimerProc = void(TOLVANE_CALLBACK*)(WindowHandle window, unsigned message, TimerId id,
                                          TimerTime time);

// A windowless timer of the calling thread: proc runs on this thread, each time periodMs has
// elapsed and the thread dispatches its messages. Returns 0 when no timer could be made. proc
// goes to the system as it is: its type is the system's timer procedure.
TimerId startTimer(unsigned periodMs, TimerProc proc);
void stopTimer(TimerId id);

// ---- Message box ----------------------------------------------------------------------------

// Shows text under title with one OK button, owned by no window; returns once it is closed.
void showMessageBox(const char* text, const char* title);

// ---- Hashing ----------------------------------------------------------------------------------

// SHA-256 of size bytes at data, as 64 lowercase hex digits: S3's signed uploads carry the hash
// of their body. The system's own implementation does the work (Linux: OpenSSL's libcrypto,
// which curl already brings; Windows: CNG). Safe from any thread.
std::string sha256Hex(const void* data, std::size_t size);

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

// Which version of a file is at a path, without reading it: the file's identity on its volume,
// its size and its times (as fine as the system keeps them). Equal versions stand for the same
// bytes; replacing the file, or writing to it, gives a new version.
struct FileVersion {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // in the system's own units
    std::int64_t changed = 0;   // the file's metadata, a rename or a new link included
    bool operator==(const FileVersion& other) const {
        return volume == other.volume && file == other.file && size == other.size &&
               modified == other.modified && changed == other.changed;
    }
    bool operator!=(const FileVersion& other) const { return !(*this == other); }
};

// The version of the regular file at path now. False when there is none (missing, a folder).
bool currentFileVersion(const std::string& path, FileVersion* version);

// Reads the whole file at path into *data and, when version is given, tells which version it
// read (taken from the same open file). False when it cannot be opened or read (missing, a
// folder). Opens the file so that replaceFileAtomically may replace it meanwhile (Linux) or
// right after (Windows), and keeps the bytes of the file it opened.
bool readWholeFile(const std::string& path, std::string* data, FileVersion* version = nullptr);

// ---- Where the plugin's files are -----------------------------------------------------------

// A path that names its file by itself rather than inside some folder: "/..." on Linux; on
// Windows "C:\...", "\\server\..." and "\..." or "/..." (the current drive).
bool isAbsolutePath(const std::string& path);

// Whether a new file can be made in folder (ending in a separator), tried by making one.
bool canCreateFilesIn(const std::string& folder);

// The user's own folder for what the plugin writes when its resource folder is closed to it:
// %LOCALAPPDATA%\Tolvane\ on Windows, $XDG_STATE_HOME/tolvane/ (~/.local/state/tolvane/) on
// Linux. Made when missing; ends in a separator; empty when the system names none.
std::string userStateFolder();

// Font files of the system, tried in this order for characters no configured font has: a few
// faces Windows ships, those present in its fonts folder; none on Linux, where the settings
// name any system font by its path.
std::vector<std::string> systemFallbackFonts();

// ---- Sockets --------------------------------------------------------------------------------
//
// Just what the signature server needs: TCP listening sockets on every local address, IPv6 and
// IPv4, and their client connections, all non-blocking, driven by one thread that waits on all
// of them at once and that another thread can wake. Calls on one socket or one watch come from
// one thread at a time: the player's thread sets up and tears down while the server thread does
// not run; the server thread does everything in between. wake alone may be called from any
// thread at any time.
//
// Failures come back as plain results (false, invalidSocket, nullptr, IoStatus::failed,
// WaitResult::failed); no call throws and none hands out the system's error code: the server
// treats every failure of a kind alike, so each platform converts its own error codes here, at
// the boundary, and nowhere else.

// A socket handle: a file descriptor on Linux, a SOCKET on Windows. Both fit.
using Socket = std::intptr_t;
extern const Socket invalidSocket;

// Starts the system's socket library for this module (Windows: Windows Sockets 1.1, accepted
// only when the granted major version is 1). False on failure, with nothing left started.
// Every successful call is paired with one stopSockets. Linux needs nothing: always true.
bool startSockets();
void stopSockets();

// Which addresses a listening socket takes connections on: dual is one IPv6 socket that takes
// IPv4 connections too (IPV6_V6ONLY off); where the system has no such socket, an ipv4 and an
// ipv6 socket side by side do the same.
enum class Stack { dual, ipv4, ipv6 };

// A new TCP socket for stack: non-blocking, not inherited by child processes, and set up so that
// bindToAllAddresses can bind a port on which connections of an earlier listener are still in
// TIME_WAIT (on Windows checked under Wine only), yet never a port that another socket holds.
// invalidSocket on failure, and when the system lacks the stack (no IPv6, or no dual stack).
//   Linux: SO_REUSEADDR, never SO_REUSEPORT (that would let a second program share the port).
//   Windows: SO_EXCLUSIVEADDRUSE (there SO_REUSEADDR would let another program take the port
//   over).
Socket openTcpSocket(Stack stack);

// Binds a socket opened for stack to port on every local address of that stack; port 0 lets
// the system pick. False on any failure, whatever its cause (typically: the port is taken,
// for either IPv4 or IPv6 when stack is dual). The port stays claimed from here on, before the
// socket listens: a second bind to it fails.
bool bindToAllAddresses(Socket socket, Stack stack, std::uint16_t port);

// Puts a bound socket into the listening state with the largest backlog the system allows.
// Calling it again on a listening socket changes nothing. False on failure.
bool startListening(Socket socket);

// Success, nothing to do yet, the peer's orderly end of its sending, or failure (reset, gone).
enum class IoStatus { ok, wouldBlock, closed, failed };

struct IoResult {
    IoStatus status;
    std::size_t bytes;  // moved by this call; more than 0 exactly when status is ok
};

// Where a connection comes from, in IPv6 form: an IPv4 address is ::ffff:a.b.c.d, so that one
// client has one address whichever listening socket took its connection.
struct PeerAddress {
    std::uint8_t bytes[16] = {};
    bool operator==(const PeerAddress& other) const;
};

// Takes one pending connection from a listening socket into *client, and where it comes from
// into *peer: non-blocking, not inherited. ok, wouldBlock when none is pending, failed when the
// system refuses (e.g. out of descriptors: the caller should pause accepting for a moment rather
// than spin). Connections that died while pending are skipped, never reported.
IoStatus acceptConnection(Socket listener, Socket* client, PeerAddress* peer);

// Receives what has arrived, up to size bytes. closed: the peer has ended its sending and
// everything before that has been received.
IoResult receiveSome(Socket socket, void* buffer, std::size_t size);

// Sends as much of data as the socket takes now, possibly less than size. Never raises a
// signal when the peer has gone (Linux: MSG_NOSIGNAL); that is failed.
IoResult sendSome(Socket socket, const void* data, std::size_t size);

// Ends our sending (the peer reads an orderly end after the data) and keeps receiving open.
void shutdownSending(Socket socket);

// Makes the socket's close reset the connection (SO_LINGER on, with a time of 0) instead of
// ending it in order, so that the peer cannot take what it got for the whole of it.
void resetOnClose(Socket socket);

// Closes a socket that no watch holds; invalidSocket is ignored.
void closeSocket(Socket socket);

// One block of bytes sent unchanged to many sockets, kept by the system so that it need not be
// copied for each send (Linux: a sealed memfd sent with sendfile, so that every connection's
// packets point at the same pages). Where the system has no such thing (Windows), a plain copy
// sent with send does. Created and released on the server thread.
struct SharedBytes;

// A copy of size bytes of data; nullptr on failure (the caller then sends from its own copy).
SharedBytes* shareBytes(const void* data, std::size_t size);

// nullptr is ignored. No send may be using the bytes.
void releaseSharedBytes(SharedBytes* bytes);

// As sendSome, for the bytes from offset to offset + size of shared. On Linux the first call on
// a thread blocks SIGPIPE on that thread for good (sendfile has no MSG_NOSIGNAL); a SIGPIPE it
// raises is taken back at once, so none stays pending.
IoResult sendSharedSome(Socket socket, const SharedBytes* shared, std::size_t offset, std::size_t size);

// ---- Waiting for many sockets at once -------------------------------------------------------
//
// A watch is a set of sockets, each with what it is waited for, that one thread waits on
// together, plus a way for another thread to interrupt that wait. Sockets are registered once
// and changed only when what they wait for changes (Linux: epoll and an eventfd, so that a wait
// costs what is ready, not what is registered; Windows: select over the registered sockets,
// woken through a UDP socket on 127.0.0.1 that sends to itself, since only sockets can be
// waited for there). Readiness is level-triggered: a socket stays ready until it is served.

struct SocketWatch;  // each platform defines it

// What a socket is waited for, and what it was found ready for.
enum SocketEvents : unsigned { readable = 1u, writable = 2u };

// Most sockets one watch holds (the Windows twin sizes its select sets from it).
constexpr std::size_t maxWatchedSockets = 1024;

// nullptr on failure, with nothing left open.
SocketWatch* openSocketWatch();
// Closes the watch, not the sockets it holds; nullptr is ignored.
void closeSocketWatch(SocketWatch* watch);

// Registers socket with what it is waited for (SocketEvents; 0 keeps it registered but never
// ready), or changes that for a socket already registered. False on failure (e.g. full).
bool watchSocket(SocketWatch* watch, Socket socket, unsigned events);

// Takes socket out of the watch; it stays open.
void unwatchSocket(SocketWatch* watch, Socket socket);

// Leaves the watch and closes the socket in one step (on Linux closing is enough).
void closeWatchedSocket(SocketWatch* watch, Socket socket);

// Makes the current or the next waitForSockets on watch return at once. Safe from any thread;
// wakes that come before a wait merge into one.
void wake(SocketWatch* watch);

struct ReadySocket {
    Socket socket;
    unsigned events;  // SocketEvents; an error or hang-up counts as both, so that the next
                      // receive or send on the socket reports it
};

enum class WaitResult { ready, woken, timedOut, failed };

// Waits until a registered socket is ready for what it is waited for, the watch is woken, or
// timeoutMs milliseconds pass (negative: no limit). Writes up to capacity ready sockets into
// ready and their number into *count, in every case (0 when none). woken wins over ready when
// both happened, and uses the wake up. An interrupted wait is timedOut; failed means the system
// could not wait at all.
WaitResult waitForSockets(SocketWatch* watch, int timeoutMs, ReadySocket* ready, std::size_t capacity,
                          std::size_t* count);

}  // namespace platform
