// A reference for the tests under Wine: draws a UTF-8 text onto the template with the settings
// of a resource folder, exactly as the plugin draws (same libraries, same calls, same settings
// reader) but with no code page conversion on the way. The plugin's image of a title in the
// system's code page must equal this one's of the same title in UTF-8.
//
//   tolvane-render RESOURCE_FOLDER\ TEXT OUTPUT.jpg      TEXT: UTF-8, any byte as \xNN
#include <gd.h>

#include <cstdio>
#include <string>

#include "escapes.h"
#include "inifile.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: tolvane-render RESOURCE_FOLDER TEXT OUTPUT\n");
        return 2;
    }
    IniFile ini(argv[1]);
    ini.read();
    std::string text = ini.prepend + escapes::decode(argv[2]) + ini.append;

    std::FILE* in = std::fopen(ini.templateFile.c_str(), "rb");
    if (!in) return 1;
    gdImagePtr image = gdImageCreateFromPng(in);
    std::fclose(in);
    if (!image) return 1;
    int colour = gdImageColorAllocate(image, ini.red, ini.green, ini.blue);
    if (colour < 0) colour = gdImageColorClosest(image, ini.red, ini.green, ini.blue);
    int bounds[8];
    gdImageStringFT(image, bounds, colour, const_cast<char*>(ini.font.c_str()), ini.size, 0.0, ini.x, ini.y,
                    &text[0]);
    int length = 0;
    void* jpeg = gdImageJpegPtr(image, &length, 90);
    gdImageDestroy(image);
    std::FILE* out = std::fopen(argv[3], "wb");
    const bool written = jpeg && out && std::fwrite(jpeg, 1, static_cast<std::size_t>(length), out) == static_cast<std::size_t>(length);
    if (out) std::fclose(out);
    gdFree(jpeg);
    return written ? 0 : 1;
}
