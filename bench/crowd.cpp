// One address crowding the server while another reads: CONNECTIONS slow connections from
// 127.0.0.2 (each sends one byte of a request a second and is opened again as soon as the server
// closes it), and meanwhile a reader on 127.0.0.1 fetches the image FETCHES times, one after the
// other, each checked (status 200, the whole body).
//
// Usage: crowd PORT BODY_BYTES CONNECTIONS FETCHES
// Prints one line: connections p50_ms p99_ms max_ms errors reopened_per_s
// Bounded: the reader gives each fetch 30 s, and the crowd ends with the reader.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char request[] = "GET /sig.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

sockaddr_in addressOf(const char* ip, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
}

// The crowd: keeps CONNECTIONS connections from 127.0.0.2 open, trickling a byte each a second.
class Crowd {
public:
    Crowd(int port, int connections) : port(port), sockets(static_cast<std::size_t>(connections), -1),
                                       sentBytes(sockets.size(), 0) {
        epoll = epoll_create1(0);
    }
    ~Crowd() {
        for (const int fd : sockets) if (fd >= 0) close(fd);
        close(epoll);
    }

    void run(const std::atomic<bool>& on) {
        for (std::size_t i = 0; i < sockets.size(); ++i) open(i);
        reopened = 0;
        auto nextTrickle = Clock::now() + std::chrono::seconds(1);
        epoll_event events[256];
        while (on.load()) {
            const int found = epoll_wait(epoll, events, 256, 50);
            for (int e = 0; e < found; ++e) {
                const std::size_t i = events[e].data.u64;
                char buffer[4096];
                const ssize_t got = recv(sockets[i], buffer, sizeof buffer, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN)) {
                    open(i);
                    ++reopened;
                }
            }
            if (Clock::now() >= nextTrickle) {
                nextTrickle += std::chrono::seconds(1);
                for (std::size_t i = 0; i < sockets.size(); ++i) {
                    if (send(sockets[i], request + sentBytes[i] % (sizeof request - 1), 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
                        ++sentBytes[i];
                }
            }
        }
    }

    long reopened = 0;

private:
    void open(std::size_t i) {
        if (sockets[i] >= 0) close(sockets[i]);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockets[i] = fd;
        sentBytes[i] = 0;
        if (fd < 0) return;
        const int noPort = 1;  // the port is picked at connect, from the whole range
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &noPort, sizeof noPort);
        const sockaddr_in from = addressOf("127.0.0.2", 0);
        bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        const sockaddr_in to = addressOf("127.0.0.1", port);
        connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        epoll_event entry{};
        entry.events = EPOLLIN | EPOLLRDHUP;
        entry.data.u64 = i;
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &entry);
    }

    int port;
    int epoll;
    std::vector<int> sockets;
    std::vector<std::size_t> sentBytes;
};

// One fetch from 127.0.0.1: the time to the server's close, or a negative number on failure.
double fetch(int port, std::size_t bodyBytes) {
    const auto start = Clock::now();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const sockaddr_in to = addressOf("127.0.0.1", port);
    std::string response;
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
              send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request - 1);
    char buffer[65536];
    for (ssize_t got; ok && (got = recv(fd, buffer, sizeof buffer, 0)) != 0;) {
        if (got < 0) ok = false;
        else response.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    const std::size_t header = response.find("\r\n\r\n");
    ok = ok && response.compare(0, 12, "HTTP/1.0 200") == 0 && header != std::string::npos &&
         response.size() - header - 4 == bodyBytes;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return ok ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: crowd PORT BODY_BYTES CONNECTIONS FETCHES\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::size_t bodyBytes = std::strtoul(argv[2], nullptr, 10);
    const int connections = std::atoi(argv[3]);
    const int fetches = std::atoi(argv[4]);

    // Every crowd connection is a descriptor: raise the soft limit as far as needed, within
    // the hard one.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    const rlim_t wanted = static_cast<rlim_t>(connections) + 256;
    if (files.rlim_cur < wanted) {
        files.rlim_cur = std::min(wanted, files.rlim_max);
        setrlimit(RLIMIT_NOFILE, &files);
    }

    std::atomic<bool> on{true};
    Crowd crowd(port, connections);
    std::thread crowding([&] { crowd.run(on); });
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the crowd in place

    std::vector<double> times;
    int errors = 0;
    const auto start = Clock::now();
    for (int i = 0; i < fetches; ++i) {
        const double ms = fetch(port, bodyBytes);
        if (ms < 0) ++errors;
        else times.push_back(ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count() + 2;
    on = false;
    crowding.join();

    std::sort(times.begin(), times.end());
    const auto at = [&](double q) {
        return times.empty() ? 0.0 : times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))];
    };
    std::printf("%d %.2f %.2f %.2f %d %.0f\n", connections, at(0.5), at(0.99), times.empty() ? 0.0 : times.back(),
                errors, crowd.reopened / seconds);
    return 0;
}
