// One line of text made ready to draw: cleaned of what cannot be drawn, put in display order by
// the Unicode bidi algorithm (FriBidi), each character given to the first font that has it,
// shaped (HarfBuzz), and fitted into a width in pixels; then drawn onto a libgd image with
// FreeType's glyphs, so that libgd's own decoding of its text never sees the title.
#pragma once

#include <gd.h>
#include <hb.h>

#include <string>
#include <vector>

class FontSet;

struct PlacedGlyph {
    int face;        // index in the FontSet
    unsigned glyph;  // the glyph's index in that face
    int x, y;        // pen position in 1/64 pixels from the line's start on its baseline, y downwards
};

struct TextLine {
    std::vector<PlacedGlyph> glyphs;  // left to right as drawn
    std::u32string text;              // the characters laid out, in logical order
    float size = 0;                   // points
    int inkLeft = 0, inkRight = 0;    // what the glyphs cover, in 1/64 pixels from the line's start
    bool cut = false;                 // the text was cut and ends in an ellipsis
    // Internal to fitting: where the text may be cut (size text.size() + 1).
    std::vector<bool> cutAllowed;
};

class TextLayout {
public:
    explicit TextLayout(FontSet& fonts);
    ~TextLayout();
    TextLayout(const TextLayout&) = delete;
    TextLayout& operator=(const TextLayout&) = delete;

    // UTF-8 to characters: tabs and line breaks become one space each, other control characters
    // go, and bytes that are not UTF-8 become U+FFFD, one for each maximal bad sequence.
    static std::u32string clean(const std::string& utf8);

    // The text at size points, as it comes. The fonts must be open.
    TextLine shape(std::u32string text, float size);

    // The text fitted into width pixels: at size when it fits, else shrunk down to minSize,
    // else cut at a grapheme boundary outside any right-to-left run and ended in an ellipsis.
    // Nothing at all when not even the ellipsis fits.
    TextLine fit(const std::u32string& text, float size, float minSize, int width);

    // Whether the line's ink stays within width pixels of its start.
    static bool fits(const TextLine& line, int width);

    // Draws line in colour with its start at x on the baseline y, onto a truecolor image; no pixel
    // at or right of clipRight is touched.
    void draw(gdImage* image, const TextLine& line, int x, int y, int red, int green, int blue, int clipRight);

private:
    FontSet& fonts;
    hb_buffer_t* buffer;
};
