// The publishing log: a small text file beside the image that keeps the last lines of start-up
// and publish events, each with its local date and time. Safe to use from any thread.
#pragma once

#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

class EventLog {
public:
    static constexpr std::size_t keptLines = 200;

    // Takes over the lines a previous run left in the file at path. Every text in secrets is
    // cut out of each line before it is kept, whoever wrote the line.
    EventLog(std::string path, std::vector<std::string> secrets);
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Adds one line (a line break inside becomes a blank) and rewrites the file whole. A file
    // that cannot be written is not an error: the log is a help, never a reason to stop.
    void add(const std::string& text);

    // Text with every secret replaced by "***".
    std::string withoutSecrets(std::string text) const;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::vector<std::string> secrets_;
    std::mutex mutex_;
    std::deque<std::string> lines_;
};

// text with every one of secrets (those of 3 characters or more) replaced by "***".
std::string withoutSecrets(std::string text, const std::vector<std::string>& secrets);

// when in local time, through strftime's format; serialised, since the C library's local time
// is shared by every thread.
std::string localTimeText(std::time_t when, const char* format);
