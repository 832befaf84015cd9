#include "playlist.h"

#include <algorithm>
#include <fstream>
#include <utility>

Playlist::Playlist(std::vector<std::string> titles) : titles_(std::move(titles)) {}

Playlist Playlist::demo() {
    // UTF-8: the system's 8-bit text on Linux.
    return Playlist({
        "Daft Punk - Digital Love",
        "\xC3\x89" "dith Piaf - Non, je ne regrette rien",
        "\xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE - \xD0\x93\xD1\x80\xD1\x83\xD0\xBF\xD0\xBF\xD0\xB0 "
        "\xD0\xBA\xD1\x80\xD0\xBE\xD0\xB2\xD0\xB8",  // Kino - Gruppa krovi
        "Bj\xC3\xB6rk - J\xC3\xB3ga",
        "Godspeed You! Black Emperor - Storm (Lift Yr. Skinny Fists Like Antennas to Heaven!), "
        "live at the Corn Exchange, the complete unedited twenty-two minute version",
        "Sigur R\xC3\xB3s - Hopp\xC3\xADpolla",
    });
}

Playlist Playlist::fromFile(const std::string& path) {
    std::ifstream file(path);
    std::vector<std::string> titles;
    std::string pendingTitle;  // from an #EXTINF line, for the entry that follows it
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (line.rfind("#EXTINF:", 0) == 0) {
            const std::size_t comma = line.find(',');
            pendingTitle = comma == std::string::npos ? std::string() : line.substr(comma + 1);
            continue;
        }
        if (line.front() == '#') continue;
        titles.push_back(pendingTitle.empty() ? line : pendingTitle);
        pendingTitle.clear();
    }
    return Playlist(std::move(titles));
}

void Playlist::play() {
    if (!empty()) state_ = PlayState::playing;
}

void Playlist::pause() {
    if (state_ == PlayState::playing) state_ = PlayState::paused;
}

void Playlist::stop() {
    state_ = PlayState::stopped;
}

void Playlist::next() {
    move(1);
}

void Playlist::previous() {
    move(-1);
}

void Playlist::move(int by) {
    if (empty()) return;
    const int count = static_cast<int>(titles_.size());
    position_ = static_cast<std::size_t>((static_cast<int>(position_) + by + count) % count);
    if (state_ == PlayState::paused) state_ = PlayState::playing;
}

void Playlist::retitle(std::string title) {
    if (!empty()) titles_[position_] = std::move(title);
}

int Playlist::position() const {
    return empty() ? -1 : static_cast<int>(position_);
}

const char* Playlist::titleAt(long position) const {
    if (position < 0 || static_cast<std::size_t>(position) >= titles_.size()) return nullptr;
    return titles_[static_cast<std::size_t>(position)].c_str();
}

std::string Playlist::describe() const {
    if (empty()) return "stopped, the playlist is empty";
    const std::string where = std::to_string(position_ + 1) + "/" + std::to_string(titles_.size());
    switch (state_) {
        case PlayState::playing: return "playing " + where + ": " + titles_[position_];
        case PlayState::paused: return "paused " + where + ": " + titles_[position_];
        case PlayState::stopped: break;
    }
    return "stopped at " + where + ": " + titles_[position_];
}

namespace {

enum class Button { play, pause, stop, next };

// Shows every status a signature can have: titles changing while playing, paused, stopped, and
// moving on while stopped, which must not change the picture.
const Button tour[] = {Button::next, Button::next, Button::pause, Button::play, Button::next,
                       Button::next, Button::stop, Button::next,  Button::play};

void press(Playlist& playlist, Button button) {
    switch (button) {
        case Button::play: playlist.play(); break;
        case Button::pause: playlist.pause(); break;
        case Button::stop: playlist.stop(); break;
        case Button::next: playlist.next(); break;
    }
}

}  // namespace

DemoTour::DemoTour(std::chrono::milliseconds step) : step_(step), due_(Clock::now() + step) {}

int DemoTour::msUntilNextStep() const {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due_ - Clock::now());
    return static_cast<int>(std::max<long long>(0, wait.count()));
}

bool DemoTour::stepIfDue(Playlist& playlist) {
    if (Clock::now() < due_) return false;
    press(playlist, tour[next_]);
    next_ = (next_ + 1) % std::size(tour);
    due_ = Clock::now() + step_;
    return true;
}
