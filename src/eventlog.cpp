#include "eventlog.h"

#include <algorithm>
#include <utility>

#include "platform/platform.h"

namespace {

std::mutex localTimeMutex;

}  // namespace

std::string localTimeText(std::time_t when, const char* format) {
    std::lock_guard<std::mutex> lock(localTimeMutex);
    const std::tm* local = std::localtime(&when);
    char text[64] = "";
    if (!local || std::strftime(text, sizeof text, format, local) == 0) return "";
    return text;
}

EventLog::EventLog(std::string path, std::vector<std::string> secrets)
    : path_(std::move(path)), secrets_(std::move(secrets)) {
    // The longest first, so that a secret inside another goes with it.
    std::sort(secrets_.begin(), secrets_.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::string earlier;
    if (platform::readWholeFile(path_, &earlier)) {
        std::size_t start = 0;
        while (start < earlier.size()) {
            std::size_t end = earlier.find('\n', start);
            if (end == std::string::npos) end = earlier.size();
            std::string line = earlier.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines_.push_back(withoutSecrets(std::move(line)));
            start = end + 1;
        }
        while (lines_.size() > keptLines) lines_.pop_front();
    }
}

std::string withoutSecrets(std::string text, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        // Short texts would blank out ordinary words; a secret that short protects nothing.
        if (secret.size() < 3) continue;
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
            text.replace(at, secret.size(), "***");
    }
    return text;
}

std::string EventLog::withoutSecrets(std::string text) const {
    return ::withoutSecrets(std::move(text), secrets_);
}

void EventLog::add(const std::string& text) {
    std::string line = localTimeText(std::time(nullptr), "%Y-%m-%d %H:%M:%S ") + text;
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::replace(line.begin(), line.end(), '\r', ' ');
    line = withoutSecrets(std::move(line));

    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
    while (lines_.size() > keptLines) lines_.pop_front();
    std::string file;
    for (const std::string& kept : lines_) file += kept + "\n";
    std::string ignored;
    platform::replaceFileAtomically(path_, file.data(), file.size(), &ignored);
}
