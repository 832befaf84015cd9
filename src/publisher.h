// Puts the newest signature on a web host, S3-compatible storage, an FTP or an SFTP server,
// from a worker thread of its own, so that a slow or dead host never holds up the player.
//
// The player's thread hands over each new image (offer); one mailbox slot keeps the newest
// image not yet sent, so a burst of changes sends its last image and an older image never
// follows a newer one. A failed upload is retried after 1 s, then twice as long each time up to
// 5 minutes; an image offered meanwhile takes the waiting one's place.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "publishsettings.h"

class EventLog;


class Publisher {
public:
    using Clock = std::chrono::steady_clock;
    struct Timing {
        std::chrono::milliseconds connectTimeout{10000};
        std::chrono::milliseconds transferTimeout{30000};  // a whole upload, connecting included
        std::chrono::milliseconds firstRetry{1000};
        std::chrono::milliseconds longestRetry{300000};
    };

    // Checks the url and starts the worker; with a url it cannot use, no worker starts and
    // state() says why. log may be null; it must outlive the publisher.
    Publisher(PublishSettings settings, EventLog* log, Timing timing);
    explicit Publisher(PublishSettings settings, EventLog* log = nullptr);
    // Shuts down as finish() without a last image would.
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // Hands the newest JPEG to the worker; returns at once.
    void offer(std::string jpeg);

    // One line for the about box: "Published 14:03:05 to URL", "Publishing failed (WHY),
    // retrying in N s", ... Never holds a secret; the url is shown without its user-info.
    std::string state() const;

    // The url as shown: without user name or password.
    const std::string& shownUrl() const { return shownUrl_; }

    // Shut-down, in two steps so that the caller can render in between. beginShutdown drops the
    // waiting image and aborts the transfer under way; from now on, everything the worker still
    // does ends within allowance. finish hands over a last image (empty: none), which the
    // worker sends within what is left of the allowance, then joins the worker. Both may be
    // called without the other, and again.
    void beginShutdown(std::chrono::milliseconds allowance);
    void finish(std::string lastImage);

    // How many uploads succeeded and failed so far (for the tests and benchmarks).
    unsigned long successes() const;
    unsigned long failures() const;

private:
    struct Transfer;
    friend struct Transfer;
    enum class Outcome { done, failed, aborted };

    void run();
    Outcome upload(const std::string& image, Clock::time_point deadline, bool abortable, std::string* why);
    void note(const std::string& text);

    PublishSettings settings_;
    EventLog* log_;
    Timing timing_;
    std::string shownUrl_;
    std::string kind_;         // http, ftp or sftp
    std::string targetUrl_;    // the url as given, user-info included
    std::string partUrl_;      // ftp and sftp: the temporary name uploaded first
    std::string targetName_;   // ftp: the names for RNFR and RNTO; sftp: paths for rename
    std::string partName_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<std::string> waiting_;
    std::optional<std::string> last_;  // the shut-down image, once handed over
    bool shuttingDown_ = false;
    bool lastGiven_ = false;
    Clock::time_point shutdownDeadline_{};
    Clock::time_point retryAt_{};
    std::chrono::milliseconds retryDelay_{0};
    std::string stateText_;
    std::string failure_;  // the reason of the last failure, while retrying
    unsigned long successes_ = 0;
    unsigned long failures_ = 0;
    std::atomic<bool> abort_{false};
    bool curlStarted_ = false;
    void* multi_ = nullptr;  // the worker's transfers run in it; beginShutdown wakes it
    void* easy_ = nullptr;   // reused, so that its connection to the host is too
    std::vector<std::string> secrets_;
    std::thread worker_;
};
