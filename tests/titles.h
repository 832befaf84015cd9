// The titles every build must draw right: one table, shared by the Linux tests and the Windows
// tests under Wine.
#pragma once

#include <string>

namespace titles {

struct Title {
    const char* what;
    std::u32string text;
    bool rightToLeft;  // all in the main font, so that its glyph order can be held to hb-shape's
};

inline const Title table[] = {
    {"short Latin", U"Playing: Daft Punk - Digital Love", false},
    {"long Latin", U"Playing: Godspeed You! Black Emperor - Storm (Lift Your Skinny Fists Like Antennas to Heaven), live at the Roundhouse 2003", false},
    {"accents and Cyrillic", U"Paused: Bj\u00f6rk - J\u00f3ga / \u041a\u0438\u043d\u043e - \u0413\u0440\u0443\u043f\u043f\u0430 \u043a\u0440\u043e\u0432\u0438", false},
    {"Japanese", U"Playing: \u5742\u672c\u9f8d\u4e00 - \u6226\u5834\u306e\u30e1\u30ea\u30fc\u30af\u30ea\u30b9\u30de\u30b9", false},
    {"Chinese", U"Playing: \u738b\u83f2 - \u7ea2\u8c46", false},
    {"Korean", U"Playing: \uc544\uc774\uc720 - \uc88b\uc740 \ub0a0", false},
    {"emoji outside the BMP", U"Playing: \U0001F3B5 Lo-fi beats \U0001F3A7\U0001F319", false},
    {"symbols", U"Playing: \u2605 \u266B \u2603", false},
    {"Hebrew", U"\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd", true},
    {"Arabic, joined", U"\u0641\u064a\u0631\u0648\u0632 - \u0643\u064a\u0641\u0643 \u0625\u0646\u062a", true},
    {"Arabic with marks", U"\u0645\u064f\u062d\u064e\u0645\u0651\u064e\u062f", true},
    {"mixed directions", U"Playing: Ofra Haza - \u05e9\u05d9\u05e8 \u05d4\u05e2\u05de\u05e7", false},
    {"combining marks", U"Playing: Cafe\u0301 de\u0301ja\u0300 vu", false},
    {"mixed CJK, emoji and Hebrew", U"Playing: \u5742\u672c \U0001F3B9 \u05e9\u05dc\u05d5\u05dd - a very long title that has to be fitted", false},
};

// The demo's banner: 468 pixels wide, the text at x = 72 on the baseline 36, at 12 pt; its box
// ends 72 pixels from the right edge.
constexpr int bannerWidth = 468, bannerHeight = 60, textX = 72, baseline = 36;
constexpr int boxWidth = bannerWidth - 2 * textX;

inline std::string utf8(const std::u32string& text) {
    std::string out;
    for (char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace titles
