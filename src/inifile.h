// The plugin's settings, read once from tolvane.ini in the resource folder.
#pragma once

#include <string>
#include <vector>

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

    // A file name from the settings as a path: absolute names as they are, others in dir.
    std::string pathOf(const std::string& name) const;
    // As pathOf, but an empty name stays empty: the file is optional.
    std::string optionalPath(const std::string& name) const;

    std::string dir;
    bool active = false;
    int updateInterval = 0;  // milliseconds
    int port = 0;
    int x = 0;  // where the text's baseline starts, in pixels
    int y = 0;
    int red = 0;  // colours 0 to 255
    int green = 0;
    int blue = 0;
    int backgroundRed = 255;  // under a transparent template
    int backgroundGreen = 255;
    int backgroundBlue = 255;
    float size = 0;     // points
    int width = 0;      // pixels the text may take from x; 0: to the template's width less x
    float minSize = 0;  // points the text may shrink to; 0: three quarters of size
    std::string alias;
    std::string append;   // drawn after the status text
    std::string prepend;  // drawn before it
    std::string font;     // the paths below are the names in the file, in dir unless absolute
    std::vector<std::string> fallback;  // further fonts, tried in order after font
    std::string templateFile;
    std::string sigFile;
    std::string sigName;  // sig as the file names it
    std::string iniPath;
    bool found = false;   // whether iniPath was there to read
    PublishSettings publish;  // the files in it are resolved like the ones above
};
