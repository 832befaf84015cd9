// The fonts of the signature's text, in the order they are tried for each character, each
// opened once with FreeType and wrapped for HarfBuzz.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>

#include <string>
#include <vector>

struct FontFile {
    std::string path;
    std::string key;  // the setting that names it ("font", "fallback"); empty for the system's own
};

class FontSet {
public:
    // Opens nothing yet.
    explicit FontSet(std::vector<FontFile> files);
    ~FontSet();
    FontSet(const FontSet&) = delete;
    FontSet& operator=(const FontSet&) = delete;

    // Opens the files, once: later calls do nothing. A file named by a setting that cannot be
    // opened or holds no font raises a FailureMessage naming the key and the file; a system
    // font that fails is left out.
    void open();
    bool isOpen() const { return opened; }

    std::size_t size() const { return faces.size(); }
    FT_Face ftFace(std::size_t index) const { return faces[index].ft; }
    hb_font_t* hbFont(std::size_t index) const { return faces[index].hb; }
    bool hasGlyph(std::size_t index, char32_t c) const;
    // The first face with a glyph for c, or -1 when none has one.
    int firstWith(char32_t c) const;

    // Scales every face to points at libgd's resolution (96 dpi), as gdImageStringFT does.
    void setSize(float points);

private:
    struct Face {
        FT_Face ft;
        hb_font_t* hb;
    };
    std::vector<FontFile> files;
    FT_Library library = nullptr;
    std::vector<Face> faces;
    bool opened = false;
    float currentSize = 0;
};
