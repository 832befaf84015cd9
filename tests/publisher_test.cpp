// Publisher against a small HTTP host of the test's own on 127.0.0.1, which records every PUT
// and answers as told (or never); the real servers are in publish_test.py. Also the pieces it
// rests on: the log beside the image and the body hash S3 signatures carry.
#include "publisher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventlog.h"
#include "platform/platform.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::readFile;
using testing_support::TempDir;
using Clock = std::chrono::steady_clock;

// Takes one connection at a time: reads a request with its body, records it, then answers with
// statusLine, or holds the connection until released or stopped while statusLine is empty.
class TestHost {
public:
    TestHost() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 8);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TestHost() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/sig.jpg"; }
    void answer(std::string statusLine) {
        std::lock_guard<std::mutex> lock(mutex_);
        statusLine_ = std::move(statusLine);
        changed_.notify_all();
    }
    std::vector<std::string> bodies() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bodies_;
    }
    std::vector<Clock::time_point> times() {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_;
    }
    bool waitForRequests(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return bodies_.size() >= count; });
    }

private:
    void serve() {
        for (;;) {
            const int client = accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            std::string request;
            char buffer[4096];
            std::size_t bodyStart = std::string::npos;
            std::size_t length = 0;
            while (bodyStart == std::string::npos || request.size() < bodyStart + length) {
                const ssize_t got = recv(client, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
                if (bodyStart == std::string::npos && (bodyStart = request.find("\r\n\r\n")) != std::string::npos) {
                    bodyStart += 4;
                    const std::size_t field = request.find("\r\nContent-Length: ");
                    if (field < bodyStart) length = std::stoul(request.substr(field + 18));
                }
            }
            std::unique_lock<std::mutex> lock(mutex_);
            if (bodyStart != std::string::npos) {
                bodies_.push_back(request.substr(bodyStart));
                times_.push_back(Clock::now());
            }
            changed_.notify_all();
            changed_.wait(lock, [&] { return stopping_ || !statusLine_.empty(); });
            const std::string reply = statusLine_ + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            lock.unlock();
            if (!stopping_) send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(client);
            if (stopping_) return;
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string statusLine_ = "HTTP/1.1 201 Created";
    bool stopping_ = false;
    std::vector<std::string> bodies_;
    std::vector<Clock::time_point> times_;
};

Publisher::Timing quick() {
    Publisher::Timing timing;
    timing.firstRetry = 100ms;
    timing.longestRetry = 400ms;
    return timing;
}

// "Published HH:MM:SS to URL".
bool isPublishedState(const std::string& state, const std::string& url) {
    const std::string head = "Published ", tail = " to " + url;
    if (state.size() != head.size() + 8 + tail.size() || state.rfind(head, 0) != 0 ||
        state.substr(head.size() + 8) != tail)
        return false;
    const std::string time = state.substr(head.size(), 8);
    for (std::size_t i = 0; i < time.size(); ++i)
        if (i % 3 == 2 ? time[i] != ':' : !std::isdigit(static_cast<unsigned char>(time[i]))) return false;
    return true;
}

template <typename Check>
bool eventually(Check check) {
    const auto deadline = Clock::now() + 20s;
    while (!check()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

PublishSettings to(const std::string& url) {
    PublishSettings settings;
    settings.url = url;
    return settings;
}

TEST(Publisher, ABurstSendsItsNewestImageAndNothingOlderAfterIt) {
    TestHost host;
    host.answer("");  // the first upload hangs until released
    Publisher publisher(to(host.url()));
    publisher.offer("first");
    ASSERT_TRUE(host.waitForRequests(1));
    for (const char* image : {"second", "third", "newest"}) publisher.offer(image);
    host.answer("HTTP/1.1 204 No Content");
    ASSERT_TRUE(eventually([&] { return publisher.successes() == 2; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(host.bodies(), (std::vector<std::string>{"first", "newest"}));
    EXPECT_TRUE(isPublishedState(publisher.state(), host.url())) << publisher.state();
}

TEST(Publisher, AFailureIsShownAndRetriedWithGrowingPauses) {
    TestHost host;
    host.answer("HTTP/1.1 401 Unauthorized");
    Publisher publisher(to(host.url()), nullptr, quick());
    publisher.offer("image");
    ASSERT_TRUE(host.waitForRequests(5));
    EXPECT_EQ(publisher.state(), "Publishing failed (401 Unauthorized), retrying in 1 s");
    const auto times = host.times();
    // 100 ms, then doubling, held at 400 ms.
    const std::chrono::milliseconds pauses[] = {100ms, 200ms, 400ms, 400ms};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_GE(times[i + 1] - times[i], pauses[i]) << i;

    // A newer image takes the failed one's place; once the host takes it, that is what it holds.
    publisher.offer("newer");
    host.answer("HTTP/1.1 201 Created");
    ASSERT_TRUE(eventually([&] { return publisher.successes() == 1; }));
    EXPECT_EQ(host.bodies().back(), "newer");
}

TEST(Publisher, SecretsStayOutOfTheStateAndTheLog) {
    TestHost host;
    TempDir dir;
    const std::string secret = "s3cr3t-Passw0rd";
    // A host that repeats what it was sent in its answer.
    host.answer("HTTP/1.1 403 Wrong password " + secret);
    EventLog log(dir / "tolvane.log", {secret});
    PublishSettings settings = to(host.url());
    settings.url.insert(7, "uploader:" + secret + "@");
    Publisher publisher(settings, &log, quick());
    EXPECT_EQ(publisher.shownUrl(), host.url());
    publisher.offer("image");
    ASSERT_TRUE(eventually([&] { return publisher.failures() >= 1; }));
    EXPECT_EQ(publisher.state().find(secret), std::string::npos) << publisher.state();
    EXPECT_NE(publisher.state().find("403 Wrong password ***"), std::string::npos) << publisher.state();
    EXPECT_EQ(readFile(dir / "tolvane.log").find(secret), std::string::npos);
}

TEST(Publisher, ShutDownAbortsAHangingUploadAndKeepsItsAllowance) {
    TestHost host;
    host.answer("");  // never answers
    Publisher publisher(to(host.url()));
    publisher.offer("image");
    ASSERT_TRUE(host.waitForRequests(1));
    const auto started = Clock::now();
    publisher.beginShutdown(500ms);
    publisher.finish("offline");
    const auto took = Clock::now() - started;
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(publisher.successes(), 0u);
}

TEST(Publisher, TheLastImageIsSentAtShutDown) {
    TestHost host;
    Publisher publisher(to(host.url()));
    publisher.offer("playing");
    ASSERT_TRUE(eventually([&] { return publisher.successes() == 1; }));
    publisher.beginShutdown(3s);
    publisher.offer("too late");  // dropped: shutting down
    publisher.finish("offline");
    EXPECT_EQ(host.bodies(), (std::vector<std::string>{"playing", "offline"}));
}

TEST(Publisher, AUrlItCannotUseStartsNoWorker) {
    for (const char* url : {"gopher://127.0.0.1/sig.jpg", "not a url", "ftp://127.0.0.1/folder/"}) {
        Publisher publisher(to(url));
        publisher.offer("image");
        EXPECT_EQ(publisher.state().rfind("Publishing off: ", 0), 0u) << url << ": " << publisher.state();
        publisher.finish("offline");
        EXPECT_EQ(publisher.successes() + publisher.failures(), 0u);
    }
    PublishSettings sftp = to("sftp://127.0.0.1/sig.jpg");  // no known_hosts: no way to trust the host
    EXPECT_EQ(Publisher(sftp).state(), "Publishing off: sftp needs ca, a known_hosts file with the server's key");
}

TEST(EventLog, KeepsTheLastLinesAcrossRunsWithoutSecrets) {
    TempDir dir;
    {
        EventLog log(dir / "tolvane.log", {"hunter22"});
        for (int i = 0; i < 150; ++i) log.add("first run " + std::to_string(i));
    }
    EventLog log(dir / "tolvane.log", {"hunter22"});
    for (int i = 0; i < 100; ++i) log.add("second run " + std::to_string(i) + " hunter22\nnext");
    const std::string text = readFile(dir / "tolvane.log");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200);
    EXPECT_EQ(text.find("first run 49 "), std::string::npos);
    EXPECT_NE(text.find("first run 50\n"), std::string::npos);
    EXPECT_NE(text.find(" second run 99 *** next\n"), std::string::npos);
    EXPECT_EQ(text.find("hunter22"), std::string::npos);
}

TEST(Sha256, KnownDigests) {
    for (const auto& c : testing_support::sha256Cases())
        EXPECT_EQ(platform::sha256Hex(c.input.data(), c.input.size()), c.digest) << c.input.size();
}

}  // namespace
