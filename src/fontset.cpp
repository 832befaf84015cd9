#include "fontset.h"

#include <hb-ft.h>

#include <utility>

#include "failure.h"

namespace {

constexpr unsigned resolution = 96;  // libgd's, so that a size in points matches its text

std::string whyNot(FT_Error error) {
    switch (error) {
        case FT_Err_Cannot_Open_Resource: return "The file cannot be opened.";
        case FT_Err_Unknown_File_Format:
        case FT_Err_Invalid_File_Format: return "The file is not a font.";
        case FT_Err_Out_Of_Memory: return "Not enough memory to open it.";
        default: return "FreeType cannot read it (error " + std::to_string(error) + ").";
    }
}

}  // namespace

FontSet::FontSet(std::vector<FontFile> files) : files(std::move(files)) {}

FontSet::~FontSet() {
    for (Face& face : faces) {
        hb_font_destroy(face.hb);
        FT_Done_Face(face.ft);
    }
    if (library) FT_Done_FreeType(library);
}

void FontSet::open() {
    if (opened) return;
    if (!library && FT_Init_FreeType(&library) != 0) {
        library = nullptr;
        throw FailureMessage("The font engine could not start: not enough memory.");
    }
    for (const FontFile& file : files) {
        FT_Face ft = nullptr;
        FT_Error error = FT_New_Face(library, file.path.c_str(), 0, &ft);
        // A font without Unicode character map cannot be asked for characters.
        if (error == 0 && FT_Select_Charmap(ft, FT_ENCODING_UNICODE) != 0) {
            FT_Done_Face(ft);
            error = FT_Err_Invalid_File_Format;
        }
        if (error != 0) {
            if (file.key.empty()) continue;
            throw FailureMessage("Failed to open the font named by " + file.key + " in tolvane.ini:\n" +
                                 file.path + "\n" + whyNot(error));
        }
        hb_font_t* hb = hb_ft_font_create_referenced(ft);
        // Unhinted advances: libgd lays text out at 300 dpi, where hinting hardly moves a glyph,
        // so text that fits lands where libgd put it.
        hb_ft_font_set_load_flags(hb, FT_LOAD_DEFAULT | FT_LOAD_NO_HINTING);
        faces.push_back({ft, hb});
    }
    opened = true;
}

bool FontSet::hasGlyph(std::size_t index, char32_t c) const {
    return FT_Get_Char_Index(faces[index].ft, c) != 0;
}

int FontSet::firstWith(char32_t c) const {
    for (std::size_t i = 0; i < faces.size(); ++i)
        if (hasGlyph(i, c)) return static_cast<int>(i);
    return -1;
}

void FontSet::setSize(float points) {
    if (points == currentSize) return;
    currentSize = points;
    for (Face& face : faces) {
        // A face with bitmaps only has no free size; it keeps its own.
        FT_Set_Char_Size(face.ft, 0, static_cast<FT_F26Dot6>(points * 64), resolution, resolution);
        hb_ft_font_changed(face.hb);
    }
}
