// The Windows platform layer held to the seam's contract, with the system's real calls (run
// under Wine by scripts/test-windows.sh).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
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
