// What the stand-in player plays: a list of titles, the current position and the play state,
// and the demo tour that moves through them on its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

// The values the player answers to the play-state query.
enum class PlayState { stopped = 0, playing = 1, paused = 3 };

class Playlist {
public:
    explicit Playlist(std::vector<std::string> titles);

    // A few titles for the demo: accented, Cyrillic, and one far too long for a banner.
    static Playlist demo();
    // One title per line; in an M3U file, the #EXTINF title of each entry. Empty when the file
    // cannot be read.
    static Playlist fromFile(const std::string& path);

    void play();
    void pause();  // only a playing title pauses
    void stop();
    void next();      // wraps around; a paused title starts playing, as in the real player
    void previous();
    void retitle(std::string title);  // the current entry's title

    bool empty() const { return titles_.empty(); }
    int position() const;  // -1 when empty
    // The entry's title, owned by the playlist; null outside the list.
    const char* titleAt(long position) const;
    PlayState state() const { return state_; }
    // "playing 2/6: title", for the terminal.
    std::string describe() const;

private:
    void move(int by);

    std::vector<std::string> titles_;
    std::size_t position_ = 0;
    PlayState state_ = PlayState::playing;
};

// Drives the demo: every step it presses the next button of a short round of
// next, next, pause, play, next, next, stop, next, play, and starts the round again.
class DemoTour {
public:
    explicit DemoTour(std::chrono::milliseconds step);

    // Milliseconds until the next step is due, 0 when it is.
    int msUntilNextStep() const;
    // Takes the step when due; true when it did.
    bool stepIfDue(Playlist& playlist);

private:
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds step_;
    Clock::time_point due_;
    std::size_t next_ = 0;
};
