#include "dllmain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop.h"
#include "inifile.h"
#include "makesig.h"
#include "support.h"
#include "winamp.h"

using namespace testing_support;

namespace {

// The player's side of the three queries, scripted tick by tick.
struct PlayerAnswers {
    std::intptr_t position;
    const char* title;  // may be null, as the player may answer
    std::intptr_t state;
};

struct Query {
    std::uintptr_t wParam;
    std::intptr_t code;
    bool operator==(const Query& other) const { return wParam == other.wParam && code == other.code; }
};

PlayerAnswers answers;
std::vector<Query> queries;

std::intptr_t playerWindow(desktop::Window, unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    if (message != WM_WA_IPC) return 0;
    queries.push_back({wParam, lParam});
    switch (lParam) {
        case IPC_GETLISTPOS: return answers.position;
        case IPC_GETPLAYLISTTITLE: return reinterpret_cast<std::intptr_t>(answers.title);
        case IPC_ISPLAYING: return answers.state;
        default: return 0;
    }
}

ino_t fileId(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class PollerTest : public ::testing::Test {
protected:
    void SetUp() override {
        writeTemplate(folder / "src.png", 200, 40, 255, 255, 255);
        writeFile(folder / "tolvane.ini",
                  "[settings]\nprepend=<\nappend=>\n[files]\nsig=sig.jpg\nfont=" TEST_FONT "\n"
                  "[text]\nx=4\ny=28\nsize=12\n[color]\nR=10\nG=20\nB=200\n");
        ini = new IniFile(folder.dir());
        ini->read();
        ini->font = TEST_FONT;
        sig = new MakeSig(ini->templateFile, ini->sigFile, ini->font);
        winamp = desktop::createWindow(playerWindow);
        sigText.clear();
        redrawPending = false;
    }
    void TearDown() override {
        desktop::destroyWindow(winamp);
        winamp = nullptr;
        delete sig;
        sig = nullptr;
        delete ini;
        ini = nullptr;
    }

    // The image the poller must produce for a status text.
    std::string expectedImage(const std::string& status) {
        MakeSig reference(ini->templateFile, folder / "reference.jpg", ini->font);
        reference.make("<" + status + ">", 4, 28, 12, 10, 20, 200);
        return readFile(folder / "reference.jpg");
    }

    TempDir folder;
};

TEST_F(PollerTest, RendersOnlyWhenTheStatusTextChanges) {
    const std::string sameTitleElsewhere = "Song B";
    const struct Tick {
        PlayerAnswers player;
        const char* status;
        bool renders;
    } ticks[] = {
        {{0, "Song A", 0}, "Stopped", true},           // first tick always renders
        {{0, "Song A", 0}, "Stopped", false},
        {{0, "Song A", 1}, "Playing: Song A", true},
        {{0, "Song A", 3}, "Paused: Song A", true},
        {{-1, "ignored", 1}, "Playing: ", true},       // no current entry: no title query
        {{2, nullptr, 1}, "Playing: ", false},         // a null title is an empty one
        {{2, "Song B", 1}, "Playing: Song B", true},
        {{2, sameTitleElsewhere.c_str(), 1}, "Playing: Song B", false},  // compared by content
        {{2, "Song B", 2}, "Unknown!", true},
        {{2, "Song B", -1}, "Unknown!", false},
        {{2, "Song B", 4}, "Unknown!", false},
        {{7, "Song C", 0}, "Stopped", true},
    };

    for (const Tick& tick : ticks) {
        SCOPED_TRACE(tick.status);
        answers = tick.player;
        queries.clear();
        const ino_t before = fileId(ini->sigFile);

        updateSig(nullptr, desktop::WM_TIMER, 1, 0);

        std::vector<Query> expected{{0, IPC_GETLISTPOS}};
        if (tick.player.position >= 0)
            expected.push_back({static_cast<std::uintptr_t>(tick.player.position), IPC_GETPLAYLISTTITLE});
        expected.push_back({0, IPC_ISPLAYING});
        EXPECT_EQ(queries, expected);
        EXPECT_EQ(sigText, tick.status);
        EXPECT_EQ(fileId(ini->sigFile) != before, tick.renders);
        if (tick.renders) {
            EXPECT_EQ(readFile(ini->sigFile), expectedImage(tick.status));
        }
    }
}

TEST_F(PollerTest, AFailedRedrawIsRetriedEveryTickUntilItWorks) {
    desktop::watchMessageBoxes([](const std::string& title, const std::string& text) {
        ADD_FAILURE() << "a box: " << title << ": " << text;
    });
    answers = {0, "Song A", 1};
    updateSig(nullptr, desktop::WM_TIMER, 1, 0);
    const std::string image = readFile(ini->sigFile);
    EXPECT_FALSE(redrawPending);

    // The template goes away: every tick fails quietly, and the old image stays.
    std::remove(ini->templateFile.c_str());
    answers = {0, "Song B", 1};
    for (int tick = 0; tick < 20; ++tick) updateSig(nullptr, desktop::WM_TIMER, 1, 0);  // must not throw
    EXPECT_EQ(sigText, "Playing: Song B");  // what the player said, failed or not
    EXPECT_TRUE(redrawPending);
    EXPECT_EQ(readFile(ini->sigFile), image);

    // Once it is back, the next tick draws the same status, and then no more.
    writeTemplate(ini->templateFile, 200, 40, 255, 255, 255);
    updateSig(nullptr, desktop::WM_TIMER, 1, 0);
    EXPECT_FALSE(redrawPending);
    EXPECT_EQ(readFile(ini->sigFile), expectedImage("Playing: Song B"));
    const ino_t after = fileId(ini->sigFile);
    updateSig(nullptr, desktop::WM_TIMER, 1, 0);
    EXPECT_EQ(fileId(ini->sigFile), after);
    desktop::watchMessageBoxes(nullptr);
}

// ---- The record, the resource folder and the callbacks outside a player --------------------

TEST(PluginRecordTest, IsTheSameRecordEveryTimeWithTheHostFieldsEmpty) {
    winampGeneralPurposePlugin* record = winampGetGeneralPurposePlugin();
    EXPECT_EQ(record, &plugin);
    EXPECT_EQ(winampGetGeneralPurposePlugin(), record);
    EXPECT_EQ(record->version, 0x10);
    EXPECT_STREQ(record->description, "Winamp Tolvane");
    EXPECT_EQ(record->init, &init);
    EXPECT_EQ(record->config, &config);
    EXPECT_EQ(record->quit, &quit);
    EXPECT_EQ(record->hwndParent, nullptr);
    EXPECT_EQ(record->hDllInstance, nullptr);
}

TEST(ResourceFolderTest, IsThePlayersFolderWithPluginsWhenThereIsRoom) {
    const std::size_t room = platform::maxPath - 10;  // a folder this long gets no Plugins/
    const std::string longest = "/" + std::string(room - 3, 'a') + "/";
    const std::string tooLong = "/" + std::string(room - 2, 'a') + "/";
    const struct {
        std::string executable;
        std::string folder;
    } cases[] = {
        {"/opt/player/winamp", "/opt/player/Plugins/"},
        {"/winamp", "/Plugins/"},
        {"/opt/player/", "/opt/player/Plugins/"},
        {"winamp", "wPlugins/"},  // no separator: the first character always stays
        {longest + "winamp", longest + "Plugins/"},
        {tooLong + "winamp", tooLong},
    };
    ASSERT_EQ(longest.size(), room - 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable.substr(0, 40));
        std::vector<char> buffer(platform::maxPath, 'x');
        std::copy(c.executable.begin(), c.executable.end(), buffer.begin());
        buffer[c.executable.size()] = '\0';
        EXPECT_EQ(pluginsFolderOf(buffer.data(), c.executable.size()), buffer.data());
        EXPECT_EQ(std::string(buffer.data()), c.folder);
    }
}

TEST(ResourceFolderTest, FollowsTheRunningExecutableNotThisModule) {
    std::vector<char> buffer(platform::maxPath, '\0');
    EXPECT_EQ(getPath(buffer.data()), buffer.data());
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(std::string(buffer.data()), executable.parent_path().string() + "/Plugins/");
}

class CallbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        desktop::watchMessageBoxes([this](const std::string& title, const std::string& text) {
            boxes.push_back(title + "|" + text);
        });
    }
    void TearDown() override {
        desktop::watchMessageBoxes(nullptr);
        quit();
    }
    std::vector<std::string> boxes;
    TempDir folder;
};

TEST_F(CallbackTest, AboutBoxEndsInTheConfiguredPort) {
    ini = new IniFile(folder.dir());  // no settings file: the default port
    ini->read();
    config();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].rfind("Tolvane|Tolvane", 0), 0u) << boxes[0];
    EXPECT_EQ(boxes[0].substr(boxes[0].size() - 17), "\nUsing port: 5620");
}

TEST_F(CallbackTest, AboutBoxWithoutSettingsSaysThereIsNoPort) {
    config();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("\nUsing port: none"), std::string::npos) << boxes[0];
}

TEST_F(CallbackTest, QuitReleasesWhateverExistsAndMayBeRepeated) {
    quit();  // nothing made yet
    ini = new IniFile(folder.dir());
    sig = new MakeSig(folder / "src.png", folder / "sig.jpg", TEST_FONT);
    timerId = platform::startTimer(1000, updateSig);
    quit();
    EXPECT_EQ(desktop::msUntilNextTimer(), -1);  // the timer is gone
    EXPECT_EQ(ini, nullptr);
    EXPECT_EQ(sig, nullptr);
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(timerId, 0u);
    quit();
    EXPECT_TRUE(boxes.empty());
}

}  // namespace
