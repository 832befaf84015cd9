// A reference for the tests under Wine: draws a UTF-8 text onto the template with the settings
// of a resource folder, exactly as the plugin draws (same libraries, same calls, same settings
// reader) but with no code page conversion on the way. The plugin's image of a title in the
// system's code page must equal this one's of the same title in UTF-8.
//
//   tolvane-render RESOURCE_FOLDER TEXT OUTPUT.jpg [TEXT OUTPUT.jpg ...]
//
// TEXT is UTF-8, any byte as \xNN; RESOURCE_FOLDER holds tolvane.ini, as the plugin's does.
#include <windows.h>

#include <gd.h>

#include <cstdio>
#include <string>

#include "escapes.h"
#include "inifile.h"

namespace {

bool render(const IniFile& ini, std::string text, const char* output) {
    text = ini.prepend + text + ini.append;
    std::FILE* in = std::fopen(ini.templateFile.c_str(), "rb");
    if (!in) return false;
    gdImagePtr image = gdImageCreateFromPng(in);
    std::fclose(in);
    if (!image) return false;
    int colour = gdImageColorAllocate(image, ini.red, ini.green, ini.blue);
    if (colour < 0) colour = gdImageColorClosest(image, ini.red, ini.green, ini.blue);
    int bounds[8];
    gdImageStringFT(image, bounds, colour, const_cast<char*>(ini.font.c_str()), ini.size, 0.0, ini.x, ini.y,
                    &text[0]);
    int length = 0;
    void* jpeg = gdImageJpegPtr(image, &length, 90);
    gdImageDestroy(image);
    std::FILE* out = std::fopen(output, "wb");
    const bool written =
        jpeg && out && std::fwrite(jpeg, 1, static_cast<std::size_t>(length), out) == static_cast<std::size_t>(length);
    if (out) std::fclose(out);
    gdFree(jpeg);
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc % 2 != 0) {
        std::fprintf(stderr, "usage: tolvane-render RESOURCE_FOLDER TEXT OUTPUT [TEXT OUTPUT ...]\n");
        return 2;
    }
    // The profile lookup wants a full path; a bare name would be looked for in the system's folder.
    char folder[MAX_PATH];
    if (!GetFullPathNameA(argv[1], MAX_PATH, folder, nullptr)) return 1;
    std::string dir = folder;
    if (dir.back() != '\\') dir += '\\';
    IniFile ini(dir);
    ini.read();
    for (int i = 2; i < argc; i += 2)
        if (!render(ini, escapes::decode(argv[i]), argv[i + 1])) return 1;
    return 0;
}
