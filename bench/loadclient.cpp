// A load client for one HTTP server on 127.0.0.1, as a web page full of signatures loads it: a new
// connection per request, each response read to the server's close and checked (status 200,
// Content-Length equal to the body and to the expected size). One thread drives all connections;
// every 16 of them come from a loopback address of their own (127.0.1.1, 127.0.1.2, ...).
//
// Usage: loadclient PORT BODY_BYTES CONNECTIONS SECONDS [silent]
// With "silent", one more connection is opened first and never sends anything.
// Prints one line: requests req_per_s p50_ms p99_ms errors longest_gap_ms, where the longest gap
// is the longest time in which no response completed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using Milliseconds = std::chrono::duration<double, std::milli>;

const char request[] =
    "GET /sig.jpg HTTP/1.1\r\n"
    "Host: 127.0.0.1\r\n"
    "User-Agent: tolvane-load\r\n"
    "Accept: image/*\r\n"
    "Connection: close\r\n"
    "\r\n";
constexpr auto requestTimeout = std::chrono::seconds(5);
constexpr std::size_t maxHeader = 8192;

struct Fetch {
    int fd = -1;
    Clock::time_point start;
    bool sent = false;
    std::string header;  // up to the blank line
    bool headerDone = false;
    std::size_t bodyBytes = 0;
};

struct Totals {
    std::vector<double> latenciesMs;
    long errors = 0;
    Clock::time_point lastDone;
    double longestGapMs = 0;
};

sockaddr_in serverAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

class LoadClient {
public:
    LoadClient(int port, std::size_t bodyBytes, int connections)
        : address(serverAddress(port)), bodyBytes(bodyBytes), fetches(static_cast<std::size_t>(connections)),
          poller(epoll_create1(EPOLL_CLOEXEC)) {}
    ~LoadClient() { close(poller); }

    Totals run(double seconds) {
        const auto begin = Clock::now();
        const auto end = begin + std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
        totals.lastDone = begin;
        for (std::size_t i = 0; i < fetches.size(); ++i) start(i);
        epoll_event events[256];
        while (Clock::now() < end) {
            const int count = epoll_wait(poller, events, 256, 10);
            for (int e = 0; e < count; ++e) advance(events[e].data.u64, events[e].events);
            const auto now = Clock::now();
            for (std::size_t i = 0; i < fetches.size(); ++i)
                if (fetches[i].fd >= 0 && now - fetches[i].start > requestTimeout) finish(i, false, true);
        }
        const auto stopped = Clock::now();
        gap(stopped);
        for (std::size_t i = 0; i < fetches.size(); ++i)
            if (fetches[i].fd >= 0) close(fetches[i].fd);  // in flight at the end: not counted
        elapsed = Seconds(stopped - begin).count();
        return totals;
    }

    double elapsed = 0;

private:
    void start(std::size_t i) {
        Fetch& fetch = fetches[i];
        fetch = Fetch{};
        fetch.start = Clock::now();
        fetch.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // Every 16 connections come from a loopback address of their own, as that many visitors
        // would: the server keeps at most 32 from one address.
        const int noPort = 1;
        setsockopt(fetch.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &noPort, sizeof noPort);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | static_cast<std::uint32_t>(1 + i / 16));
        if (fetch.fd < 0 || bind(fetch.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
            (connect(fetch.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
             errno != EINPROGRESS)) {
            ++totals.errors;
            if (fetch.fd >= 0) close(fetch.fd);
            fetch.fd = -1;
            return;
        }
        epoll_event event{};
        event.events = EPOLLOUT | EPOLLIN;
        event.data.u64 = i;
        epoll_ctl(poller, EPOLL_CTL_ADD, fetch.fd, &event);
    }

    void advance(std::size_t i, unsigned events) {
        Fetch& fetch = fetches[i];
        if (fetch.fd < 0) return;
        if (!fetch.sent && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
            const ssize_t sent = send(fetch.fd, request, sizeof request - 1, MSG_NOSIGNAL);
            if (sent != static_cast<ssize_t>(sizeof request - 1)) return finish(i, false, false);
            fetch.sent = true;
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = i;
            epoll_ctl(poller, EPOLL_CTL_MOD, fetch.fd, &event);
        }
        if (!(events & (EPOLLIN | EPOLLERR | EPOLLHUP))) return;
        char buffer[65536];
        for (;;) {
            const ssize_t got = recv(fetch.fd, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EAGAIN) return;
            if (got <= 0) return finish(i, got == 0 && complete(fetch), false);
            std::size_t used = 0;  // bytes of this piece that belong to the header
            if (!fetch.headerDone) {
                // Only the header is kept; the body is counted.
                const std::size_t before = fetch.header.size();
                if (before >= maxHeader) return finish(i, false, false);
                fetch.header.append(buffer, std::min(static_cast<std::size_t>(got), maxHeader - before));
                const std::size_t blank = fetch.header.find("\r\n\r\n", before < 3 ? 0 : before - 3);
                if (blank == std::string::npos) continue;
                fetch.headerDone = true;
                fetch.header.resize(blank + 4);
                used = blank + 4 - before;
            }
            fetch.bodyBytes += static_cast<std::size_t>(got) - used;
        }
    }

    bool complete(const Fetch& fetch) const {
        const bool ok = fetch.header.compare(0, 13, "HTTP/1.0 200 ") == 0 ||
                        fetch.header.compare(0, 13, "HTTP/1.1 200 ") == 0;
        if (!fetch.headerDone || !ok) return false;
        std::string lower = fetch.header;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t field = lower.find("\r\ncontent-length:");
        return field != std::string::npos && fetch.bodyBytes == bodyBytes &&
               std::strtoul(lower.c_str() + field + 17, nullptr, 10) == bodyBytes;
    }

    void finish(std::size_t i, bool ok, bool timedOut) {
        Fetch& fetch = fetches[i];
        close(fetch.fd);
        fetch.fd = -1;
        const auto now = Clock::now();
        if (ok) {
            totals.latenciesMs.push_back(Milliseconds(now - fetch.start).count());
            gap(now);
        } else {
            ++totals.errors;
            if (timedOut) std::fprintf(stderr, "request timed out\n");
        }
        start(i);
    }

    void gap(Clock::time_point now) {
        totals.longestGapMs = std::max(totals.longestGapMs, Milliseconds(now - totals.lastDone).count());
        totals.lastDone = now;
    }

    sockaddr_in address;
    std::size_t bodyBytes;
    std::vector<Fetch> fetches;
    int poller;
    Totals totals;
};

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()));
    return values[index];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && !(argc == 6 && std::strcmp(argv[5], "silent") == 0)) {
        std::fprintf(stderr, "usage: %s PORT BODY_BYTES CONNECTIONS SECONDS [silent]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    int silent = -1;
    if (argc == 6) {
        silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = serverAddress(port);
        if (connect(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            std::perror("silent connection");
            return 1;
        }
    }
    LoadClient client(port, std::strtoul(argv[2], nullptr, 10), std::atoi(argv[3]));
    const Totals totals = client.run(std::atof(argv[4]));
    if (silent >= 0) close(silent);
    std::printf("%zu %.0f %.3f %.3f %ld %.1f\n", totals.latenciesMs.size(),
                static_cast<double>(totals.latenciesMs.size()) / client.elapsed,
                percentile(totals.latenciesMs, 0.50), percentile(totals.latenciesMs, 0.99), totals.errors,
                totals.longestGapMs);
    return 0;
}
