#include "sigserver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <memory>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "failure.h"
#include "makesig.h"
#include "support.h"

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Every wait in these tests ends by itself. This is a hang guard, not a speed requirement; it
// stays below the server's own request deadline, so a server that waited on one client before
// serving the next would fail rather than merely be slow.
constexpr auto guard = 2s;

// A port that was free a moment ago.
int freePort() {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    return ntohs(address.sin_port);
}

int openDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

struct Received {
    std::string bytes;
    bool reset = false;     // the connection ended with a reset instead of an orderly close
    bool timedOut = false;  // the guard ran out before the end
};

// One client connection to the server from a loopback address: from an IPv4 one (127.0.0.x) to
// 127.0.0.1, from ::1 to ::1.
class Client {
public:
    explicit Client(int port, int receiveBuffer = 0, const std::string& from = "127.0.0.1")
        : fd(socket(from.find(':') == std::string::npos ? AF_INET : AF_INET6, SOCK_STREAM, 0)) {
        if (receiveBuffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (from.find(':') == std::string::npos) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            inet_pton(AF_INET, from.c_str(), &address.sin_addr);
            // The port is picked at connect, as for any client: a port taken by bind could be
            // one another test has just found free for its server.
            const int noPort = 1;
            setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &noPort, sizeof noPort);
            bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        } else {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(static_cast<std::uint16_t>(port));
            address.sin6_addr = in6addr_loopback;
            connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        }
    }
    ~Client() { close(fd); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected = false;

    void send(const std::string& bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0) return;
            done += static_cast<std::size_t>(sent);
        }
    }
    void endSending() { shutdown(fd, SHUT_WR); }

    // Waits until something arrives (the server's end included) or the time runs out.
    bool awaitData(std::chrono::milliseconds within = guard) {
        pollfd wait{fd, POLLIN, 0};
        return poll(&wait, 1, static_cast<int>(within.count())) == 1;
    }

    // Whether the server has ended the connection, by a close or a reset, with nothing unread.
    bool ended() {
        char byte;
        const ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    Received readToEnd(std::size_t atMost = SIZE_MAX) {
        Received got;
        const auto until = Clock::now() + guard;
        char buffer[65536];
        while (got.bytes.size() < atMost) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd wait{fd, POLLIN, 0};
            if (left <= 0 || poll(&wait, 1, static_cast<int>(left)) != 1) {
                got.timedOut = true;
                break;
            }
            const ssize_t count = recv(fd, buffer, std::min(sizeof buffer, atMost - got.bytes.size()), 0);
            if (count <= 0) {
                got.reset = count < 0;
                break;
            }
            got.bytes.append(buffer, static_cast<std::size_t>(count));
        }
        return got;
    }

private:
    int fd;
};

const std::string plainRequest = "GET /sig.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: image/*\r\n\r\n";

Received fetch(int port, const std::string& request = plainRequest, const std::string& from = "127.0.0.1") {
    Client client(port, 0, from);
    if (!client.connected) return {"", true, false};
    client.send(request);
    return client.readToEnd();
}

// A request of exactly size bytes (at least a few dozen), padded with a cookie like a browser's.
std::string requestOfSize(std::size_t size) {
    const std::string start = "GET /sig.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'c') + end;
}

std::string headerOf(const std::string& response) {
    return response.substr(0, response.find("\r\n\r\n") + 4);
}

std::string bodyOf(const std::string& response) {
    const std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

std::string entityTagIn(const std::string& response) {
    const std::size_t start = response.find("\r\nETag: ");
    if (start == std::string::npos) return "";
    const std::size_t from = start + 8;
    return response.substr(from, response.find("\r\n", from) - from);
}

std::string imageResponse(const std::string& body, const std::string& tag) {
    return "HTTP/1.0 200 OK\r\n"
           "Content-type: image/jpeg\r\n"
           "Cache-control: no-cache\r\n"
           "Server: Tolvane\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n"
           "ETag: " + tag + "\r\n"
           "Connection: close\r\n"
           "\r\n" + body;
}

const std::string notFoundResponse =
    "HTTP/1.0 404 Not found\r\n"
    "Content-type: text/plain\r\n"
    "Server: Tolvane\r\n"
    "Content-Length: 44\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Signature not found, sorry, come back later.";

std::string jpegLikeBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    if (size >= 2) bytes.replace(0, 2, "\xFF\xD8");
    return bytes;
}

// Expects the whole image response for body, ended by an orderly close; returns its tag.
std::string expectImage(const Received& got, const std::string& body) {
    EXPECT_FALSE(got.reset);
    EXPECT_FALSE(got.timedOut);
    const std::string tag = entityTagIn(got.bytes);
    EXPECT_EQ(tag.size(), 18u) << "a quoted tag";
    EXPECT_EQ(got.bytes, imageResponse(body, tag));
    return tag;
}

// Once a fetch made after them is answered, the server has accepted every connection made
// before it: the listening socket hands them out in order.
void awaitAccepted(int port) {
    EXPECT_FALSE(fetch(port).timedOut);
}

class SigServerTest : public ::testing::Test {
protected:
    void serveImage(const std::string& bytes) {
        writeFile(imagePath, bytes);
        server.serve(imagePath.c_str(), "sig");
    }

    TempDir folder;
    std::string imagePath = folder / "sig.jpg";
    int port = freePort();
    SigServer server{port};
};

TEST_F(SigServerTest, AnswersOverIpv4AndIpv6WithTheWholeFileAsItIsOrNotFound) {
    server.serve(imagePath.c_str(), "sig");
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file at all
        bool folderInstead;
    };
    const Case cases[] = {
        {"image", jpegLikeBytes(43000), false},
        {"empty file", std::string(), false},
        {"1024 bytes", jpegLikeBytes(1024), false},
        {"missing", std::nullopt, false},
        {"a folder", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(imagePath);
        if (c.content) writeFile(imagePath, *c.content);
        if (c.folderInstead) std::filesystem::create_directory(imagePath);

        for (const char* from : {"127.0.0.1", "::1"}) {
            SCOPED_TRACE(from);
            const Received got = fetch(port, plainRequest, from);
            if (c.content) {
                expectImage(got, *c.content);
            } else {
                EXPECT_EQ(got.bytes, notFoundResponse);
                EXPECT_FALSE(got.reset);
            }
        }
    }
}

TEST_F(SigServerTest, AnyRequestOfAnySizeGetsTheWholeImageAndAnOrderlyClose) {
    const std::string image = jpegLikeBytes(43000);
    serveImage(image);
    struct Case {
        const char* name;
        std::string request;
        bool endSending;  // the client half-closes after its request
    };
    const Case cases[] = {
        {"nothing sent", "", true},
        {"600 bytes, as a browser's image request", requestOfSize(600), false},
        {"2 KB", requestOfSize(2048), false},
        {"over 8 KiB", requestOfSize(20000), false},
        {"over 8 KiB, then half-closed", requestOfSize(20000), true},
        {"another path and method", "POST /other HTTP/1.1\r\nHost: x\r\n\r\n", false},
        {"bare line feeds", "GET / HTTP/1.0\n\n", false},
        {"not HTTP at all", "hello\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port);
        ASSERT_TRUE(client.connected);
        client.send(c.request);
        if (c.endSending) client.endSending();
        expectImage(client.readToEnd(), image);
    }
}

TEST_F(SigServerTest, HeadGetsTheHeaderAloneAndAMatchingTagGetsNotModified) {
    const std::string image = jpegLikeBytes(5000);
    serveImage(image);
    const std::string full = fetch(port).bytes;
    const std::string tag = entityTagIn(full);

    EXPECT_EQ(fetch(port, "HEAD /sig.jpg HTTP/1.1\r\nHost: x\r\n\r\n").bytes, headerOf(full));

    const std::string notModified =
        "HTTP/1.0 304 Not Modified\r\n"
        "Cache-control: no-cache\r\n"
        "Server: Tolvane\r\n"
        "ETag: " + tag + "\r\n"
        "Connection: close\r\n"
        "\r\n";
    struct Case {
        std::string ifNoneMatch;
        bool matches;
    };
    const Case cases[] = {
        {tag, true},
        {"W/" + tag, true},
        {"\"other\", " + tag, true},
        {"*", true},
        {"\"other\"", false},
        {tag.substr(1, 16), false},  // unquoted
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ifNoneMatch);
        const Received got =
            fetch(port, "GET /sig.jpg HTTP/1.1\r\nif-none-match: " + c.ifNoneMatch + "\r\n\r\n");
        EXPECT_EQ(got.bytes, c.matches ? notModified : full);
    }

    // A new image makes the old tag stale.
    const std::string newer = jpegLikeBytes(5001);
    writeFile(imagePath, newer);
    const Received got = fetch(port, "GET / HTTP/1.1\r\nIf-None-Match: " + tag + "\r\n\r\n");
    EXPECT_NE(expectImage(got, newer), tag);
}

TEST_F(SigServerTest, AClientThatClosesMidBodyHarmsNobody) {
    const std::string image = jpegLikeBytes(8 << 20);
    serveImage(image);
    {
        Client client(port, 4096);
        client.send(plainRequest);
        ASSERT_TRUE(client.awaitData());
        EXPECT_EQ(client.readToEnd(1000).bytes.size(), 1000u);
    }  // closed with most of the image unread
    expectImage(fetch(port), image);
}

TEST_F(SigServerTest, SilentTricklingAndSlowReadingClientsDelayNobody) {
    // Larger than both ends' socket buffers, so the slow reader really holds up its response.
    const std::string image = jpegLikeBytes(8 << 20);
    serveImage(image);

    Client silent(port);
    Client trickling(port);
    Client slowReader(port, 4096);
    slowReader.send(plainRequest);  // and never reads
    const std::string request = plainRequest;
    for (std::size_t sent = 0; sent < 2; ++sent) {
        trickling.send(request.substr(sent, 1));
        for (int i = 0; i < 3; ++i) expectImage(fetch(port), image);
        std::this_thread::sleep_for(1s);  // one byte a second
    }
}

TEST(SigServerStop, ReturnsPromptlyWhateverTheClientsAreDoingAndClosesThem) {
    enum class Situation { neverServed, idle, silentClient, midResponse };
    for (const Situation situation : {Situation::neverServed, Situation::idle, Situation::silentClient,
                                      Situation::midResponse}) {
        for (const char* from : {"127.0.0.1", "::1"}) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(situation) << " from " << from);
            TempDir folder;
            const std::string image = jpegLikeBytes(8 << 20);
            writeFile(folder / "sig.jpg", image);
            const int port = freePort();
            SigServer server(port);
            if (situation != Situation::neverServed) server.serve((folder / "sig.jpg").c_str(), "sig");

            std::optional<Client> client;
            if (situation == Situation::silentClient || situation == Situation::midResponse) {
                client.emplace(port, 4096, from);
                ASSERT_TRUE(client->connected);
            }
            if (situation == Situation::silentClient) awaitAccepted(port);
            if (situation == Situation::midResponse) {
                client->send(plainRequest);
                ASSERT_TRUE(client->awaitData());
            }

            const auto start = Clock::now();
            server.stop();
            EXPECT_LT(Clock::now() - start, 1s);

            if (client) {
                const Received rest = client->readToEnd();
                EXPECT_FALSE(rest.timedOut) << "the connection is closed";
                if (situation == Situation::silentClient) {
                    EXPECT_EQ(rest.bytes, "");
                } else {
                    EXPECT_TRUE(rest.reset) << "a response cut off ends in a reset";
                    EXPECT_LT(rest.bytes.size(), image.size());
                }
            }
        }
    }
}

TEST_F(SigServerTest, ServesAgainAfterStopAndNotTwiceAtOnce) {
    const std::string first = jpegLikeBytes(3000);
    serveImage(first);
    try {
        server.serve((folder / "other.jpg").c_str(), "other");
        ADD_FAILURE() << "no failure raised";
    } catch (const FailureMessage& failure) {
        EXPECT_STREQ(failure.what(), "Already serving, can't serve two files in one instance!");
    }
    expectImage(fetch(port), first);

    server.stop();
    const std::string second = jpegLikeBytes(4000);
    writeFile(folder / "other.jpg", second);
    server.serve((folder / "other.jpg").c_str(), "other");
    expectImage(fetch(port), second);
}

TEST(SigServerPort, ATakenPortGivesTheBindTextWithThePortAsGivenAndLeavesNothingOpen) {
    // Taken for IPv4 alone, or for IPv6 alone: either way the port is not ours.
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        const int port = freePort();
        const int taken = socket(family, SOCK_STREAM, 0);
        sockaddr_in address4{};
        address4.sin_family = AF_INET;
        address4.sin_port = htons(static_cast<std::uint16_t>(port));
        sockaddr_in6 address6{};
        address6.sin6_family = AF_INET6;
        address6.sin6_port = htons(static_cast<std::uint16_t>(port));
        const int v6only = 1;
        setsockopt(taken, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
        ASSERT_EQ(family == AF_INET ? bind(taken, reinterpret_cast<sockaddr*>(&address4), sizeof address4)
                                    : bind(taken, reinterpret_cast<sockaddr*>(&address6), sizeof address6),
                  0);
        ASSERT_EQ(listen(taken, 1), 0);

        const int before = openDescriptors();
        for (const int given : {port, port + 65536, port - 65536}) {
            try {
                SigServer server(given);
                ADD_FAILURE() << given << " was bound";
            } catch (const FailureMessage& failure) {
                EXPECT_EQ(failure.text(),
                          "Could not bind the socket to port " + std::to_string(given) + ". Port already used.");
            }
        }
        EXPECT_EQ(openDescriptors(), before);
        close(taken);
    }
}

TEST(SigServerPort, OneServerHoldsItsPortFromBindingOn) {
    const int port = freePort();
    SigServer first(port);
    EXPECT_THROW(SigServer second(port), FailureMessage) << "while only bound";
    TempDir folder;
    first.serve((folder / "sig.jpg").c_str(), "sig");
    EXPECT_THROW(SigServer second(port), FailureMessage) << "while serving";
}

TEST(SigServerPort, BindsTheLow16BitsAndRebindsRightAfterShutDown) {
    TempDir folder;
    const std::string image = jpegLikeBytes(2000);
    writeFile(folder / "sig.jpg", image);
    const int port = freePort();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Each round closes connections first, so the next one finds them in TIME_WAIT.
        SigServer server(port + 65536);
        EXPECT_FALSE(Client(port).connected) << "refused until serving starts";
        EXPECT_FALSE(Client(port, 0, "::1").connected) << "refused until serving starts";
        server.serve((folder / "sig.jpg").c_str(), "sig");
        for (const char* from : {"127.0.0.1", "::1", "127.0.0.1"}) expectImage(fetch(port, plainRequest, from), image);
    }
}

TEST(SigServerLifetime, LeavesNoDescriptorOpen) {
    TempDir folder;
    writeFile(folder / "sig.jpg", jpegLikeBytes(2000));
    const int port = freePort();
    const int before = openDescriptors();
    {
        SigServer server(port);
        server.serve((folder / "sig.jpg").c_str(), "sig");
        fetch(port);
        Client silent(port);
        Client silentIpv6(port, 0, "::1");
        ASSERT_TRUE(silent.connected && silentIpv6.connected);
        awaitAccepted(port);
    }  // destroyed while serving and while a client is connected
    EXPECT_EQ(openDescriptors(), before);
}

// The connection rules, each case a few waves of silent connections from one address after
// another, then a reader from elsewhere. The reader must get the image at once; per wave, how
// many of its oldest connections the server closed (within a range) and how many of its newest.
TEST(SigServerConnectionRules, OneAddressCannotCrowdOutAnother) {
    SigServer::Limits nearCap;
    nearCap.connections = 64;  // nearing it from 56 on
    struct Wave {
        const char* from;
        std::size_t connections;
        bool thenWaitOutTheGrace;
        std::size_t oldestClosedAtLeast, oldestClosedAtMost, newestClosed;
    };
    struct Case {
        const char* name;
        SigServer::Limits limits;
        std::vector<Wave> waves;
        const char* reader;
    };
    const Case cases[] = {
        {"past 32 from one address, the rest closed at once", {}, {{"127.0.0.2", 40, false, 0, 0, 8}}, "127.0.0.1"},
        {"the same over IPv6", {}, {{"::1", 40, false, 0, 0, 8}}, "127.0.0.1"},
        {"one address's share leaves room for others", {},
         {{"127.0.0.2", 32, false, 0, 0, 0}, {"127.0.0.3", 32, false, 0, 0, 0}}, "::1"},
        {"near the cap, silent ones past the grace go first, oldest first", nearCap,
         {{"127.0.0.2", 32, true, 1, 32, 0}, {"127.0.0.3", 28, false, 0, 0, 0}}, "127.0.0.1"},
    };
    TempDir folder;
    const std::string image = jpegLikeBytes(3000);
    writeFile(folder / "sig.jpg", image);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = freePort();
        SigServer server(port, c.limits);
        server.serve((folder / "sig.jpg").c_str(), "sig");
        std::vector<std::vector<std::unique_ptr<Client>>> waves;
        for (const Wave& wave : c.waves) {
            waves.emplace_back();
            for (std::size_t i = 0; i < wave.connections; ++i) {
                waves.back().push_back(std::make_unique<Client>(port, 0, wave.from));
                ASSERT_TRUE(waves.back().back()->connected);
            }
            if (wave.thenWaitOutTheGrace) {
                awaitAccepted(port);
                std::this_thread::sleep_for(c.limits.requestGrace + 200ms);
            }
        }
        // Served in the order they came, so every connection before it has been dealt with.
        const auto start = Clock::now();
        expectImage(fetch(port, plainRequest, c.reader), image);
        EXPECT_LT(Clock::now() - start, 1s);

        for (std::size_t w = 0; w < waves.size(); ++w) {
            SCOPED_TRACE(c.waves[w].from);
            std::vector<bool> ended;
            for (const auto& client : waves[w]) ended.push_back(client->ended());
            std::size_t oldest = 0;
            while (oldest < ended.size() && ended[oldest]) ++oldest;
            std::size_t newest = 0;
            while (newest < ended.size() - oldest && ended[ended.size() - 1 - newest]) ++newest;
            if (oldest == ended.size()) newest = 0;
            EXPECT_GE(oldest, c.waves[w].oldestClosedAtLeast);
            EXPECT_LE(oldest, c.waves[w].oldestClosedAtMost);
            EXPECT_EQ(newest, c.waves[w].newestClosed);
            EXPECT_EQ(std::count(ended.begin(), ended.end(), true), static_cast<long>(oldest + newest))
                << "the ones closed are the oldest and the newest, none between";
        }
    }
}

// Sending is limited by progress: a client that keeps taking bytes gets the whole image however
// long that takes; one that stops is cut off with a reset, never an orderly end.
TEST(SigServerSending, AClientThatKeepsReceivingIsNeverCutOffOneThatStopsIsReset) {
    SigServer::Limits limits;
    limits.sendStall = 400ms;
    TempDir folder;
    const int port = freePort();
    SigServer server(port, limits);
    server.serve((folder / "sig.jpg").c_str(), "sig");

    // The one that stops gets an image larger than what both ends' buffers take.
    for (const auto& [keepsReceiving, size] : {std::pair{true, 2 << 20}, std::pair{false, 8 << 20}}) {
        SCOPED_TRACE(keepsReceiving ? "keeps receiving" : "stops");
        const std::string image = jpegLikeBytes(static_cast<std::size_t>(size));
        writeFile(folder / "sig.jpg", image);
        const std::size_t whole = imageResponse(image, "\"0123456789abcdef\"").size();
        Client client(port, 4096);
        client.send(plainRequest);
        std::string got;
        const auto start = Clock::now();
        if (keepsReceiving) {
            // 32 KB every 20 ms: over a second in all, many times the stall limit.
            while (got.size() < whole && Clock::now() - start < 10s) {
                const Received part = client.readToEnd(std::min<std::size_t>(32768, whole - got.size()));
                got += part.bytes;
                if (part.reset || part.timedOut) break;
                std::this_thread::sleep_for(20ms);
            }
            EXPECT_GT(Clock::now() - start, 2 * limits.sendStall);
            const Received end = client.readToEnd();
            EXPECT_FALSE(end.reset || end.timedOut);
            got += end.bytes;
            EXPECT_EQ(bodyOf(got), image);
        } else {
            got = client.readToEnd(1000).bytes;
            ASSERT_TRUE(client.awaitData());
            std::this_thread::sleep_for(limits.sendStall);
            // Whatever was under way still comes, then the reset; no orderly end.
            Received rest;
            for (int i = 0; i < 20 && !rest.reset; ++i) {
                rest = client.readToEnd();
                got += rest.bytes;
            }
            EXPECT_TRUE(rest.reset);
            EXPECT_LT(got.size(), whole);
        }
    }
}

TEST_F(SigServerTest, EveryBodyIsAWholeImageWhileTheRendererReplacesIt) {
    writeTemplate(folder / "src.png", 160, 40, 255, 255, 255);
    MakeSig sig(folder / "src.png", imagePath, TEST_FONT);
    const std::vector<std::string> texts = {"Playing: one", "Paused: two", "Stopped"};
    std::set<std::string> versions;
    for (const std::string& text : texts) {
        sig.make(text, 5, 25, 12, 0, 0, 0);
        versions.insert(readFile(imagePath));
    }
    ASSERT_EQ(versions.size(), texts.size());
    server.serve(imagePath.c_str(), "sig");

    // Renders until the fetching below ends, however it ends.
    struct Renderer {
        std::atomic<bool> on{true};
        std::thread thread;
        ~Renderer() {
            on = false;
            thread.join();
        }
    } renderer;
    renderer.thread = std::thread([&] {
        for (int i = 0; renderer.on && i < 100000; ++i) sig.make(texts[i % texts.size()], 5, 25, 12, 0, 0, 0);
    });
    std::set<std::string> seen;
    const auto until = Clock::now() + guard;
    for (int i = 0; i < 200 || (seen.size() < versions.size() && Clock::now() < until); ++i) {
        const Received got = fetch(port);
        ASSERT_FALSE(got.reset || got.timedOut);
        ASSERT_EQ(headerOf(got.bytes).substr(0, 17), "HTTP/1.0 200 OK\r\n");
        ASSERT_EQ(versions.count(bodyOf(got.bytes)), 1u) << "response " << i;
        seen.insert(bodyOf(got.bytes));
    }
    EXPECT_EQ(seen, versions) << "the file was replaced while clients fetched it";
}

}  // namespace
