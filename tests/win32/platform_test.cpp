// The Windows platform layer held to the seam's contract, with the system's real calls (run
// under Wine by scripts/test-windows.sh).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir() {
        static int counter = 0;
        path_ = fs::temp_directory_path() /
                ("tolvane-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(path_, ignored))
            SetFileAttributesA(entry.path().string().c_str(), FILE_ATTRIBUTE_NORMAL);
        fs::remove_all(path_, ignored);
    }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    std::string dir() const { return path_.string() + "\\"; }

private:
    fs::path path_;
};

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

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

TEST(HostExecutablePath, IsTheProgramsOwnFile) {
    char expected[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(nullptr, expected, MAX_PATH), 0u);
    char buffer[MAX_PATH];
    const std::size_t length = platform::hostExecutablePath(buffer, platform::maxPath);
    EXPECT_EQ(std::string(buffer), expected);
    EXPECT_EQ(length, std::string(buffer).size());
    EXPECT_EQ(platform::maxPath, 260u);
    EXPECT_EQ(platform::pathSeparator, '\\');
}

TEST(HostExecutablePath, IsCutToTheBufferAndTerminated) {
    char full[MAX_PATH];
    platform::hostExecutablePath(full, sizeof full);
    char buffer[8];
    EXPECT_EQ(platform::hostExecutablePath(buffer, sizeof buffer), 7u);
    EXPECT_EQ(std::string(buffer), std::string(full).substr(0, 7));
}

// ---- Settings ---------------------------------------------------------------------------------

struct ProfileCase {
    const char* section;
    const char* key;
    const char* fallback;
    std::string expected;
};

class ReadProfileString : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ReadProfileString, FindsTheValueOrTheFallback) {
    TempDir dir;
    writeFile(dir / "tolvane.ini",
              "[settings]\r\nport=5621\r\nempty=\r\nlong=" + std::string(300, 'x') +
                  "\r\n[files]\r\nsig=sig.jpg\r\n[settings]\r\nlater=1\r\n");
    char buffer[256];
    const ProfileCase& c = GetParam();
    platform::readProfileString(c.section, c.key, c.fallback, buffer, sizeof buffer, (dir / "tolvane.ini").c_str());
    EXPECT_EQ(std::string(buffer), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadProfileString,
    ::testing::Values(ProfileCase{"settings", "port", "5620", "5621"},
                      ProfileCase{"files", "sig", "", "sig.jpg"},
                      ProfileCase{"settings", "absent", "fallback", "fallback"},
                      ProfileCase{"absent", "port", "fallback", "fallback"},
                      ProfileCase{"settings", "empty", "fallback", ""},
                      ProfileCase{"settings", "long", "", std::string(255, 'x')}));

TEST(ReadProfileStringFile, MissingGivesTheFallback) {
    TempDir dir;
    char buffer[256] = "untouched";
    platform::readProfileString("settings", "port", "5620", buffer, sizeof buffer, (dir / "none.ini").c_str());
    EXPECT_EQ(std::string(buffer), "5620");
}

TEST(ReadProfileStringFile, IsNeverWritten) {
    TempDir dir;
    const std::string content = "[settings]\r\nport=1\r\n";
    writeFile(dir / "tolvane.ini", content);
    char buffer[256];
    platform::readProfileString("text", "x", "0", buffer, sizeof buffer, (dir / "tolvane.ini").c_str());
    EXPECT_EQ(readFile(dir / "tolvane.ini"), content);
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

void TOLVANE_CALLBACK countTick(platform::WindowHandle, unsigned, platform::TimerId, std::uint32_t) {
    tickThread = GetCurrentThreadId();
    ++ticks;
}

TEST(Timer, TicksOnThisThreadWhileItDispatches) {
    ticks = 0;
    const platform::TimerId id = platform::startTimer(20, countTick);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(pumpUntil([] { return ticks >= 3; }, std::chrono::seconds(10)));
    EXPECT_EQ(tickThread.load(), GetCurrentThreadId());
    platform::stopTimer(id);
}

TEST(Timer, StopsTicking) {
    ticks = 0;
    const platform::TimerId id = platform::startTimer(10, countTick);
    ASSERT_TRUE(pumpUntil([] { return ticks >= 1; }, std::chrono::seconds(10)));
    platform::stopTimer(id);
    const int seen = ticks;
    pumpUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(ticks.load(), seen);
}

// ---- Text -----------------------------------------------------------------------------------------

TEST(SystemTextToUtf8, AsciiPassesUnchanged) {
    EXPECT_EQ(platform::systemTextToUtf8("Playing: Song 2"), "Playing: Song 2");
    EXPECT_EQ(platform::systemTextToUtf8(""), "");
}

TEST(SystemTextToUtf8, WesternCodePageBecomesUtf8) {
    if (GetACP() != 1252) GTEST_SKIP() << "the system's code page is " << GetACP() << ", not 1252";
    EXPECT_EQ(platform::systemTextToUtf8("Don\x92t"), "Don\xE2\x80\x99t");
    EXPECT_EQ(platform::systemTextToUtf8("Caf\xE9 \x80"), "Caf\xC3\xA9 \xE2\x82\xAC");
}

// ---- Files ----------------------------------------------------------------------------------------

TEST(ReplaceFileAtomically, CreatesTheFile) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(platform::replaceFileAtomically(dir / "sig.jpg", "new", 3, &error)) << error;
    EXPECT_EQ(readFile(dir / "sig.jpg"), "new");
}

TEST(ReplaceFileAtomically, LeavesOnlyTheImage) {
    TempDir dir;
    writeFile(dir / "sig.jpg", "old");
    std::string error;
    ASSERT_TRUE(platform::replaceFileAtomically(dir / "sig.jpg", "new image", 9, &error)) << error;
    EXPECT_EQ(readFile(dir / "sig.jpg"), "new image");
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir.dir())) files += entry.is_regular_file();
    EXPECT_EQ(files, 1);
}

// Opens the image as readWholeFile does, or as another program might, without delete sharing.
HANDLE openForReading(const std::string& path, bool deleteSharing) {
    return CreateFileA(path.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | (deleteSharing ? FILE_SHARE_WRITE | FILE_SHARE_DELETE : 0), nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The system does not replace a file that is open, whatever its sharing; the replace waits for a
// reader that lets go soon, as the server does once it has read the image.
class ReplaceWhileHeld : public ::testing::TestWithParam<bool> {};

TEST_P(ReplaceWhileHeld, WaitsOutAShortReader) {
    TempDir dir;
    const std::string path = dir / "sig.jpg";
    writeFile(path, "old image");
    const HANDLE reader = openForReading(path, GetParam());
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

TEST_P(ReplaceWhileHeld, GivesUpOnAReaderThatStays) {
    TempDir dir;
    const std::string path = dir / "sig.jpg";
    writeFile(path, "old image");
    const HANDLE reader = openForReading(path, GetParam());
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    std::string error;
    const bool replaced = platform::replaceFileAtomically(path, "new image", 9, &error);
    CloseHandle(reader);
    EXPECT_FALSE(replaced);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(readFile(path), "old image");
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

INSTANTIATE_TEST_SUITE_P(DeleteSharing, ReplaceWhileHeld, ::testing::Bool());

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

TEST(ReplaceFileAtomically, LeavesAReadOnlyImageAlone) {
    TempDir dir;
    const std::string path = dir / "sig.jpg";
    writeFile(path, "old");
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY);
    std::string error;
    EXPECT_FALSE(platform::replaceFileAtomically(path, "new", 3, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(readFile(path), "old");
}

TEST(ReplaceFileAtomically, FailsIntoAMissingFolder) {
    TempDir dir;
    std::string error;
    EXPECT_FALSE(platform::replaceFileAtomically(dir / "absent\\sig.jpg", "new", 3, &error));
    EXPECT_FALSE(error.empty());
}

TEST(ReplaceFileAtomically, FailsOverAFolder) {
    TempDir dir;
    fs::create_directory(dir / "sig.jpg");
    std::string error;
    EXPECT_FALSE(platform::replaceFileAtomically(dir / "sig.jpg", "new", 3, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(fs::is_directory(dir / "sig.jpg"));
    EXPECT_FALSE(fs::exists(dir / "sig.jpg.tmp"));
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
    EXPECT_EQ(before.size, 5u);
    // The same size, at once: the new file is still another version.
    ASSERT_TRUE(platform::replaceFileAtomically(path, "other", 5, &error)) << error;
    ASSERT_TRUE(platform::currentFileVersion(path, &after));
    EXPECT_TRUE(before != after);
}

TEST(FileVersion, ReadWholeFileTellsTheVersionItRead) {
    TempDir dir;
    const std::string path = dir / "sig.jpg";
    writeFile(path, "image");
    platform::FileVersion read, current;
    std::string data;
    ASSERT_TRUE(platform::readWholeFile(path, &data, &read));
    ASSERT_TRUE(platform::currentFileVersion(path, &current));
    EXPECT_TRUE(read == current);
}

TEST(FileVersion, NoneForAMissingFileOrAFolder) {
    TempDir dir;
    platform::FileVersion version;
    EXPECT_FALSE(platform::currentFileVersion(dir / "absent.jpg", &version));
    EXPECT_FALSE(platform::currentFileVersion(dir.dir(), &version));
}

TEST(ReadWholeFile, ReadsEveryByteUntranslated) {
    TempDir dir;
    const std::string bytes = std::string("line\r\nnext\n\x1A\0end", 15) + std::string(10000, 'j');
    writeFile(dir / "sig.jpg", bytes);
    std::string data = "stale";
    ASSERT_TRUE(platform::readWholeFile(dir / "sig.jpg", &data));
    EXPECT_EQ(data, bytes);
}

TEST(ReadWholeFile, ReadsAnEmptyFile) {
    TempDir dir;
    writeFile(dir / "sig.jpg", "");
    std::string data = "stale";
    ASSERT_TRUE(platform::readWholeFile(dir / "sig.jpg", &data));
    EXPECT_EQ(data, "");
}

TEST(ReadWholeFile, FailsForAMissingFileOrAFolder) {
    TempDir dir;
    std::string data;
    EXPECT_FALSE(platform::readWholeFile(dir / "absent.jpg", &data));
    EXPECT_FALSE(platform::readWholeFile(dir.dir(), &data));
    fs::create_directory(dir / "folder");
    EXPECT_FALSE(platform::readWholeFile(dir / "folder", &data));
}

}  // namespace

// ---- Sockets --------------------------------------------------------------------------------------

// The socket library, started for each test as the server starts it.
class Sockets : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(platform::startSockets()); }
    void TearDown() override { platform::stopSockets(); }

    // A listening socket of the seam, dual stack as the server's, on a port the system picks.
    platform::Socket listener(std::uint16_t* port) {
        const platform::Socket socket = platform::openTcpSocket(platform::Stack::dual);
        EXPECT_NE(socket, platform::invalidSocket);
        EXPECT_TRUE(platform::bindToAllAddresses(socket, platform::Stack::dual, 0));
        EXPECT_TRUE(platform::startListening(socket));
        *port = localPort(socket);
        return socket;
    }

    static std::uint16_t localPort(platform::Socket socket) {
        sockaddr_in6 address{};  // the port sits at the same place in the IPv4 form
        int length = sizeof address;
        getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin6_port);
    }

    // A plain blocking client connected to port on 127.0.0.1, or on ::1.
    static SOCKET connectTo(std::uint16_t port, bool ipv6 = false) {
        const SOCKET client = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in6 address6{};
        address6.sin6_family = AF_INET6;
        address6.sin6_port = htons(port);
        address6.sin6_addr.s6_addr[15] = 1;
        EXPECT_EQ(ipv6 ? connect(client, reinterpret_cast<sockaddr*>(&address6), sizeof address6)
                       : connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address),
                  0);
        return client;
    }

    // The connection the listener has pending, taken within the guard, and where it comes from.
    static platform::Socket accepted(platform::Socket listener, platform::PeerAddress* from = nullptr) {
        platform::Socket socket = platform::invalidSocket;
        platform::PeerAddress peer;
        for (int tries = 0; tries < 400; ++tries) {
            if (platform::acceptConnection(listener, &socket, from ? from : &peer) == platform::IoStatus::ok)
                return socket;
            Sleep(5);
        }
        ADD_FAILURE() << "no connection arrived";
        return platform::invalidSocket;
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
};

TEST_F(Sockets, APortHeldIsNotBoundAgainForEitherFamily) {
    std::uint16_t port = 0;
    const platform::Socket held = listener(&port);
    for (const platform::Stack stack : {platform::Stack::dual, platform::Stack::ipv4, platform::Stack::ipv6}) {
        const platform::Socket second = platform::openTcpSocket(stack);
        ASSERT_NE(second, platform::invalidSocket) << static_cast<int>(stack);
        EXPECT_FALSE(platform::bindToAllAddresses(second, stack, port)) << static_cast<int>(stack);
        platform::closeSocket(second);
    }
    platform::closeSocket(held);
}

TEST_F(Sockets, APortIsHeldFromTheBindOn) {
    const platform::Socket first = platform::openTcpSocket(platform::Stack::dual);
    ASSERT_TRUE(platform::bindToAllAddresses(first, platform::Stack::dual, 0));
    const platform::Socket second = platform::openTcpSocket(platform::Stack::dual);
    EXPECT_FALSE(platform::bindToAllAddresses(second, platform::Stack::dual, localPort(first)));
    platform::closeSocket(second);
    platform::closeSocket(first);
}

TEST_F(Sockets, ADualStackListenerTakesBothFamiliesAndTellsWhereEachComesFrom) {
    std::uint16_t port = 0;
    const platform::Socket socket = listener(&port);
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
        const SOCKET client = connectTo(port, ipv6);
        platform::PeerAddress from;
        const platform::Socket served = accepted(socket, &from);
        ASSERT_NE(served, platform::invalidSocket);
        platform::PeerAddress expected;
        if (ipv6) {
            expected.bytes[15] = 1;
        } else {
            expected.bytes[10] = expected.bytes[11] = 0xFF;
            expected.bytes[12] = 127;
            expected.bytes[15] = 1;
        }
        EXPECT_TRUE(from == expected);
        closesocket(client);
        platform::closeSocket(served);
    }
    platform::closeSocket(socket);
}

bool runsUnderWine() {
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

TEST_F(Sockets, ResetOnCloseAsksForAnAbortiveClose) {
    std::uint16_t port = 0;
    const platform::Socket socket = listener(&port);
    const SOCKET client = connectTo(port);
    const platform::Socket served = accepted(socket);
    platform::resetOnClose(served);
    linger option{};
    int length = sizeof option;
    ASSERT_EQ(getsockopt(static_cast<SOCKET>(served), SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&option), &length), 0);
    EXPECT_NE(option.l_onoff, 0);
    EXPECT_EQ(option.l_linger, 0);
    closesocket(client);
    platform::closeSocket(served);
    platform::closeSocket(socket);
}

TEST_F(Sockets, ResetOnCloseResetsAndAPlainCloseEndsInOrder) {
    std::uint16_t port = 0;
    const platform::Socket socket = listener(&port);
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "plain");
        const SOCKET client = connectTo(port);
        const platform::Socket served = accepted(socket);
        EXPECT_EQ(platform::sendSome(served, "abc", 3).bytes, 3u);
        if (reset) platform::resetOnClose(served);
        platform::closeSocket(served);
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
        closesocket(client);
    }
    platform::closeSocket(socket);
}

// Windows lets a socket asking for address reuse bind a port another socket holds, unless that
// one asked for exclusive use. (Wine follows Linux here and refuses either way, so the option
// itself is checked too.)
TEST_F(Sockets, TcpSocketsAskForExclusiveUse) {
    const platform::Socket socket = platform::openTcpSocket(platform::Stack::dual);
    BOOL exclusive = FALSE;
    int length = sizeof exclusive;
    ASSERT_EQ(getsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                         reinterpret_cast<char*>(&exclusive), &length), 0);
    EXPECT_TRUE(exclusive);
    platform::closeSocket(socket);
}

TEST_F(Sockets, AnotherProgramAskingForAddressReuseCannotTakeThePortOver) {
    std::uint16_t port = 0;
    const platform::Socket held = listener(&port);
    const SOCKET intruder = socket(AF_INET, SOCK_STREAM, 0);
    BOOL reuse = TRUE;
    setsockopt(intruder, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_NE(bind(intruder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    closesocket(intruder);
    platform::closeSocket(held);
}

TEST_F(Sockets, APortServedAndClosedBindsAgainAtOnce) {
    std::uint16_t port = 0;
    const platform::Socket first = listener(&port);
    // One whole exchange, our side closing first, as the server's does: its connection stays
    // in TIME_WAIT.
    const SOCKET client = connectTo(port);
    const platform::Socket served = accepted(first);
    const char answer[] = "image";
    EXPECT_EQ(platform::sendSome(served, answer, 5).status, platform::IoStatus::ok);
    platform::shutdownSending(served);
    char buffer[16];
    while (recv(client, buffer, sizeof buffer, 0) > 0) {
    }
    closesocket(client);
    receiveUntil(served, buffer, sizeof buffer, [](platform::IoResult r) { return r.status == platform::IoStatus::closed; });
    platform::closeSocket(served);
    platform::closeSocket(first);

    const platform::Socket again = platform::openTcpSocket(platform::Stack::dual);
    EXPECT_TRUE(platform::bindToAllAddresses(again, platform::Stack::dual, port));
    EXPECT_TRUE(platform::startListening(again));
    platform::closeSocket(again);
}

TEST_F(Sockets, AcceptWithNoneWaitingWouldBlock) {
    std::uint16_t port = 0;
    const platform::Socket socket = listener(&port);
    platform::Socket client = platform::invalidSocket;
    platform::PeerAddress from;
    EXPECT_EQ(platform::acceptConnection(socket, &client, &from), platform::IoStatus::wouldBlock);
    platform::closeSocket(socket);
}

TEST_F(Sockets, ReceiveTellsDataNothingYetAndTheEnd) {
    std::uint16_t port = 0;
    const platform::Socket socket = listener(&port);
    const SOCKET client = connectTo(port);
    const platform::Socket served = accepted(socket);
    char buffer[16];
    EXPECT_EQ(platform::receiveSome(served, buffer, sizeof buffer).status, platform::IoStatus::wouldBlock);
    send(client, "GET /", 5, 0);
    const platform::IoResult got =
        receiveUntil(served, buffer, sizeof buffer, [](platform::IoResult r) { return r.status == platform::IoStatus::ok; });
    EXPECT_EQ(std::string(buffer, got.bytes), "GET /");
    shutdown(client, SD_SEND);
    EXPECT_EQ(receiveUntil(served, buffer, sizeof buffer,
                           [](platform::IoResult r) { return r.status != platform::IoStatus::wouldBlock; })
                  .status,
              platform::IoStatus::closed);
    closesocket(client);
    platform::closeSocket(served);
    platform::closeSocket(socket);
}

TEST_F(Sockets, SendingToAPeerThatHasGoneFails) {
    std::uint16_t port = 0;
    const platform::Socket socket = listener(&port);
    const SOCKET client = connectTo(port);
    const platform::Socket served = accepted(socket);
    // The client goes away with a reset, as a browser closing a tab may.
    const linger abort{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
    closesocket(client);
    Sleep(20);
    const std::string bytes(64 * 1024, 'x');
    platform::IoStatus status = platform::IoStatus::ok;
    for (int tries = 0; tries < 400 && status != platform::IoStatus::failed; ++tries) {
        status = platform::sendSome(served, bytes.data(), bytes.size()).status;
        if (status == platform::IoStatus::wouldBlock) Sleep(5);
    }
    EXPECT_EQ(status, platform::IoStatus::failed);
    platform::closeSocket(served);
    platform::closeSocket(socket);
}

TEST_F(Sockets, SharedBytesAreSentFromAnyOffset) {
    std::uint16_t port = 0;
    const platform::Socket socket = listener(&port);
    const SOCKET client = connectTo(port);
    const platform::Socket served = accepted(socket);
    const std::string image = "HEADER" + std::string(1000, 'j');
    platform::SharedBytes* shared = platform::shareBytes(image.data(), image.size());
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(platform::sendSharedSome(served, shared, 6, 1000).bytes, 1000u);
    platform::releaseSharedBytes(shared);
    platform::shutdownSending(served);
    std::string received;
    char buffer[256];
    for (int got; (got = recv(client, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, static_cast<std::size_t>(got));
    EXPECT_EQ(received, std::string(1000, 'j'));
    closesocket(client);
    platform::closeSocket(served);
    platform::closeSocket(socket);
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
        platform::closeSocketWatch(watch);
        Sockets::TearDown();
    }

    platform::WaitResult wait(int timeoutMs) {
        count = 99;
        return platform::waitForSockets(watch, timeoutMs, ready, std::size(ready), &count);
    }

    platform::SocketWatch* watch = nullptr;
    platform::ReadySocket ready[8];
    std::size_t count = 0;
};

TEST_F(Watch, WithNothingReadyTimesOut) {
    std::uint16_t port = 0;
    const platform::Socket socket = listener(&port);
    ASSERT_TRUE(platform::watchSocket(watch, socket, platform::readable));
    EXPECT_EQ(wait(50), platform::WaitResult::timedOut);
    EXPECT_EQ(count, 0u);
    platform::closeWatchedSocket(watch, socket);
}

TEST_F(Watch, APendingConnectionMakesTheListenerReadable) {
    std::uint16_t port = 0;
    const platform::Socket socket = listener(&port);
    ASSERT_TRUE(platform::watchSocket(watch, socket, platform::readable));
    const SOCKET client = connectTo(port);
    ASSERT_EQ(wait(5000), platform::WaitResult::ready);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(ready[0].socket, socket);
    EXPECT_EQ(ready[0].events, unsigned{platform::readable});
    // Level-triggered: still ready until it is served.
    EXPECT_EQ(wait(0), platform::WaitResult::ready);
    closesocket(client);
    platform::closeWatchedSocket(watch, socket);
}

TEST_F(Watch, TellsReadableAndWritableApart) {
    std::uint16_t port = 0;
    const platform::Socket socket = listener(&port);
    const SOCKET client = connectTo(port);
    const platform::Socket served = accepted(socket);
    ASSERT_TRUE(platform::watchSocket(watch, served, platform::readable));
    EXPECT_EQ(wait(50), platform::WaitResult::timedOut);
    ASSERT_TRUE(platform::watchSocket(watch, served, platform::readable | platform::writable));
    ASSERT_EQ(wait(5000), platform::WaitResult::ready);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(ready[0].events, unsigned{platform::writable});
    send(client, "GET", 3, 0);
    ASSERT_TRUE(platform::watchSocket(watch, served, platform::readable));
    ASSERT_EQ(wait(5000), platform::WaitResult::ready);
    EXPECT_EQ(ready[0].events, unsigned{platform::readable});
    // Registered for nothing: never ready, though data waits.
    ASSERT_TRUE(platform::watchSocket(watch, served, 0));
    EXPECT_EQ(wait(50), platform::WaitResult::timedOut);
    closesocket(client);
    platform::closeWatchedSocket(watch, served);
    platform::closeSocket(socket);
}

TEST_F(Watch, ASocketTakenOutIsNoLongerWaitedFor) {
    std::uint16_t port = 0;
    const platform::Socket socket = listener(&port);
    const SOCKET client = connectTo(port);
    ASSERT_TRUE(platform::watchSocket(watch, socket, platform::readable));
    platform::unwatchSocket(watch, socket);
    EXPECT_EQ(wait(50), platform::WaitResult::timedOut);
    closesocket(client);
    platform::closeSocket(socket);
}

TEST_F(Watch, MoreReadyThanRoomTakesTurns) {
    std::uint16_t port = 0;
    const platform::Socket socket = listener(&port);
    SOCKET clients[3];
    platform::Socket served[3];
    for (int i = 0; i < 3; ++i) {
        clients[i] = connectTo(port);
        served[i] = accepted(socket);
        ASSERT_TRUE(platform::watchSocket(watch, served[i], platform::writable));
    }
    std::set<platform::Socket> seen;
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(platform::waitForSockets(watch, 5000, ready, 1, &count), platform::WaitResult::ready);
        ASSERT_EQ(count, 1u);
        seen.insert(ready[0].socket);
    }
    EXPECT_EQ(seen.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        closesocket(clients[i]);
        platform::closeWatchedSocket(watch, served[i]);
    }
    platform::closeSocket(socket);
}

TEST_F(Watch, AWakeFromAnotherThreadEndsAWaitWithoutLimit) {
    std::uint16_t port = 0;
    const platform::Socket socket = listener(&port);
    ASSERT_TRUE(platform::watchSocket(watch, socket, platform::readable));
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
    platform::closeWatchedSocket(watch, socket);
}

TEST_F(Watch, WakesBeforeAWaitMergeIntoOne) {
    platform::wake(watch);
    platform::wake(watch);
    EXPECT_EQ(wait(5000), platform::WaitResult::woken);
    EXPECT_EQ(wait(50), platform::WaitResult::timedOut);
}

TEST_F(Watch, AWakeWinsOverReadySockets) {
    std::uint16_t port = 0;
    const platform::Socket socket = listener(&port);
    ASSERT_TRUE(platform::watchSocket(watch, socket, platform::readable));
    const SOCKET client = connectTo(port);
    Sleep(50);
    platform::wake(watch);
    EXPECT_EQ(wait(5000), platform::WaitResult::woken);
    EXPECT_EQ(count, 1u);
    closesocket(client);
    platform::closeWatchedSocket(watch, socket);
}
