// Renders the signature image: the PNG template with one line of text, written as a JPEG.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fontset.h"

class IniFile;
class TextLayout;

// How the text sits on the template beyond its position, size and colour.
struct SigLook {
    int boxWidth = 0;     // pixels from x the text may take; 0: up to the template's width less x
    float minSize = 0;    // points the text may shrink to before it is cut; 0: three quarters of size
    int backgroundRed = 255, backgroundGreen = 255, backgroundBlue = 255;  // under a transparent template
    int maxWidth = 4096, maxHeight = 4096;  // the largest template read, in pixels
};

class MakeSig {
public:
    // Stores the paths; touches no file. fonts are tried in their order for each character.
    MakeSig(std::string templateFile, std::string outFile, std::vector<FontFile> fonts, SigLook look = {});
    // One font, named by the setting font.
    MakeSig(std::string templateFile, std::string outFile, std::string fontFile);
    ~MakeSig();

    // Opens the fonts now rather than at the first text, so that a bad one is reported at once.
    // Raises a FailureMessage naming the setting and the file.
    void openFonts();

    // Draws text (in the system's 8-bit code page) with its baseline starting at x, y, at size
    // points in the given colour, onto a fresh copy of the template, and replaces the output
    // image with the result at JPEG quality 90. The text is fitted into its box (see SigLook).
    // An empty text draws nothing and opens no font. Raises a FailureMessage when the template
    // cannot be read, is over the size limit, a font cannot be opened or the image cannot be
    // written; the previous image then stays as it was. Returns the JPEG's bytes, as written.
    std::string make(std::string text, int x, int y, float size, int red, int green, int blue);
    // As make, for a text that already is UTF-8, the font engine's own: no conversion on the way.
    std::string makeUtf8(const std::string& utf8, int x, int y, float size, int red, int green, int blue);

private:
    std::string outFile;
    std::string templateFile;
    SigLook look;
    FontSet fonts;
    std::unique_ptr<TextLayout> layout;
};

// What the settings say about the text's fonts and look: font, then the fallback list, then the
// system's own faces; the text's box, its smallest size and the background colour.
std::vector<FontFile> fontsOf(const IniFile& settings);
SigLook lookOf(const IniFile& settings);
