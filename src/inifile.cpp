#include "inifile.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "asciitext.h"
#include "platform/platform.h"

namespace {

const char* skipBlanks(const char* text) {
    while (ascii::isBlank(*text)) ++text;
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
        while (first < last && ascii::isBlank(list[first])) ++first;
        while (last > first && ascii::isBlank(list[last - 1])) --last;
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

std::string IniFile::optionalPath(const std::string& name) const {
    return name.empty() ? name : pathOf(name);
}

void IniFile::read() {
    platform::FileVersion version;
    found = platform::currentFileVersion(iniPath, &version);
    // Each setting beside what is made of its text; the file is looked at once for all of them.
    struct Setting {
        const char* section;
        const char* key;
        const char* fallback;
        std::function<void(const char* text)> store;
    };
    Setting settings[] = {
        {"settings", "active", "1", [&](const char* text) { active = toInt(text) != 0; }},
        {"settings", "update_interval", "1500", [&](const char* text) { updateInterval = toInt(text); }},
        {"settings", "port", "5620", [&](const char* text) { port = toInt(text); }},
        {"settings", "alias", "sig.gif", [&](const char* text) { alias = text; }},
        {"settings", "append", "nothing", [&](const char* text) { append = unlessNothing(text); }},
        {"settings", "prepend", "nothing", [&](const char* text) { prepend = unlessNothing(text); }},
        {"files", "font", "", [&](const char* text) { font = optionalPath(text); }},
        {"files", "fallback", "", [&](const char* text) {
             fallback.clear();
             for (const std::string& name : splitList(text)) fallback.push_back(pathOf(name));
         }},
        {"files", "template", "src.png", [&](const char* text) { templateFile = pathOf(text); }},
        {"files", "sig", "", [&](const char* text) { sigName = text, sigFile = pathOf(sigName); }},
        {"text", "x", "0", [&](const char* text) { x = toInt(text); }},
        {"text", "y", "0", [&](const char* text) { y = toInt(text); }},
        {"text", "size", "0", [&](const char* text) { size = toFloat(text); }},
        {"text", "width", "0", [&](const char* text) { width = toInt(text); }},
        {"text", "min_size", "0", [&](const char* text) { minSize = toFloat(text); }},
        {"color", "R", "0", [&](const char* text) { red = toColour(text); }},
        {"color", "G", "0", [&](const char* text) { green = toColour(text); }},
        {"color", "B", "0", [&](const char* text) { blue = toColour(text); }},
        {"background", "R", "255", [&](const char* text) { backgroundRed = toColour(text); }},
        {"background", "G", "255", [&](const char* text) { backgroundGreen = toColour(text); }},
        {"background", "B", "255", [&](const char* text) { backgroundBlue = toColour(text); }},
        {"publish", "url", "", [&](const char* text) { publish.url = text; }},
        {"publish", "user", "", [&](const char* text) { publish.user = text; }},
        {"publish", "password", "", [&](const char* text) { publish.password = text; }},
        {"publish", "key", "", [&](const char* text) { publish.key = optionalPath(text); }},
        {"publish", "aws_sigv4", "", [&](const char* text) { publish.awsSigv4 = text; }},
        {"publish", "ca", "", [&](const char* text) { publish.ca = optionalPath(text); }},
        {"publish", "cache_control", "no-cache", [&](const char* text) { publish.cacheControl = text; }},
        {"publish", "offline", "Offline", [&](const char* text) { publish.offline = text; }},
    };
    std::vector<platform::ProfileQuery> queries;
    for (const Setting& setting : settings) queries.push_back({setting.section, setting.key, setting.fallback, {}});
    platform::readProfileStrings(iniPath.c_str(), queries.data(), queries.size());
    for (std::size_t i = 0; i < queries.size(); ++i) settings[i].store(queries[i].value.c_str());
}
