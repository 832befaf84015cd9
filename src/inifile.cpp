#include "inifile.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <utility>

#include "platform/platform.h"

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char* skipBlanks(const char* text) {
    while (isBlank(*text)) ++text;
    return text;
}

// atoi: blanks, an optional sign, then digits up to the first non-digit; no digits gives 0.
// Unlike atoi it is defined beyond the 32-bit range: the number saturates there.
int toInt(const char* text) {
    text = skipBlanks(text);
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    std::int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > std::int64_t{INT_MAX} + 1) break;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// atof for the plain decimal form (sign, digits with an optional full stop, optional exponent),
// whatever locale the player has set: the decimal point is always the full stop.
float toFloat(const char* text) {
    text = skipBlanks(text);
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    if (!(*text == '.' || (*text >= '0' && *text <= '9'))) return 0;  // no inf, nan or hex
    double value = 0;
    const char* end = text;
    while (*end) ++end;
    if (std::from_chars(text, end, value, std::chars_format::general).ec != std::errc{}) return 0;
    return static_cast<float>(negative ? -value : value);
}

// A file setting as given when it names a whole path, else joined to the resource folder.
std::string inFolder(const std::string& dir, const std::string& name) {
    if (name.empty()) return name;
    const bool absolute = name[0] == '/' || name[0] == '\\' || (name.size() > 1 && name[1] == ':');
    return absolute ? name : dir + name;
}

std::string unlessNothing(std::string text) {
    if (text == "nothing") text.clear();
    return text;
}

}  // namespace

IniFile::IniFile(std::string dir) : dir(std::move(dir)) {
    iniPath = this->dir + "tolvane.ini";
}

void IniFile::read() {
    char buffer[256];
    auto lookup = [&](const char* section, const char* key, const char* fallback) -> const char* {
        platform::readProfileString(section, key, fallback, buffer, sizeof buffer, iniPath.c_str());
        return buffer;
    };

    active = toInt(lookup("settings", "active", "1")) != 0;
    updateInterval = toInt(lookup("settings", "update_interval", "1500"));
    port = toInt(lookup("settings", "port", "5620"));
    alias = lookup("settings", "alias", "sig.gif");
    append = unlessNothing(lookup("settings", "append", "nothing"));
    prepend = unlessNothing(lookup("settings", "prepend", "nothing"));
    font = dir + lookup("files", "font", "");
    templateFile = dir + lookup("files", "template", "src.png");
    sigFile = dir + lookup("files", "sig", "");
    x = toInt(lookup("text", "x", "0"));
    y = toInt(lookup("text", "y", "0"));
    size = toFloat(lookup("text", "size", "0"));
    red = toInt(lookup("color", "R", "0"));
    green = toInt(lookup("color", "G", "0"));
    blue = toInt(lookup("color", "B", "0"));

    // Urls, secrets and paths run longer than the other settings.
    char longBuffer[2048];
    auto longLookup = [&](const char* key, const char* fallback) -> std::string {
        platform::readProfileString("publish", key, fallback, longBuffer, sizeof longBuffer, iniPath.c_str());
        return longBuffer;
    };
    publish.url = longLookup("url", "");
    publish.user = longLookup("user", "");
    publish.password = longLookup("password", "");
    publish.key = inFolder(dir, longLookup("key", ""));
    publish.awsSigv4 = longLookup("aws_sigv4", "");
    publish.ca = inFolder(dir, longLookup("ca", ""));
    publish.cacheControl = longLookup("cache_control", "no-cache");
    publish.offline = longLookup("offline", "Offline");
}
