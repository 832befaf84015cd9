#include "inifile.h"

#include <algorithm>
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

// The names between semicolons, without the blanks around them.
std::vector<std::string> splitList(const std::string& list) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        std::size_t first = start, last = end;
        while (first < last && isBlank(list[first])) ++first;
        while (last > first && isBlank(list[last - 1])) --last;
        if (last > first) names.push_back(list.substr(first, last - first));
        start = end + 1;
    }
    return names;
}

int toColour(const char* text) {
    return std::clamp(toInt(text), 0, 255);
}

std::string unlessNothing(std::string text) {
    if (text == "nothing") text.clear();
    return text;
}

}  // namespace

IniFile::IniFile(std::string dir) : dir(std::move(dir)) {
    iniPath = this->dir + "tolvane.ini";
}

std::string IniFile::pathOf(const std::string& name) const {
    return platform::isAbsolutePath(name) ? name : dir + name;
}

void IniFile::read() {
    platform::FileVersion version;
    found = platform::currentFileVersion(iniPath, &version);
    // Room for a list of a few full paths.
    char buffer[2048];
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
    const std::string fontName = lookup("files", "font", "");
    font = fontName.empty() ? std::string() : pathOf(fontName);
    fallback.clear();
    for (const std::string& name : splitList(lookup("files", "fallback", ""))) fallback.push_back(pathOf(name));
    templateFile = pathOf(lookup("files", "template", "src.png"));
    sigName = lookup("files", "sig", "");
    sigFile = pathOf(sigName);
    x = toInt(lookup("text", "x", "0"));
    y = toInt(lookup("text", "y", "0"));
    size = toFloat(lookup("text", "size", "0"));
    width = toInt(lookup("text", "width", "0"));
    minSize = toFloat(lookup("text", "min_size", "0"));
    red = toColour(lookup("color", "R", "0"));
    green = toColour(lookup("color", "G", "0"));
    blue = toColour(lookup("color", "B", "0"));
    backgroundRed = toColour(lookup("background", "R", "255"));
    backgroundGreen = toColour(lookup("background", "G", "255"));
    backgroundBlue = toColour(lookup("background", "B", "255"));
}
