// The platform seam on Linux. The player's user-interface services (its window, thread timers,
// message boxes) come from the desktop library; files and sockets are POSIX.
#include "platform.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <limits.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <vector>

#include "asciitext.h"
#include "desktop.h"

namespace platform {

const std::size_t maxPath = PATH_MAX;
const char pathSeparator = '/';

std::size_t hostExecutablePath(char* buffer, std::size_t size) {
    if (size == 0) return 0;
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0) return 0;
    // Like the system call it stands for: cut to the buffer, always terminated.
    const std::size_t kept = std::min<std::size_t>(static_cast<std::size_t>(length), size - 1);
    std::memcpy(buffer, path, kept);
    buffer[kept] = '\0';
    return kept;
}

// ---- Settings: an INI reader that reads a file as the Windows profile lookup does --------------

namespace {

// What the profile lookup counts as blank around names and values: the usual blanks and 0x1A,
// the old DOS end of file mark.
bool isProfileBlank(char c) {
    return ascii::isBlank(c) || c == '\x1A';
}

std::string_view trim(std::string_view text) {
    return ascii::trim(text, isProfileBlank);
}

// A value wrapped in a pair of matching quotes loses them.
std::string_view unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

// Where a query stands while the file goes by: its section not met yet, inside the first
// section of its name, or answered (found, or its first section is over).
enum class Search { before, inside, answered };

}  // namespace

// Reads the file line by line, once, as the Windows profile lookup does: lines end in LF, CR or
// both; a line is cut at a NUL; a section line without a closing bracket is ignored, and a
// section's name runs to its last closing bracket; a line without "=" is no key, and the first
// "=" splits key from value; ';' starts a comment line. Only the first section of a name counts,
// and in it the first line of a key.
void readProfileStrings(const char* path, ProfileQuery* queries, std::size_t count) {
    std::vector<Search> search(count, Search::before);
    std::vector<std::string_view> sections(count), keys(count);
    for (std::size_t i = 0; i < count; ++i) {
        sections[i] = trim(queries[i].section);
        keys[i] = trim(queries[i].key);
        queries[i].value = queries[i].fallback;
    }
    std::size_t unanswered = count;

    const auto readLine = [&](std::string_view line) {
        line = trim(line.substr(0, line.find('\0')));
        if (line.empty() || line.front() == ';') return;
        if (line.front() == '[') {
            const std::size_t close = line.rfind(']');
            if (close == std::string_view::npos) return;
            const std::string_view name = trim(line.substr(1, close - 1));
            for (std::size_t i = 0; i < count; ++i) {
                if (search[i] == Search::inside) {
                    search[i] = Search::answered;
                    --unanswered;
                } else if (search[i] == Search::before && ascii::sameIgnoringCase(name, sections[i])) {
                    search[i] = Search::inside;
                }
            }
            return;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) return;
        const std::string_view key = trim(line.substr(0, equals));
        for (std::size_t i = 0; i < count; ++i) {
            if (search[i] != Search::inside || !ascii::sameIgnoringCase(key, keys[i])) continue;
            queries[i].value = std::string(unquote(trim(line.substr(equals + 1))));
            search[i] = Search::answered;
            --unanswered;
        }
    };

    std::ifstream file(path, std::ios::binary);
    std::string text;
    bool first = true;
    while (unanswered > 0 && std::getline(file, text, '\n')) {
        std::string_view rest(text);
        if (first && rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);  // UTF-8 byte-order mark
        first = false;
        // A CR alone ends a line too.
        for (std::size_t cr; (cr = rest.find('\r')) != std::string_view::npos; rest.remove_prefix(cr + 1))
            readLine(rest.substr(0, cr));
        readLine(rest);
    }
    for (std::size_t i = 0; i < count; ++i)
        if (queries[i].value.size() > maxProfileValue) queries[i].value.resize(maxProfileValue);
}

// ---- The player's window, timers and message box: the desktop library -------------------------

std::intptr_t sendHostMessage(WindowHandle window, unsigned message, std::uintptr_t wParam,
                              std::intptr_t lParam) {
    return desktop::sendMessage(window, message, wParam, lParam);
}

// The desktop library's types are the seam's own.
static_assert(std::is_same_v<TimerProc, desktop::TimerProc> && std::is_same_v<WindowHandle, desktop::Window>);

TimerId startTimer(unsigned periodMs, TimerProc proc) {
    return desktop::setTimer(periodMs, proc);
}

void stopTimer(TimerId id) {
    desktop::killTimer(id);
}

void showMessageBox(const char* text, const char* title) {
    desktop::messageBox(text, title);
}

// ---- Text and files ----------------------------------------------------------------------------

std::string systemTextToUtf8(const std::string& text) {
    return text;
}

namespace {

std::string describe(int error) {
    return std::strerror(error);
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

bool replaceFileAtomically(const std::string& path, const void* data, std::size_t size,
                           std::string* error) {
    // A read-only image is left alone, as the system does on Windows.
    struct stat existing;
    if (stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
        (existing.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        *error = "the file is read-only";
        return false;
    }

    // Written beside the image, then renamed over it: a rename within one folder is atomic.
    const std::string temporary = path + ".tmp";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = describe(errno);
        return false;
    }
    const bool written = writeAll(fd, static_cast<const char*>(data), size);
    const int writeError = errno;
    if (close(fd) != 0 || !written) {
        *error = describe(written ? errno : writeError);
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        *error = describe(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

namespace {

FileVersion versionOf(const struct stat& info) {
    FileVersion version;
    version.volume = static_cast<std::uint64_t>(info.st_dev);
    version.file = static_cast<std::uint64_t>(info.st_ino);
    version.size = static_cast<std::uint64_t>(info.st_size);
    version.modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    version.changed = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    return version;
}

}  // namespace

bool currentFileVersion(const std::string& path, FileVersion* version) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    *version = versionOf(info);
    return true;
}

bool readWholeFile(const std::string& path, std::string* data, FileVersion* version) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info;
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (ok && version) *version = versionOf(info);
    if (ok) {
        data->resize(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        // The file may shrink or grow while we read; take what is there at its end.
        for (;;) {
            if (done == data->size()) data->resize(done + 4096);
            const ssize_t got = read(fd, &(*data)[done], data->size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                ok = got == 0;
                break;
            }
            done += static_cast<std::size_t>(got);
        }
        data->resize(done);
    }
    close(fd);
    return ok;
}

// ---- Where the plugin's files are ---------------------------------------------------------------

bool isAbsolutePath(const std::string& path) {
    return !path.empty() && path[0] == '/';
}

bool canCreateFilesIn(const std::string& folder) {
    std::string probe = folder + ".tolvane-XXXXXX";
    const int fd = mkstemp(probe.data());
    if (fd < 0) return false;
    close(fd);
    unlink(probe.c_str());
    return true;
}

namespace {

bool makeFolders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

std::string userStateFolder() {
    std::string base;
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    // A relative XDG_STATE_HOME counts as unset, as the XDG base directories have it.
    if (state && state[0] == '/') base = state;
    else if (home && home[0] == '/') base = std::string(home) + "/.local/state";
    else return {};
    const std::string folder = base + "/tolvane/";
    return makeFolders(folder) ? folder : std::string();
}

std::vector<std::string> systemFallbackFonts() {
    return {};
}

// ---- Sockets -----------------------------------------------------------------------------------

const Socket invalidSocket = -1;

bool startSockets() {
    return true;
}

void stopSockets() {}

namespace {

int fd(Socket socket) {
    return static_cast<int>(socket);
}

bool setAddressReuse(Socket socket, bool on) {
    const int value = on ? 1 : 0;
    return setsockopt(fd(socket), SOL_SOCKET, SO_REUSEADDR, &value, sizeof value) == 0;
}

int family(Stack stack) {
    return stack == Stack::ipv4 ? AF_INET : AF_INET6;
}

}  // namespace

Socket openTcpSocket(Stack stack) {
    const int socket = ::socket(family(stack), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0) return invalidSocket;
    const int v6only = stack == Stack::ipv6 ? 1 : 0;
    // Our server closes first, so a restart finds its old connections in TIME_WAIT on the port.
    if (!setAddressReuse(socket, true) ||
        (stack != Stack::ipv4 &&
         setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0)) {
        close(socket);
        return invalidSocket;
    }
    return socket;
}

bool bindToAllAddresses(Socket socket, Stack stack, std::uint16_t port) {
    sockaddr_in address4{};
    address4.sin_family = AF_INET;
    address4.sin_port = htons(port);
    address4.sin_addr.s_addr = htonl(INADDR_ANY);
    sockaddr_in6 address6{};
    address6.sin6_family = AF_INET6;
    address6.sin6_port = htons(port);
    address6.sin6_addr = in6addr_any;
    const bool bound = stack == Stack::ipv4
        ? bind(fd(socket), reinterpret_cast<const sockaddr*>(&address4), sizeof address4) == 0
        : bind(fd(socket), reinterpret_cast<const sockaddr*>(&address6), sizeof address6) == 0;
    if (!bound) return false;
    // Two sockets that both allow reuse may bind one port as long as neither listens. Until we
    // listen, we hold the port the way Windows' exclusive use does: without reuse.
    setAddressReuse(socket, false);
    return true;
}

bool startListening(Socket socket) {
    // Listening checks the port again, and now connections in TIME_WAIT must not stop it.
    setAddressReuse(socket, true);
    return listen(fd(socket), INT_MAX) == 0;  // the kernel cuts it to its own limit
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
        socklen_t length = sizeof address;
        const int socket = accept4(fd(listener), reinterpret_cast<sockaddr*>(&address), &length,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket >= 0) {
            *client = socket;
            *peer = peerOf(address);
            return IoStatus::ok;
        }
        switch (errno) {
            case EINTR:
            case ECONNABORTED:  // died while pending: take the next one
            case EPROTO:
                continue;
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
                return IoStatus::wouldBlock;
            default:
                return IoStatus::failed;
        }
    }
}

namespace {

IoResult transferResult(ssize_t count, bool receiving) {
    if (count > 0) return {IoStatus::ok, static_cast<std::size_t>(count)};
    if (count == 0) return {receiving ? IoStatus::closed : IoStatus::wouldBlock, 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::wouldBlock, 0};
    return {IoStatus::failed, 0};
}

}  // namespace

IoResult receiveSome(Socket socket, void* buffer, std::size_t size) {
    ssize_t count;
    do count = recv(fd(socket), buffer, size, 0);
    while (count < 0 && errno == EINTR);
    return transferResult(count, true);
}

IoResult sendSome(Socket socket, const void* data, std::size_t size) {
    ssize_t count;
    do count = send(fd(socket), data, size, MSG_NOSIGNAL);
    while (count < 0 && errno == EINTR);
    return transferResult(count, false);
}

void shutdownSending(Socket socket) {
    shutdown(fd(socket), SHUT_WR);
}

void resetOnClose(Socket socket) {
    const linger reset{1, 0};
    setsockopt(fd(socket), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

void closeSocket(Socket socket) {
    if (socket != invalidSocket) close(fd(socket));
}

// ---- One block of bytes sent to many sockets: a memfd and sendfile -----------------------------

struct SharedBytes {
    int memfd = -1;
};

SharedBytes* shareBytes(const void* data, std::size_t size) {
    const int memfd = memfd_create("tolvane-response", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memfd < 0) return nullptr;
    // Sealed, since packets in flight point into its pages.
    if (!writeAll(memfd, static_cast<const char*>(data), size) ||
        fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        close(memfd);
        return nullptr;
    }
    return new SharedBytes{memfd};
}

void releaseSharedBytes(SharedBytes* bytes) {
    if (!bytes) return;
    close(bytes->memfd);
    delete bytes;
}

namespace {

// sendfile has no MSG_NOSIGNAL: a peer that has gone raises SIGPIPE at the calling thread. It
// is blocked on the threads that call sendfile and taken back from them when it comes.
bool blockPipeSignal() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    return pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0;
}

void takeBackPipeSignal() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec now{0, 0};
    while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
}

}  // namespace

IoResult sendSharedSome(Socket socket, const SharedBytes* shared, std::size_t offset, std::size_t size) {
    thread_local const bool pipeSignalBlocked = blockPipeSignal();
    if (!pipeSignalBlocked) return {IoStatus::failed, 0};
    off_t from = static_cast<off_t>(offset);
    ssize_t count;
    do count = sendfile(fd(socket), shared->memfd, &from, size);
    while (count < 0 && errno == EINTR);
    if (count < 0 && errno == EPIPE) {
        takeBackPipeSignal();
        errno = EPIPE;
    }
    return transferResult(count, false);
}

// ---- Waiting for many sockets at once: epoll, woken through an eventfd ---------------------------

struct SocketWatch {
    int epoll = -1;
    int wakeup = -1;
};

namespace {

// The eventfd's entry carries a value no socket has.
constexpr std::uint64_t wakeupMark = ~std::uint64_t{0};

std::uint32_t epollEvents(unsigned events) {
    return ((events & readable) ? EPOLLIN : 0u) | ((events & writable) ? EPOLLOUT : 0u);
}

}  // namespace

SocketWatch* openSocketWatch() {
    auto* watch = new SocketWatch;
    watch->epoll = epoll_create1(EPOLL_CLOEXEC);
    watch->wakeup = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event entry{};
    entry.events = EPOLLIN;
    entry.data.u64 = wakeupMark;
    if (watch->epoll < 0 || watch->wakeup < 0 ||
        epoll_ctl(watch->epoll, EPOLL_CTL_ADD, watch->wakeup, &entry) != 0) {
        closeSocketWatch(watch);
        return nullptr;
    }
    return watch;
}

void closeSocketWatch(SocketWatch* watch) {
    if (!watch) return;
    if (watch->epoll >= 0) close(watch->epoll);
    if (watch->wakeup >= 0) close(watch->wakeup);
    delete watch;
}

bool watchSocket(SocketWatch* watch, Socket socket, unsigned events) {
    epoll_event entry{};
    entry.events = epollEvents(events);
    entry.data.u64 = static_cast<std::uint64_t>(socket);
    // New sockets are the common case: one call for them.
    if (epoll_ctl(watch->epoll, EPOLL_CTL_ADD, fd(socket), &entry) == 0) return true;
    return errno == EEXIST && epoll_ctl(watch->epoll, EPOLL_CTL_MOD, fd(socket), &entry) == 0;
}

void unwatchSocket(SocketWatch* watch, Socket socket) {
    epoll_ctl(watch->epoll, EPOLL_CTL_DEL, fd(socket), nullptr);
}

void closeWatchedSocket(SocketWatch*, Socket socket) {
    // epoll forgets a descriptor when it is closed (we never duplicate one).
    closeSocket(socket);
}

void wake(SocketWatch* watch) {
    const std::uint64_t one = 1;
    // Fails only when the counter is full, and then a wake is pending anyway.
    while (write(watch->wakeup, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

WaitResult waitForSockets(SocketWatch* watch, int timeoutMs, ReadySocket* ready, std::size_t capacity,
                          std::size_t* count) {
    *count = 0;
    epoll_event events[128];
    const int limit = static_cast<int>(std::min<std::size_t>(capacity + 1, std::size(events)));
    const int found = epoll_wait(watch->epoll, events, limit, timeoutMs < 0 ? -1 : timeoutMs);
    if (found < 0) return errno == EINTR ? WaitResult::timedOut : WaitResult::failed;
    if (found == 0) return WaitResult::timedOut;

    bool woken = false;
    for (int i = 0; i < found; ++i) {
        if (events[i].data.u64 == wakeupMark) {
            woken = true;
            continue;
        }
        if (*count == capacity) continue;  // still ready next time: level-triggered
        unsigned seen = 0;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) seen = readable | writable;
        if (events[i].events & EPOLLIN) seen |= readable;
        if (events[i].events & EPOLLOUT) seen |= writable;
        ready[(*count)++] = {static_cast<Socket>(events[i].data.u64), seen};
    }
    if (!woken) return WaitResult::ready;
    std::uint64_t wakes;
    while (read(watch->wakeup, &wakes, sizeof wakes) < 0 && errno == EINTR) {
    }
    return WaitResult::woken;
}

// ---- Hashing ----------------------------------------------------------------------------------

std::string sha256Hex(const void* data, std::size_t size) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(static_cast<const unsigned char*>(data), size, digest);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) text += {hex[byte >> 4], hex[byte & 15]};
    return text;
}

}  // namespace platform
