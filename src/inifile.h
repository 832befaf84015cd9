// The plugin's settings, read once from tolvane.ini in the resource folder.
#pragma once

#include <string>

#include "publishsettings.h"

class IniFile {
public:
    // dir is the resource folder and ends in a path separator. Touches no file.
    explicit IniFile(std::string dir);
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    // Reads every setting; whatever the file lacks takes its default. Reports nothing and never
    // writes the file.
    void read();

    std::string dir;
    bool active = false;
    int updateInterval = 0;  // milliseconds
    int port = 0;
    int x = 0;  // where the text's baseline starts, in pixels
    int y = 0;
    int red = 0;
    int green = 0;
    int blue = 0;
    float size = 0;  // points
    std::string alias;
    std::string append;   // drawn after the status text
    std::string prepend;  // drawn before it
    std::string font;     // the paths below are dir followed by the names in the file
    std::string templateFile;
    std::string sigFile;
    std::string iniPath;
    PublishSettings publish;  // the files in it are resolved like the ones above
};
