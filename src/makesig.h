// Renders the signature image: the PNG template with one line of text, written as a JPEG.
#pragma once

#include <string>

class MakeSig {
public:
    // Stores the three paths; touches no file.
    MakeSig(std::string templateFile, std::string outFile, std::string fontFile);

    // Draws text (in the system's 8-bit code page) with its baseline starting at x, y, at size
    // points in the given colour, onto a fresh copy of the template, and replaces the output
    // image with the result at JPEG quality 90. An empty text draws nothing. Raises a
    // FailureMessage when the template cannot be read or the image cannot be written; the
    // previous image then stays as it was. Returns the JPEG's bytes, as written.
    std::string make(std::string text, int x, int y, float size, int red, int green, int blue);

    // As make, for a text that already is UTF-8, the font engine's own: no conversion on the way.
    std::string makeUtf8(const std::string& utf8, int x, int y, float size, int red, int green, int blue);

private:
    std::string outFile;
    std::string templateFile;
    std::string fontFile;
};
