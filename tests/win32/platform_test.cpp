// The Windows platform layer held to the seam's contract, with the system's real calls (run
// under Wine by scripts/test-windows.sh).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// Dispatches this thread's messages until done() holds or the time is up.
template <typename Done>
bool pumpUntil(Done done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
    }
    return true;
}

// ---- Paths ------------------------------------------------------------------------------------

TEST(HostExecutablePath, IsTheProgramsOwnFileCutToTheBuffer) {
    char full[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(nullptr, full, MAX_PATH), 0u);
    const std::string expected = full;
    for (const std::size_t size : {std::size_t{MAX_PATH}, std::size_t{8}, std::size_t{1}}) {
        std::string buffer(size, '?');
        const std::size_t length = platform::hostExecutablePath(&buffer[0], size);
        const std::string kept = expected.substr(0, size - 1);
        EXPECT_EQ(length, kept.size()) << size;
        EXPECT_EQ(buffer.c_str(), kept) << size;  // terminated within the buffer
    }
}

// ---- Settings ---------------------------------------------------------------------------------

TEST(ReadProfileStrings, FindsEachValueOrItsFallbackAndNeverWritesTheFile) {
    TempDir dir;
    const std::string content = "[settings]\r\nport=5621\r\nempty=\r\nlong=" + std::string(platform::maxProfileValue + 45, 'x') +
                                "\r\n[files]\r\nsig=sig.jpg\r\n[settings]\r\nlater=1\r\n";
    writeFile(dir / "tolvane.ini", content);
    struct Case {
        const char* file;
        const char* section;
        const char* key;
        const char* fallback;
        std::string expected;
    };
    const Case cases[] = {
        {"tolvane.ini", "settings", "port", "5620", "5621"},
        {"tolvane.ini", "files", "sig", "", "sig.jpg"},
        {"tolvane.ini", "settings", "absent", "fallback", "fallback"},
        {"tolvane.ini", "absent", "port", "fallback", "fallback"},
        {"tolvane.ini", "settings", "empty", "fallback", ""},
        {"tolvane.ini", "settings", "long", "", std::string(platform::maxProfileValue, 'x')},
        {"none.ini", "settings", "port", "5620", "5620"},
    };
    for (const Case& c : cases) {
        platform::ProfileQuery query{c.section, c.key, c.fallback, "stale"};
        platform::readProfileStrings((dir / c.file).c_str(), &query, 1);
        EXPECT_EQ(query.value, c.expected) << c.file << " [" << c.section << "] " << c.key;
    }
    EXPECT_EQ(readFile(dir / "tolvane.ini"), content);
    EXPECT_FALSE(fs::exists(dir / "none.ini"));
}

// ---- The player's window and timers -------------------------------------------------------------

LRESULT CALLBACK answeringWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_USER) return static_cast<LRESULT>(wParam) - lParam;
    return DefWindowProcA(window, message, wParam, lParam);
}

TEST(SendHostMessage, ReturnsTheWindowProceduresAnswer) {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = answeringWindow;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "TolvaneAnsweringWindow";
    RegisterClassA(&windowClass);
    const HWND window = CreateWindowA("TolvaneAnsweringWindow", "", 0, 0, 0, 0, 0, nullptr, nullptr,
                                      windowClass.hInstance, nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(platform::sendHostMessage(window, WM_USER, 5, 125), -120);
    EXPECT_EQ(platform::sendHostMessage(window, WM_USER, 0, -1), 1);
    DestroyWindow(window);
}

std::atomic<int> ticks{0};
std::atomic<DWORD> tickThread{0};

void TOLVANE_CALLBACK countTick(platform::WindowHandle, unsigned, platform::TimerId, platform::TimerTime) {
    tickThread = GetCurrentThreadId();
    ++ticks;
}

TEST(Timer, TicksOnThisThreadWhileItDispatchesUntilStopped) {
    ticks = 0;
    const platform::TimerId id = platform::startTimer(20, countTick);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(pumpUntil([] { return ticks >= 3; }, std::chrono::seconds(10)));
    EXPECT_EQ(tickThread.load(), GetCurrentThreadId());
    platform::stopTimer(id);
    const int seen = ticks;
    pumpUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(ticks.load(), seen);
}

// ---- Text -----------------------------------------------------------------------------------------

TEST(SystemTextToUtf8, ConvertsTheWesternCodePage) {
    struct Case {
        const char* system;
        const char* utf8;
        bool ascii;
    };
    const Case cases[] = {
        {"Playing: Song 2", "Playing: Song 2", true},
        {"", "", true},
        {"Don\x92t", "Don\xE2\x80\x99t", false},
        {"Caf\xE9 \x80", "Caf\xC3\xA9 \xE2\x82\xAC", false},
    };
    for (const Case& c : cases) {
        if (!c.ascii && GetACP() != 1252) continue;  // the system's code page decides
        EXPECT_EQ(platform::systemTextToUtf8(c.system), c.utf8) << c.system;
    }
}

// ---- Files ----------------------------------------------------------------------------------------

// Opens the image as readWholeFile does, or as another program might, without delete sharing.
HANDLE openForReading(const std::string& path, bool deleteSharing) {
    return CreateFileA(path.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | (deleteSharing ? FILE_SHARE_WRITE | FILE_SHARE_DELETE : 0), nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::vector<std::string> namesIn(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.dir())) names.push_back(entry.path().filename().string());
    return names;
}

TEST(ReplaceFileAtomically, WritesTheImageAndLeavesNothingElse) {
    for (const bool existing : {false, true}) {
        TempDir dir;
        if (existing) writeFile(dir / "sig.jpg", "old");
        std::string error;
        ASSERT_TRUE(platform::replaceFileAtomically(dir / "sig.jpg", "new image", 9, &error)) << error;
        EXPECT_EQ(readFile(dir / "sig.jpg"), "new image");
        EXPECT_EQ(namesIn(dir), std::vector<std::string>{"sig.jpg"});
    }
}

// Every refusal says why and leaves what was at the path as it was, with no temporary file.
TEST(ReplaceFileAtomically, RefusesAndLeavesThePathAsItWas) {
    struct Case {
        const char* what;
        const char* path;
        // Prepares the folder; returns a handle held during the replace, if any.
        std::function<HANDLE(const TempDir&)> prepare;
        bool folderStays;
    };
    const auto heldBy = [](bool deleteSharing) {
        return [deleteSharing](const TempDir& dir) {
            writeFile(dir / "sig.jpg", "old image");
            return openForReading(dir / "sig.jpg", deleteSharing);
        };
    };
    const Case cases[] = {
        {"a read-only image", "sig.jpg",
         [](const TempDir& dir) {
             writeFile(dir / "sig.jpg", "old image");
             SetFileAttributesA((dir / "sig.jpg").c_str(), FILE_ATTRIBUTE_READONLY);
             return INVALID_HANDLE_VALUE;
         },
         false},
        {"a reader that stays, with delete sharing", "sig.jpg", heldBy(true), false},
        {"a reader that stays, without delete sharing", "sig.jpg", heldBy(false), false},
        {"a folder at the path", "sig.jpg",
         [](const TempDir& dir) {
             fs::create_directory(dir / "sig.jpg");
             return INVALID_HANDLE_VALUE;
         },
         true},
        {"a missing folder", "absent\\sig.jpg", [](const TempDir&) { return INVALID_HANDLE_VALUE; }, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const HANDLE held = c.prepare(dir);
        const std::string path = dir / c.path;
        const std::string before = readFile(path);
        std::string error;
        EXPECT_FALSE(platform::replaceFileAtomically(path, "new image", 9, &error)) << c.what;
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_EQ(readFile(path), before) << c.what;
        EXPECT_EQ(fs::is_directory(path), c.folderStays) << c.what;
        EXPECT_FALSE(fs::exists(path + ".tmp")) << c.what;
    }
}

// The system does not replace a file that is open, whatever its sharing; the replace waits for a
// reader that lets go soon, as the server does once it has read the image.
TEST(ReplaceFileAtomically, WaitsOutAShortReader) {
    for (const bool deleteSharing : {true, false}) {
        TempDir dir;
        const std::string path = dir / "sig.jpg";
        writeFile(path, "old image");
        const HANDLE reader = openForReading(path, deleteSharing);
        ASSERT_NE(reader, INVALID_HANDLE_VALUE);
        std::string seen;
        std::thread release([reader, &seen] {
            Sleep(100);
            char bytes[16];
            DWORD got = 0;
            ReadFile(reader, bytes, sizeof bytes, &got, nullptr);
            seen.assign(bytes, got);
            CloseHandle(reader);
        });
        std::string error;
        const bool replaced = platform::replaceFileAtomically(path, "new image", 9, &error);
        release.join();
        ASSERT_TRUE(replaced) << error;
        EXPECT_EQ(seen, "old image");
        EXPECT_EQ(readFile(path), "new image");
    }
}

TEST(ReplaceFileAtomically, ReadersOnlyEverSeeWholeImages) {
    TempDir dir;
    const std::string path = dir / "sig.jpg";
    const std::string images[2] = {std::string(20000, 'a'), std::string(30000, 'b')};
    writeFile(path, images[0]);
    std::atomic<bool> writing{true};
    int reads = 0, torn = 0;
    std::thread reader([&] {
        std::string data;
        while (writing) {
            if (platform::readWholeFile(path, &data)) {
                ++reads;
                torn += data != images[0] && data != images[1];
            }
            Sleep(1);
        }
    });
    int failed = 0;
    for (int i = 1; i <= 40; ++i) {
        std::string error;
        failed += !platform::replaceFileAtomically(path, images[i % 2].data(), images[i % 2].size(), &error);
    }
    writing = false;
    reader.join();
    EXPECT_EQ(failed, 0);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(torn, 0);
}

TEST(ReadWholeFile, ReadsEveryByteUntranslatedAndTellsTheVersionItRead) {
    for (const std::string& bytes : {std::string("line\r\nnext\n\x1A\0end", 15) + std::string(10000, 'j'), std::string()}) {
        TempDir dir;
        writeFile(dir / "sig.jpg", bytes);
        std::string data = "stale";
        platform::FileVersion read, current;
        ASSERT_TRUE(platform::readWholeFile(dir / "sig.jpg", &data, &read));
        EXPECT_EQ(data, bytes);
        ASSERT_TRUE(platform::currentFileVersion(dir / "sig.jpg", &current));
        EXPECT_TRUE(read == current);
        EXPECT_EQ(current.size, bytes.size());
    }
}

TEST(ReadWholeFile, NothingIsReadNorVersionedAtAMissingFileOrAFolder) {
    TempDir dir;
    fs::create_directory(dir / "folder");
    for (const std::string& path : {dir / "absent.jpg", dir.dir(), dir / "folder"}) {
        std::string data;
        platform::FileVersion version;
        EXPECT_FALSE(platform::readWholeFile(path, &data)) << path;
        EXPECT_FALSE(platform::currentFileVersion(path, &version)) << path;
    }
}

TEST(FileVersion, StaysWhileTheFileDoesAndChangesWithEachReplace) {
    TempDir dir;
    const std::string path = dir / "sig.jpg";
    std::string error;
    ASSERT_TRUE(platform::replaceFileAtomically(path, "first", 5, &error)) << error;
    platform::FileVersion before, again, after;
    ASSERT_TRUE(platform::currentFileVersion(path, &before));
    ASSERT_TRUE(platform::currentFileVersion(path, &again));
    EXPECT_TRUE(before == again);
    // The same size, at once: the new file is still another version.
    ASSERT_TRUE(platform::replaceFileAtomically(path, "other", 5, &error)) << error;
    ASSERT_TRUE(platform::currentFileVersion(path, &after));
    EXPECT_TRUE(before != after);
}

}  // namespace

// ---- Sockets --------------------------------------------------------------------------------------

// The socket library, started for each test as the server starts it, and the sockets a test
// makes, closed at its end whatever happened.
class Sockets : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(platform::startSockets()); }
    void TearDown() override {
        for (const SOCKET client : clients) closesocket(client);
        for (const platform::Socket socket : sockets) platform::closeSocket(socket);
        platform::stopSockets();
    }

    // A socket of the seam, dual stack as the server's unless told, closed at the end of the test.
    platform::Socket open(platform::Stack stack = platform::Stack::dual) { return keep(platform::openTcpSocket(stack)); }
    platform::Socket keep(platform::Socket socket) {
        EXPECT_NE(socket, platform::invalidSocket);
        sockets.push_back(socket);
        return socket;
    }
    // Closes a socket before the end of the test.
    void close(platform::Socket socket) {
        sockets.erase(std::find(sockets.begin(), sockets.end(), socket));
        platform::closeSocket(socket);
    }

    // A listening socket of the seam, dual stack as the server's, on a port the system picks.
    platform::Socket listener() {
        const platform::Socket socket = open();
        EXPECT_TRUE(platform::bindToAllAddresses(socket, platform::Stack::dual, 0));
        EXPECT_TRUE(platform::startListening(socket));
        port = localPort(socket);
        return socket;
    }

    static std::uint16_t localPort(platform::Socket socket) {
        sockaddr_in6 address{};  // the port sits at the same place in the IPv4 form
        int length = sizeof address;
        getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin6_port);
    }

    // A plain blocking client connected to the listener's port on 127.0.0.1, or on ::1.
    SOCKET connect(bool ipv6 = false) {
        const SOCKET client = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        clients.push_back(client);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in6 address6{};
        address6.sin6_family = AF_INET6;
        address6.sin6_port = htons(port);
        address6.sin6_addr.s6_addr[15] = 1;
        EXPECT_EQ(ipv6 ? ::connect(client, reinterpret_cast<sockaddr*>(&address6), sizeof address6)
                       : ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address),
                  0);
        return client;
    }

    // The connection the listener has pending, taken within the guard, and where it comes from.
    platform::Socket accepted(platform::Socket listener, platform::PeerAddress* from = nullptr) {
        platform::Socket socket = platform::invalidSocket;
        platform::PeerAddress peer;
        for (int tries = 0; tries < 400; ++tries) {
            if (platform::acceptConnection(listener, &socket, from ? from : &peer) == platform::IoStatus::ok)
                return keep(socket);
            Sleep(5);
        }
        ADD_FAILURE() << "no connection arrived";
        return platform::invalidSocket;
    }

    // A listener, a client connected to it and the served end of that connection.
    struct Connection {
        platform::Socket listener;
        SOCKET client;
        platform::Socket served;
    };
    Connection connection() {
        Connection c;
        c.listener = listener();
        c.client = connect();
        c.served = accepted(c.listener);
        return c;
    }

    // What arrives on socket until ending() holds for it, within the guard.
    template <typename Ending>
    static platform::IoResult receiveUntil(platform::Socket socket, char* buffer, std::size_t size, Ending ending) {
        platform::IoResult got{platform::IoStatus::wouldBlock, 0};
        for (int tries = 0; tries < 400 && !ending(got); ++tries) {
            got = platform::receiveSome(socket, buffer, size);
            if (!ending(got)) Sleep(5);
        }
        return got;
    }

    // Everything the client receives until the other end finishes.
    static std::string receiveAll(SOCKET client) {
        std::string received;
        char buffer[256];
        for (int got; (got = recv(client, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, static_cast<std::size_t>(got));
        return received;
    }

    std::uint16_t port = 0;
    std::vector<platform::Socket> sockets;
    std::vector<SOCKET> clients;
};

// The port is claimed from the bind on, listening or not, for either family.
TEST_F(Sockets, APortHeldIsNotBoundAgainForEitherFamily) {
    for (const bool listening : {false, true}) {
        const platform::Socket held = open();
        ASSERT_TRUE(platform::bindToAllAddresses(held, platform::Stack::dual, 0));
        if (listening) {
            ASSERT_TRUE(platform::startListening(held));
        }
        for (const platform::Stack stack : {platform::Stack::dual, platform::Stack::ipv4, platform::Stack::ipv6}) {
            EXPECT_FALSE(platform::bindToAllAddresses(open(stack), stack, localPort(held)))
                << listening << " " << static_cast<int>(stack);
        }
    }
}

TEST_F(Sockets, ADualStackListenerTakesBothFamiliesAndTellsWhereEachComesFrom) {
    const platform::Socket socket = listener();
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
        connect(ipv6);
        platform::PeerAddress from;
        ASSERT_NE(accepted(socket, &from), platform::invalidSocket);
        platform::PeerAddress expected;
        if (ipv6) {
            expected.bytes[15] = 1;
        } else {
            expected.bytes[10] = expected.bytes[11] = 0xFF;
            expected.bytes[12] = 127;
            expected.bytes[15] = 1;
        }
        EXPECT_TRUE(from == expected);
    }
}

bool runsUnderWine() {
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

TEST_F(Sockets, ResetOnCloseResetsAndAPlainCloseEndsInOrder) {
    const platform::Socket socket = listener();
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "plain");
        const SOCKET client = connect();
        const platform::Socket served = accepted(socket);
        EXPECT_EQ(platform::sendSome(served, "abc", 3).bytes, 3u);
        if (reset) {
            platform::resetOnClose(served);
            linger option{};
            int length = sizeof option;
            ASSERT_EQ(getsockopt(static_cast<SOCKET>(served), SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&option),
                                 &length), 0);
            EXPECT_NE(option.l_onoff, 0);
            EXPECT_EQ(option.l_linger, 0);
        }
        close(served);
        std::string received;
        char buffer[16];
        int got;
        while ((got = recv(client, buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<std::size_t>(got));
        if (reset) {
            // Windows documents this close as abortive: a reset. Wine ends the connection in
            // order instead, so there the option itself is what can be checked.
            if (!runsUnderWine()) {
                EXPECT_EQ(got, SOCKET_ERROR);
                EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
            }
        } else {
            EXPECT_EQ(got, 0);
            EXPECT_EQ(received, "abc");
        }
    }
}

// Windows lets a socket asking for address reuse bind a port another socket holds, unless that
// one asked for exclusive use. (Wine follows Linux here and refuses either way, so the option
// itself is checked too.)
TEST_F(Sockets, AnotherProgramAskingForAddressReuseCannotTakeThePortOver) {
    const platform::Socket held = listener();
    BOOL exclusive = FALSE;
    int length = sizeof exclusive;
    ASSERT_EQ(getsockopt(static_cast<SOCKET>(held), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                         reinterpret_cast<char*>(&exclusive), &length), 0);
    EXPECT_TRUE(exclusive);

    const SOCKET intruder = socket(AF_INET, SOCK_STREAM, 0);
    clients.push_back(intruder);
    BOOL reuse = TRUE;
    setsockopt(intruder, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_NE(bind(intruder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

TEST_F(Sockets, APortServedAndClosedBindsAgainAtOnce) {
    // One whole exchange, our side closing first, as the server's does: its connection stays
    // in TIME_WAIT.
    const Connection c = connection();
    EXPECT_EQ(platform::sendSome(c.served, "image", 5).status, platform::IoStatus::ok);
    platform::shutdownSending(c.served);
    EXPECT_EQ(receiveAll(c.client), "image");
    char buffer[16];
    receiveUntil(c.served, buffer, sizeof buffer, [](platform::IoResult r) { return r.status == platform::IoStatus::closed; });
    close(c.served);
    close(c.listener);

    const platform::Socket again = open();
    EXPECT_TRUE(platform::bindToAllAddresses(again, platform::Stack::dual, port));
    EXPECT_TRUE(platform::startListening(again));
}

TEST_F(Sockets, AcceptWithNoneWaitingWouldBlock) {
    platform::Socket client = platform::invalidSocket;
    platform::PeerAddress from;
    EXPECT_EQ(platform::acceptConnection(listener(), &client, &from), platform::IoStatus::wouldBlock);
}

TEST_F(Sockets, ReceiveTellsDataNothingYetAndTheEnd) {
    const Connection c = connection();
    char buffer[16];
    EXPECT_EQ(platform::receiveSome(c.served, buffer, sizeof buffer).status, platform::IoStatus::wouldBlock);
    send(c.client, "GET /", 5, 0);
    const platform::IoResult got =
        receiveUntil(c.served, buffer, sizeof buffer, [](platform::IoResult r) { return r.status == platform::IoStatus::ok; });
    EXPECT_EQ(std::string(buffer, got.bytes), "GET /");
    shutdown(c.client, SD_SEND);
    EXPECT_EQ(receiveUntil(c.served, buffer, sizeof buffer,
                           [](platform::IoResult r) { return r.status != platform::IoStatus::wouldBlock; })
                  .status,
              platform::IoStatus::closed);
}

TEST_F(Sockets, SendingToAPeerThatHasGoneFails) {
    const Connection c = connection();
    // The client goes away with a reset, as a browser closing a tab may.
    const linger abort{1, 0};
    setsockopt(c.client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
    closesocket(c.client);
    clients.clear();
    Sleep(20);
    const std::string bytes(64 * 1024, 'x');
    platform::IoStatus status = platform::IoStatus::ok;
    for (int tries = 0; tries < 400 && status != platform::IoStatus::failed; ++tries) {
        status = platform::sendSome(c.served, bytes.data(), bytes.size()).status;
        if (status == platform::IoStatus::wouldBlock) Sleep(5);
    }
    EXPECT_EQ(status, platform::IoStatus::failed);
}

TEST_F(Sockets, SharedBytesAreSentFromAnyOffset) {
    const Connection c = connection();
    const std::string image = "HEADER" + std::string(1000, 'j');
    platform::SharedBytes* shared = platform::shareBytes(image.data(), image.size());
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(platform::sendSharedSome(c.served, shared, 6, 1000).bytes, 1000u);
    platform::releaseSharedBytes(shared);
    platform::shutdownSending(c.served);
    EXPECT_EQ(receiveAll(c.client), std::string(1000, 'j'));
}

// ---- Waiting for many sockets ---------------------------------------------------------------------

class Watch : public Sockets {
protected:
    void SetUp() override {
        Sockets::SetUp();
        watch = platform::openSocketWatch();
        ASSERT_NE(watch, nullptr);
    }
    void TearDown() override {
        // The watch first: it holds none of the sockets, which the fixture closes.
        platform::closeSocketWatch(watch);
        Sockets::TearDown();
    }

    static constexpr std::size_t room = 8;
    platform::WaitResult wait(int timeoutMs, std::size_t capacity = room) {
        count = 99;
        return platform::waitForSockets(watch, timeoutMs, ready, capacity, &count);
    }

    platform::SocketWatch* watch = nullptr;
    platform::ReadySocket ready[room];
    std::size_t count = 0;
};

TEST_F(Watch, WithNothingReadyTimesOut) {
    ASSERT_TRUE(platform::watchSocket(watch, listener(), platform::readable));
    EXPECT_EQ(wait(50), platform::WaitResult::timedOut);
    EXPECT_EQ(count, 0u);
}

TEST_F(Watch, APendingConnectionMakesTheListenerReadable) {
    const platform::Socket socket = listener();
    ASSERT_TRUE(platform::watchSocket(watch, socket, platform::readable));
    connect();
    ASSERT_EQ(wait(5000), platform::WaitResult::ready);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(ready[0].socket, socket);
    EXPECT_EQ(ready[0].events, unsigned{platform::readable});
    // Level-triggered: still ready until it is served.
    EXPECT_EQ(wait(0), platform::WaitResult::ready);
}

TEST_F(Watch, TellsReadableAndWritableApart) {
    const Connection c = connection();
    ASSERT_TRUE(platform::watchSocket(watch, c.served, platform::readable));
    EXPECT_EQ(wait(50), platform::WaitResult::timedOut);
    ASSERT_TRUE(platform::watchSocket(watch, c.served, platform::readable | platform::writable));
    ASSERT_EQ(wait(5000), platform::WaitResult::ready);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(ready[0].events, unsigned{platform::writable});
    send(c.client, "GET", 3, 0);
    ASSERT_TRUE(platform::watchSocket(watch, c.served, platform::readable));
    ASSERT_EQ(wait(5000), platform::WaitResult::ready);
    EXPECT_EQ(ready[0].events, unsigned{platform::readable});
    // Registered for nothing: never ready, though data waits.
    ASSERT_TRUE(platform::watchSocket(watch, c.served, 0));
    EXPECT_EQ(wait(50), platform::WaitResult::timedOut);
}

TEST_F(Watch, ASocketTakenOutIsNoLongerWaitedFor) {
    const platform::Socket socket = listener();
    connect();
    ASSERT_TRUE(platform::watchSocket(watch, socket, platform::readable));
    platform::unwatchSocket(watch, socket);
    EXPECT_EQ(wait(50), platform::WaitResult::timedOut);
}

TEST_F(Watch, MoreReadyThanRoomTakesTurns) {
    const platform::Socket socket = listener();
    for (int i = 0; i < 3; ++i) {
        connect();
        ASSERT_TRUE(platform::watchSocket(watch, accepted(socket), platform::writable));
    }
    std::set<platform::Socket> seen;
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(wait(5000, 1), platform::WaitResult::ready);
        ASSERT_EQ(count, 1u);
        seen.insert(ready[0].socket);
    }
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(Watch, AWakeFromAnotherThreadEndsAWaitWithoutLimit) {
    ASSERT_TRUE(platform::watchSocket(watch, listener(), platform::readable));
    std::thread waker([this] {
        Sleep(50);
        platform::wake(watch);
    });
    std::atomic<bool> returned{false};
    // The hang guard: a wait that is never woken would end the program here.
    std::thread guard([&returned] {
        for (int i = 0; i < 1000 && !returned; ++i) Sleep(10);
        if (!returned) {
            ADD_FAILURE() << "the wake did not end the wait";
            std::_Exit(1);
        }
    });
    const platform::WaitResult result = wait(-1);
    returned = true;
    waker.join();
    guard.join();
    EXPECT_EQ(result, platform::WaitResult::woken);
    // The wake is used up.
    EXPECT_EQ(wait(50), platform::WaitResult::timedOut);
}

TEST_F(Watch, WakesBeforeAWaitMergeIntoOne) {
    platform::wake(watch);
    platform::wake(watch);
    EXPECT_EQ(wait(5000), platform::WaitResult::woken);
    EXPECT_EQ(wait(50), platform::WaitResult::timedOut);
}

TEST_F(Watch, AWakeWinsOverReadySockets) {
    ASSERT_TRUE(platform::watchSocket(watch, listener(), platform::readable));
    connect();
    Sleep(50);
    platform::wake(watch);
    EXPECT_EQ(wait(5000), platform::WaitResult::woken);
    EXPECT_EQ(count, 1u);
}

TEST(Sha256, KnownDigests) {
    for (const auto& c : testing_support::sha256Cases())
        EXPECT_EQ(platform::sha256Hex(c.input.data(), c.input.size()), c.digest) << c.input.size();
}
