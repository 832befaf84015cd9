// The platform seam on Windows: the player's own world. Every call is the system's, named in
// the seam's contract; errors are turned into the seam's plain results here and nowhere else.
#include "platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace platform {

const std::size_t maxPath = MAX_PATH;
const char pathSeparator = '\\';

namespace {

// The system's text for an error code, without the line end it comes with.
std::string describe(DWORD error) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string description = length ? std::string(text, length) : "error " + std::to_string(error);
    if (text) LocalFree(text);
    while (!description.empty() && (description.back() == '\n' || description.back() == '\r' ||
                                    description.back() == ' ' || description.back() == '.'))
        description.pop_back();
    return description;
}

DWORD clampToDword(std::size_t size) {
    return static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
}

}  // namespace

// ---- Paths ------------------------------------------------------------------------------------

std::size_t hostExecutablePath(char* buffer, std::size_t size) {
    if (size == 0) return 0;
    // Gathered apart, so that a failure leaves the caller's buffer as it was.
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length == 0) return 0;
    // Older systems leave a cut-off path unterminated.
    if (length >= MAX_PATH) length = MAX_PATH - 1;
    path[length] = '\0';
    const std::size_t kept = std::min<std::size_t>(length, size - 1);
    std::copy(path, path + kept, buffer);
    buffer[kept] = '\0';
    return kept;
}

// ---- Settings ---------------------------------------------------------------------------------

void readProfileStrings(const char* path, ProfileQuery* queries, std::size_t count) {
    char buffer[maxProfileValue + 1];
    for (std::size_t i = 0; i < count; ++i) {
        GetPrivateProfileStringA(queries[i].section, queries[i].key, queries[i].fallback, buffer, sizeof buffer, path);
        queries[i].value = buffer;
    }
}

// ---- The player's window, timers and message box ------------------------------------------------

std::intptr_t sendHostMessage(WindowHandle window, unsigned message, std::uintptr_t wParam,
                              std::intptr_t lParam) {
    return SendMessageA(window, message, static_cast<WPARAM>(wParam),
                        static_cast<LPARAM>(lParam));
}

// The seam's types are the system's own (the i686 build checks the calling convention too).
static_assert(std::is_same_v<WindowHandle, HWND> && std::is_same_v<TimerId, UINT_PTR> &&
              std::is_same_v<TimerTime, DWORD> && std::is_same_v<TimerProc, TIMERPROC>);

TimerId startTimer(unsigned periodMs, TimerProc proc) {
    // No window: a thread timer, delivered when this thread dispatches its messages.
    return SetTimer(nullptr, 0, periodMs, proc);
}

void stopTimer(TimerId id) {
    KillTimer(nullptr, id);
}

void showMessageBox(const char* text, const char* title) {
    MessageBoxA(nullptr, text, title, MB_OK);
}

// ---- Text and files -----------------------------------------------------------------------------

std::string systemTextToUtf8(const std::string& text) {
    if (text.empty()) return text;
    // The system counts in int; no title comes near that.
    const int length = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
    // Through UTF-16, the system's own text form; a byte the code page leaves undefined becomes
    // a stand-in character rather than failing the whole text.
    const int wideLength = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
    if (wideLength <= 0) return text;
    std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), length, &wide[0], wideLength);
    const int utf8Length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, nullptr, 0, nullptr, nullptr);
    if (utf8Length <= 0) return text;
    std::string utf8(static_cast<std::size_t>(utf8Length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, &utf8[0], utf8Length, nullptr, nullptr);
    return utf8;
}

namespace {

bool writeAll(HANDLE file, const char* data, std::size_t size) {
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(file, data, clampToDword(size), &written, nullptr)) return false;
        data += written;
        size -= written;
    }
    return true;
}

// Who else may have the image open: our server only for the moment it takes to read it, and with
// delete sharing, which lets the file be replaced under it; another program (a browser, a virus
// scanner) may hold it without that sharing for a moment. The replace is retried for a short,
// bounded time: the caller is the player's user-interface thread.
bool isTransient(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}
constexpr int replaceAttempts = 20;
constexpr DWORD replacePauseMs = 25;

}  // namespace

bool replaceFileAtomically(const std::string& path, const void* data, std::size_t size,
                           std::string* error) {
    // A read-only image is left alone; the replace would not be allowed anyway, but this says why.
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *error = "the path names a folder";
        return false;
    }
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
        *error = "the file is read-only";
        return false;
    }

    // Written beside the image, then moved over it: a move within one folder swaps the file
    // whole, so a reader opens either the old image or the new one.
    const std::string temporary = path + ".tmp";
    const HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = describe(GetLastError());
        return false;
    }
    const bool written = writeAll(file, static_cast<const char*>(data), size);
    const DWORD writeError = GetLastError();
    if (!CloseHandle(file) || !written) {
        *error = describe(written ? GetLastError() : writeError);
        DeleteFileA(temporary.c_str());
        return false;
    }

    for (int attempt = 1;; ++attempt) {
        if (MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
        const DWORD moveError = GetLastError();
        if (!isTransient(moveError) || attempt == replaceAttempts) {
            *error = describe(moveError);
            DeleteFileA(temporary.c_str());
            return false;
        }
        Sleep(replacePauseMs);
    }
}

namespace {

// Opens path for reading with every sharing mode, so that a writer may replace the file while
// we read it; a folder does not open.
HANDLE openShared(const std::string& path, DWORD access) {
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::int64_t ticks(const LARGE_INTEGER& time) {
    return time.QuadPart;
}

// The identity (volume and file index: a replaced file is a new file) and the size and times.
bool versionOf(HANDLE file, FileVersion* version) {
    BY_HANDLE_FILE_INFORMATION information;
    FILE_BASIC_INFO times;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        !GetFileInformationByHandleEx(file, FileBasicInfo, &times, sizeof times))
        return false;
    version->volume = information.dwVolumeSerialNumber;
    version->file = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    version->size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    version->modified = ticks(times.LastWriteTime);
    version->changed = ticks(times.ChangeTime);
    return true;
}

}  // namespace

bool currentFileVersion(const std::string& path, FileVersion* version) {
    // No access asked, only the file's information: no reader or writer is kept from its work.
    const HANDLE file = openShared(path, 0);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool ok = versionOf(file, version);
    CloseHandle(file);
    return ok;
}

bool readWholeFile(const std::string& path, std::string* data, FileVersion* version) {
    const HANDLE file = openShared(path, GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE) return false;  // missing, or a folder
    FileVersion read;
    bool ok = versionOf(file, &read);
    if (ok) {
        data->resize(static_cast<std::size_t>(read.size));
        std::size_t done = 0;
        // The file may shrink or grow while we read; take what is there at its end.
        for (;;) {
            if (done == data->size()) data->resize(done + 4096);
            DWORD got = 0;
            if (!ReadFile(file, &(*data)[done], clampToDword(data->size() - done), &got, nullptr)) {
                ok = false;
                break;
            }
            if (got == 0) break;
            done += got;
        }
        data->resize(done);
    }
    CloseHandle(file);
    if (ok && version) *version = read;
    return ok;
}

// ---- Where the plugin's files are -----------------------------------------------------------------

bool isAbsolutePath(const std::string& path) {
    if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
        (path[2] == '\\' || path[2] == '/'))
        return true;
    return !path.empty() && (path[0] == '\\' || path[0] == '/');
}

bool canCreateFilesIn(const std::string& folder) {
    char probe[MAX_PATH];
    if (!GetTempFileNameA(folder.c_str(), "tlv", 0, probe)) return false;  // makes the file
    DeleteFileA(probe);
    return true;
}

std::string userStateFolder() {
    char base[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("LOCALAPPDATA", base, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return {};
    const std::string folder = std::string(base) + "\\Tolvane\\";
    if (!CreateDirectoryA(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return {};
    return folder;
}

std::vector<std::string> systemFallbackFonts() {
    // Symbols, emoji (their outlines), Japanese, Chinese and Korean, in faces every current
    // Windows ships.
    static const char* const faces[] = {"seguisym.ttf", "seguiemj.ttf", "msgothic.ttc", "msyh.ttc", "malgun.ttf"};
    char windows[MAX_PATH];
    const UINT length = GetWindowsDirectoryA(windows, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return {};
    std::vector<std::string> found;
    for (const char* face : faces) {
        const std::string path = std::string(windows) + "\\Fonts\\" + face;
        if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) found.push_back(path);
    }
    return found;
}

// ---- Sockets --------------------------------------------------------------------------------------

const Socket invalidSocket = static_cast<Socket>(INVALID_SOCKET);

namespace {

SOCKET handle(Socket socket) {
    return static_cast<SOCKET>(socket);
}

// Non-blocking and kept from child processes, like every socket of ours.
bool prepare(SOCKET socket) {
    u_long nonBlocking = 1;
    return ioctlsocket(socket, FIONBIO, &nonBlocking) == 0 &&
           SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

bool startSockets() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return false;
    if (LOBYTE(data.wVersion) != 1) {
        WSACleanup();
        return false;
    }
    return true;
}

void stopSockets() {
    WSACleanup();
}

namespace {

int family(Stack stack) {
    return stack == Stack::ipv4 ? AF_INET : AF_INET6;
}

}  // namespace

Socket openTcpSocket(Stack stack) {
    const SOCKET socket = ::socket(family(stack), SOCK_STREAM, 0);
    if (socket == INVALID_SOCKET) return invalidSocket;
    // Exclusive use: nobody else may bind the port while we hold it, not even with
    // SO_REUSEADDR, which on Windows would otherwise let another program take it over. An open
    // connection accepted on the port keeps a new exclusive socket from binding it, so the
    // server closes all of its own when it stops. Whether TIME_WAIT does too, Microsoft does not
    // say; under Wine it does not (the tests bind again right after serving).
    BOOL exclusive = TRUE;
    DWORD v6only = stack == Stack::ipv6 ? 1 : 0;
    if (!prepare(socket) ||
        setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive) != 0 ||
        (stack != Stack::ipv4 && setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY,
                                            reinterpret_cast<const char*>(&v6only), sizeof v6only) != 0)) {
        closesocket(socket);
        return invalidSocket;
    }
    return static_cast<Socket>(socket);
}

bool bindToAllAddresses(Socket socket, Stack stack, std::uint16_t port) {
    sockaddr_in address4{};
    address4.sin_family = AF_INET;
    address4.sin_port = htons(port);
    address4.sin_addr.s_addr = htonl(INADDR_ANY);
    sockaddr_in6 address6{};  // all zero: every address
    address6.sin6_family = AF_INET6;
    address6.sin6_port = htons(port);
    return stack == Stack::ipv4
        ? bind(handle(socket), reinterpret_cast<const sockaddr*>(&address4), sizeof address4) == 0
        : bind(handle(socket), reinterpret_cast<const sockaddr*>(&address6), sizeof address6) == 0;
}

bool startListening(Socket socket) {
    return listen(handle(socket), SOMAXCONN) == 0;  // SOMAXCONN: as many as the system allows
}

bool PeerAddress::operator==(const PeerAddress& other) const {
    return std::memcmp(bytes, other.bytes, sizeof bytes) == 0;
}

namespace {

PeerAddress peerOf(const sockaddr_storage& address) {
    PeerAddress peer;
    if (address.ss_family == AF_INET6) {
        std::memcpy(peer.bytes, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16);
    } else if (address.ss_family == AF_INET) {
        peer.bytes[10] = peer.bytes[11] = 0xFF;
        std::memcpy(peer.bytes + 12, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
    }
    return peer;
}

}  // namespace

IoStatus acceptConnection(Socket listener, Socket* client, PeerAddress* peer) {
    for (;;) {
        sockaddr_storage address{};
        int length = sizeof address;
        const SOCKET socket = accept(handle(listener), reinterpret_cast<sockaddr*>(&address), &length);
        if (socket != INVALID_SOCKET) {
            if (!prepare(socket)) {
                closesocket(socket);
                return IoStatus::failed;
            }
            *client = static_cast<Socket>(socket);
            *peer = peerOf(address);
            return IoStatus::ok;
        }
        switch (WSAGetLastError()) {
            case WSAEINTR:
            case WSAECONNRESET:  // died while pending: take the next one
                continue;
            case WSAEWOULDBLOCK:
                return IoStatus::wouldBlock;
            default:
                return IoStatus::failed;
        }
    }
}

namespace {

int clampToInt(std::size_t size) {
    return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

IoResult transferResult(int count, bool receiving) {
    if (count > 0) return {IoStatus::ok, static_cast<std::size_t>(count)};
    if (count == 0) return {receiving ? IoStatus::closed : IoStatus::wouldBlock, 0};
    if (WSAGetLastError() == WSAEWOULDBLOCK) return {IoStatus::wouldBlock, 0};
    return {IoStatus::failed, 0};
}

}  // namespace

IoResult receiveSome(Socket socket, void* buffer, std::size_t size) {
    int count;
    do count = recv(handle(socket), static_cast<char*>(buffer), clampToInt(size), 0);
    while (count == SOCKET_ERROR && WSAGetLastError() == WSAEINTR);
    return transferResult(count, true);
}

IoResult sendSome(Socket socket, const void* data, std::size_t size) {
    // No signal to fear here: a send to a peer that has gone just fails.
    int count;
    do count = send(handle(socket), static_cast<const char*>(data), clampToInt(size), 0);
    while (count == SOCKET_ERROR && WSAGetLastError() == WSAEINTR);
    return transferResult(count, false);
}

void shutdownSending(Socket socket) {
    shutdown(handle(socket), SD_SEND);
}

void resetOnClose(Socket socket) {
    const linger reset{1, 0};
    setsockopt(handle(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
}

void closeSocket(Socket socket) {
    if (socket != invalidSocket) closesocket(handle(socket));
}

// One block of bytes for many sends: Windows has nothing like a sealed memory file to send from,
// so a plain copy is sent with send.
struct SharedBytes {
    std::string bytes;
};

SharedBytes* shareBytes(const void* data, std::size_t size) {
    try {
        return new SharedBytes{std::string(static_cast<const char*>(data), size)};
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void releaseSharedBytes(SharedBytes* bytes) {
    delete bytes;
}

IoResult sendSharedSome(Socket socket, const SharedBytes* shared, std::size_t offset, std::size_t size) {
    return sendSome(socket, shared->bytes.data() + offset, size);
}

// ---- Waiting for many sockets at once: select over the registered sockets ------------------------
//
// select rather than WSAPoll: it is part of Windows Sockets 1.1 and of every Windows. It costs
// what is registered rather than what is ready, and it reports a reset or closed connection in
// the read set only: a connection that waits to send learns of a reset at its next send or by
// its deadline. There are no pipes to wait for and no socketpair, so the wake-up is a UDP socket
// on 127.0.0.1 connected to itself: wake sends it a byte, the waiting thread reads it.

namespace {

// A select set sized for every socket a watch holds, plus the wake-up.
struct SocketSet {
    u_int fd_count = 0;
    SOCKET fd_array[maxWatchedSockets + 1];

    fd_set* get() { return reinterpret_cast<fd_set*>(this); }
    void add(SOCKET socket) { fd_array[fd_count++] = socket; }
    // select leaves only the ready sockets in the set; sorted, they are found in log time.
    void sort() { std::sort(fd_array, fd_array + fd_count); }
    bool has(SOCKET socket) const { return std::binary_search(fd_array, fd_array + fd_count, socket); }
};

}  // namespace

struct SocketWatch {
    SOCKET wakeup = INVALID_SOCKET;
    std::vector<SOCKET> sockets;  // registered, with what each waits for
    std::vector<unsigned> events;
    std::unordered_map<SOCKET, std::size_t> index;  // where each socket is in the two above
    std::size_t first = 0;  // where the next wait starts looking, so that no socket starves
    SocketSet readSet, writeSet;
};

SocketWatch* openSocketWatch() {
    SocketWatch* watch = new (std::nothrow) SocketWatch;
    if (!watch) return nullptr;
    const SOCKET wakeup = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (wakeup == INVALID_SOCKET || !prepare(wakeup) ||
        bind(wakeup, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(wakeup, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        connect(wakeup, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (wakeup != INVALID_SOCKET) closesocket(wakeup);
        delete watch;
        return nullptr;
    }
    watch->wakeup = wakeup;
    return watch;
}

void closeSocketWatch(SocketWatch* watch) {
    if (!watch) return;
    closesocket(watch->wakeup);
    delete watch;
}

bool watchSocket(SocketWatch* watch, Socket socket, unsigned events) {
    const auto found = watch->index.find(handle(socket));
    if (found != watch->index.end()) {
        watch->events[found->second] = events;
        return true;
    }
    if (watch->sockets.size() == maxWatchedSockets) return false;
    try {
        // Room first, so that the three stay in step whatever fails.
        watch->sockets.reserve(watch->sockets.size() + 1);
        watch->events.reserve(watch->events.size() + 1);
        watch->index.emplace(handle(socket), watch->sockets.size());
    } catch (const std::bad_alloc&) {
        return false;
    }
    watch->sockets.push_back(handle(socket));
    watch->events.push_back(events);
    return true;
}

void unwatchSocket(SocketWatch* watch, Socket socket) {
    const auto found = watch->index.find(handle(socket));
    if (found == watch->index.end()) return;
    // The last one takes the place of the one that leaves.
    const std::size_t at = found->second;
    watch->index.erase(found);
    if (at + 1 != watch->sockets.size()) {
        watch->sockets[at] = watch->sockets.back();
        watch->events[at] = watch->events.back();
        watch->index[watch->sockets[at]] = at;
    }
    watch->sockets.pop_back();
    watch->events.pop_back();
}

void closeWatchedSocket(SocketWatch* watch, Socket socket) {
    // The number of a closed socket may come back for a new one: it leaves the watch first.
    unwatchSocket(watch, socket);
    closeSocket(socket);
}

void wake(SocketWatch* watch) {
    // A full buffer already holds a wake, so a failed send loses nothing.
    const char byte = 1;
    send(watch->wakeup, &byte, 1, 0);
}

WaitResult waitForSockets(SocketWatch* watch, int timeoutMs, ReadySocket* ready, std::size_t capacity,
                          std::size_t* count) {
    *count = 0;
    SocketSet& readSet = watch->readSet;
    SocketSet& writeSet = watch->writeSet;
    readSet.fd_count = writeSet.fd_count = 0;
    readSet.add(watch->wakeup);
    for (std::size_t i = 0; i < watch->sockets.size(); ++i) {
        if (watch->events[i] & readable) readSet.add(watch->sockets[i]);
        if (watch->events[i] & writable) writeSet.add(watch->sockets[i]);
    }
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int found = select(0, readSet.get(), writeSet.fd_count ? writeSet.get() : nullptr, nullptr,
                             timeoutMs < 0 ? nullptr : &timeout);
    if (found == SOCKET_ERROR) return WSAGetLastError() == WSAEINTR ? WaitResult::timedOut : WaitResult::failed;
    if (found == 0) return WaitResult::timedOut;

    readSet.sort();
    writeSet.sort();
    const std::size_t registered = watch->sockets.size();
    for (std::size_t n = 0; n < registered && *count < capacity; ++n) {
        const std::size_t i = (watch->first + n) % registered;
        const SOCKET socket = watch->sockets[i];
        const unsigned seen = ((watch->events[i] & readable) && readSet.has(socket) ? readable : 0u) |
                              ((watch->events[i] & writable) && writeSet.has(socket) ? writable : 0u);
        if (seen) ready[(*count)++] = {static_cast<Socket>(socket), seen};
    }
    if (registered) watch->first = (watch->first + 1) % registered;
    if (!readSet.has(watch->wakeup)) return WaitResult::ready;
    char drained[64];
    while (recv(watch->wakeup, drained, sizeof drained, 0) > 0) {
    }
    return WaitResult::woken;
}

// ---- Hashing ----------------------------------------------------------------------------------

// CNG's step by step calls, which Vista has (BCryptHash, in one call, needs Windows 10).
std::string sha256Hex(const void* data, std::size_t size) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    unsigned char digest[32];
    bool done = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) >= 0 &&
                BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
    // BCryptHashData takes at most 4 GiB a call.
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t at = 0; done && at < size;) {
        const ULONG part = static_cast<ULONG>(std::min<std::size_t>(size - at, 0x40000000));
        done = BCryptHashData(hash, const_cast<PUCHAR>(bytes + at), part, 0) >= 0;
        at += part;
    }
    done = done && BCryptFinishHash(hash, digest, sizeof digest, 0) >= 0;
    if (hash) BCryptDestroyHash(hash);
    if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!done) return std::string();
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) text += {hex[byte >> 4], hex[byte & 15]};
    return text;
}

}  // namespace platform
