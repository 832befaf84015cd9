#include "inifile.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "support.h"

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

TEST(IniFile, MissingFileGivesEveryDefault) {
    TempDir folder;
    IniFile ini(folder.dir());
    ini.read();

    EXPECT_EQ(ini.iniPath, folder.dir() + "tolvane.ini");
    EXPECT_TRUE(ini.active);
    EXPECT_EQ(ini.updateInterval, 1500);
    EXPECT_EQ(ini.port, 5620);
    EXPECT_EQ(ini.alias, "sig.gif");
    EXPECT_EQ(ini.append, "");
    EXPECT_EQ(ini.prepend, "");
    EXPECT_FALSE(ini.found);
    EXPECT_EQ(ini.font, "");  // no font: no text
    EXPECT_TRUE(ini.fallback.empty());
    EXPECT_EQ(ini.templateFile, folder.dir() + "src.png");
    EXPECT_EQ(ini.sigFile, folder.dir());
    EXPECT_EQ(ini.x, 0);
    EXPECT_EQ(ini.y, 0);
    EXPECT_EQ(ini.size, 0.0f);
    EXPECT_EQ(ini.red, 0);
    EXPECT_EQ(ini.green, 0);
    EXPECT_EQ(ini.blue, 0);
    EXPECT_EQ(ini.width, 0);
    EXPECT_EQ(ini.minSize, 0.0f);
    EXPECT_EQ(ini.backgroundRed, 255);
    EXPECT_EQ(ini.backgroundGreen, 255);
    EXPECT_EQ(ini.backgroundBlue, 255);
}

TEST(IniFile, ReadsEveryKeyAndNeverWritesTheFile) {
    TempDir folder;
    const std::string text =
        "[settings]\nactive=1\nupdate_interval=3000\nport=8080\nalias=me.jpg\nappend= !\n"
        "prepend=Now \n[files]\nfont=DejaVuSans.ttf\nfallback=a.ttf; /fonts/b.ttf ;;c.otf\n"
        "template=banner.png\nsig=sig.jpg\n"
        "[text]\nx=12\ny=40\nsize=14.5\nwidth=300\nmin_size=9.5\n[color]\nR=255\nG=128\nB=7\n"
        "[background]\nR=1\nG=2\nB=3\n";
    writeFile(folder / "tolvane.ini", text);

    IniFile ini(folder.dir());
    ini.read();

    EXPECT_EQ(ini.updateInterval, 3000);
    EXPECT_EQ(ini.port, 8080);
    EXPECT_EQ(ini.alias, "me.jpg");
    EXPECT_EQ(ini.append, "!");
    EXPECT_EQ(ini.prepend, "Now");
    EXPECT_EQ(ini.font, folder / "DejaVuSans.ttf");
    EXPECT_EQ(ini.templateFile, folder / "banner.png");
    EXPECT_EQ(ini.sigFile, folder / "sig.jpg");
    EXPECT_EQ(ini.x, 12);
    EXPECT_EQ(ini.y, 40);
    EXPECT_FLOAT_EQ(ini.size, 14.5f);
    EXPECT_EQ(ini.red, 255);
    EXPECT_EQ(ini.green, 128);
    EXPECT_EQ(ini.blue, 7);
    EXPECT_EQ(ini.fallback, (std::vector<std::string>{folder / "a.ttf", "/fonts/b.ttf", folder / "c.otf"}));
    EXPECT_EQ(ini.width, 300);
    EXPECT_FLOAT_EQ(ini.minSize, 9.5f);
    EXPECT_EQ(ini.backgroundRed, 1);
    EXPECT_EQ(ini.backgroundGreen, 2);
    EXPECT_EQ(ini.backgroundBlue, 3);
    EXPECT_TRUE(ini.found);
    EXPECT_EQ(readFile(folder / "tolvane.ini"), text);
}

// One setting read from a file: the file's text, the field shown as text, what it must be.
struct Case {
    const char* what;
    std::string file;
    std::function<std::string(const IniFile&)> field;
    std::string expected;
};

std::string dirMark(const IniFile& ini, const std::string& path) {
    return path.compare(0, ini.dir.size(), ini.dir) == 0 ? "DIR" + path.substr(ini.dir.size()) : path;
}

#define INT_FIELD(name) [](const IniFile& i) { return std::to_string(i.name); }
#define TEXT_FIELD(name) [](const IniFile& i) { return i.name; }
#define PATH_FIELD(name) [](const IniFile& i) { return dirMark(i, i.name); }
const auto activeField = [](const IniFile& i) { return std::string(i.active ? "true" : "false"); };
const auto sizeField = [](const IniFile& i) { return std::to_string(i.size); };

const std::string longValue(300, 'v');

const Case cases[] = {
    // active: any non-zero number is true; absent is true; empty or a word is false
    {"active absent", "[settings]\nport=1\n", activeField, "true"},
    {"active 0", "[settings]\nactive=0\n", activeField, "false"},
    {"active empty", "[settings]\nactive=\n", activeField, "false"},
    {"active word", "[settings]\nactive=yes\n", activeField, "false"},
    {"active 2", "[settings]\nactive=2\n", activeField, "true"},
    {"active -1", "[settings]\nactive=-1\n", activeField, "true"},
    // a key present with an empty value is empty, not the default
    {"port empty", "[settings]\nport=\n", INT_FIELD(port), "0"},
    {"template empty", "[files]\ntemplate=\n", PATH_FIELD(templateFile), "DIR"},
    {"files section only", "[files]\nsig=a.jpg\n", INT_FIELD(port), "5620"},
    // the sentinel "nothing" is exact
    {"append nothing", "[settings]\nappend=nothing\n", TEXT_FIELD(append), ""},
    {"append Nothing", "[settings]\nappend=Nothing\n", TEXT_FIELD(append), "Nothing"},
    {"prepend nothing!", "[settings]\nprepend=nothing!\n", TEXT_FIELD(prepend), "nothing!"},
    // numbers are read from the start of the text
    {"x with a unit", "[text]\nx=12px\n", INT_FIELD(x), "12"},
    {"y signed", "[text]\ny= -7\n", INT_FIELD(y), "-7"},
    {"x word", "[text]\nx=left\n", INT_FIELD(x), "0"},
    // colours are clamped to 0 to 255
    {"R 300", "[color]\nR=300\n", INT_FIELD(red), "255"},
    {"G -5", "[color]\nG=-5\n", INT_FIELD(green), "0"},
    {"R beyond 32 bits", "[color]\nR=99999999999\n", INT_FIELD(red), "255"},
    {"background B 256", "[background]\nB=256\n", INT_FIELD(backgroundBlue), "255"},
    {"size comma", "[text]\nsize=12,5\n", sizeField, "12.000000"},
    {"size exponent", "[text]\nsize=1.5e1pt\n", sizeField, "15.000000"},
    {"size fraction only", "[text]\nsize=+.25\n", sizeField, "0.250000"},
    {"size word", "[text]\nsize=big\n", sizeField, "0.000000"},
    {"size hex is no number", "[text]\nsize=0x10\n", sizeField, "0.000000"},
    // relative names are in the folder; absolute paths are used as they are
    {"template absolute", "[files]\ntemplate=/srv/t.png\n", PATH_FIELD(templateFile), "/srv/t.png"},
    {"font absolute", "[files]\nfont=/usr/share/fonts/x.ttf\n", PATH_FIELD(font), "/usr/share/fonts/x.ttf"},
    {"sig relative", "[files]\nsig=out/s.jpg\n", PATH_FIELD(sigFile), "DIR" "out/s.jpg"},
    {"font 300 characters", "[files]\nfont=" + longValue + "\n", PATH_FIELD(font), "DIR" + longValue},
    {"fallback one", "[files]\nfallback= f.ttf \n", [](const IniFile& i) { return dirMark(i, i.fallback.at(0)); }, "DIRf.ttf"},
    {"fallback empty", "[files]\nfallback=;\n", INT_FIELD(fallback.size()), "0"},
    // the file is read as the Windows profile lookup reads it
    {"names ignore case", "[SETTINGS]\nPort=81\n", INT_FIELD(port), "81"},
    {"lower-case colour key", "[color]\nr=9\n", INT_FIELD(red), "9"},
    {"blanks trimmed", "  [ settings ]  \n\t port \t=\t 82 \t\n", INT_FIELD(port), "82"},
    {"double quotes dropped", "[settings]\nalias=\" a b \"\n", TEXT_FIELD(alias), " a b "},
    {"single quotes dropped", "[settings]\nalias='x'\n", TEXT_FIELD(alias), "x"},
    {"unmatched quotes kept", "[settings]\nalias=\"x'\n", TEXT_FIELD(alias), "\"x'"},
    {"comment line", "[settings]\n;port=83\n", INT_FIELD(port), "5620"},
    {"first key wins", "[settings]\nport=84\nport=85\n", INT_FIELD(port), "84"},
    {"first section only", "[settings]\nport=86\n[settings]\nalias=late\n", TEXT_FIELD(alias), "sig.gif"},
    {"other sections skipped", "[other]\nport=1\n[settings]\nport=87\n", INT_FIELD(port), "87"},
    {"CRLF", "[settings]\r\nalias=crlf\r\nport=88\r\n", TEXT_FIELD(alias), "crlf"},
    {"UTF-8 byte-order mark", "\xEF\xBB\xBF[settings]\nport=89\n", INT_FIELD(port), "89"},
    {"value holds =", "[settings]\nappend=a=b\n", TEXT_FIELD(append), "a=b"},
    {"key before any section", "port=90\n[settings]\n", INT_FIELD(port), "5620"},
    {"line without = is no key", "[settings]\nport\n", INT_FIELD(port), "5620"},
    {"CR line ends", "[settings]\rport=91\r", INT_FIELD(port), "91"},
    {"unclosed section line ignored", "[settings]\n[files\nport=92\n", INT_FIELD(port), "92"},
    {"text after the bracket", "[settings] ; note\nport=93\n", INT_FIELD(port), "93"},
};

TEST(IniFile, ReadsEachSettingAsDocumented) {
    for (const Case& c : cases) {
        TempDir folder;
        writeFile(folder / "tolvane.ini", c.file);
        IniFile ini(folder.dir());
        ini.read();
        EXPECT_EQ(c.field(ini), c.expected) << c.what;
    }
}

}  // namespace

namespace {

TEST(IniFile, PublishSectionWithRelativeAndWholePaths) {
    TempDir folder;
    IniFile none(folder.dir());
    none.read();
    EXPECT_EQ(none.publish.url, "");
    EXPECT_EQ(none.publish.cacheControl, "no-cache");
    EXPECT_EQ(none.publish.offline, "Offline");
    EXPECT_EQ(none.publish.key, "");
    EXPECT_EQ(none.publish.ca, "");

    const std::string password = "a secret; with blanks";
    writeFile(folder / "tolvane.ini",
              "[publish]\nurl=sftp://host/~/sig.jpg\nuser=me\npassword=" + password +
                  "\nkey=keys/id_ed25519\naws_sigv4=aws:amz:eu-west-1:s3\nca=/etc/ssl/host.pem\n"
                  "cache_control=max-age=60\noffline=\n");
    IniFile ini(folder.dir());
    ini.read();
    EXPECT_EQ(ini.publish.url, "sftp://host/~/sig.jpg");
    EXPECT_EQ(ini.publish.user, "me");
    EXPECT_EQ(ini.publish.password, password);
    EXPECT_EQ(ini.publish.key, folder / "keys/id_ed25519");
    EXPECT_EQ(ini.publish.awsSigv4, "aws:amz:eu-west-1:s3");
    EXPECT_EQ(ini.publish.ca, "/etc/ssl/host.pem");
    EXPECT_EQ(ini.publish.cacheControl, "max-age=60");
    EXPECT_EQ(ini.publish.offline, "");  // empty: nothing at shut-down
}

}  // namespace
