// Small text helpers shared by the settings reader, the server and the platform layer. ASCII
// only and independent of the locale the player has set: settings names, numbers and HTTP
// header names are ASCII, and every other byte passes unchanged.
#pragma once

#include <algorithm>
#include <string_view>

namespace ascii {

// The blanks of isspace in the "C" locale.
inline bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// text without the blanks at either end; blank tells which characters count.
inline std::string_view trim(std::string_view text, bool (*blank)(char) = isBlank) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

inline char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal but for the case of ASCII letters.
inline bool sameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace ascii
