// A reference for the tests under Wine: draws a UTF-8 text onto the template with the settings
// of a resource folder through the plugin's own renderer and settings reader, but with no code
// page conversion on the way. The plugin's image of a title in the system's code page must
// equal this one's of the same title in UTF-8.
//
//   tolvane-render RESOURCE_FOLDER TEXT OUTPUT.jpg [TEXT OUTPUT.jpg ...]
//
// TEXT is UTF-8, any byte as \xNN; RESOURCE_FOLDER holds tolvane.ini, as the plugin's does.
#include <windows.h>

#include <cstdio>
#include <string>

#include "escapes.h"
#include "failure.h"
#include "inifile.h"
#include "makesig.h"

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
    try {
        for (int i = 2; i < argc; i += 2) {
            MakeSig sig(ini.templateFile, argv[i + 1], fontsOf(ini), lookOf(ini));
            sig.makeUtf8(ini.prepend + escapes::decode(argv[i]) + ini.append, ini.x, ini.y, ini.size, ini.red,
                         ini.green, ini.blue);
        }
    } catch (const FailureMessage& failure) {
        std::fprintf(stderr, "tolvane-render: %s\n", failure.what());
        return 1;
    }
    return 0;
}
