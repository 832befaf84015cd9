// The socket calls of the platform seam that the server's own tests cannot reach directly: the
// stacks a listening socket takes, where a connection comes from, a send to a peer that has gone,
// a close with a reset, and a wake from another thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>

#include "platform/platform.h"

using namespace std::chrono_literals;

namespace {

// A listening socket of the seam for stack on a port the system picks, and one connection to it
// from a plain client socket on the loopback address of the client's family.
class ConnectedPair {
public:
    explicit ConnectedPair(platform::Stack stack = platform::Stack::dual, int clientFamily = AF_INET) {
        listener = platform::openTcpSocket(stack);
        platform::bindToAllAddresses(listener, stack, 0);
        platform::startListening(listener);
        sockaddr_in6 bound{};
        socklen_t length = sizeof bound;
        getsockname(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&bound), &length);
        client = socket(clientFamily, SOCK_STREAM, 0);
        if (clientFamily == AF_INET) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = bound.sin6_port;  // the same place in both forms
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connected = connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        } else {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = bound.sin6_port;
            address.sin6_addr = in6addr_loopback;
            connected = connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        }
        for (int tries = 0; connected && tries < 200; ++tries) {
            if (platform::acceptConnection(listener, &server, &peer) == platform::IoStatus::ok) break;
            std::this_thread::sleep_for(5ms);
        }
    }
    ~ConnectedPair() {
        if (client >= 0) close(client);
        platform::closeSocket(server);
        platform::closeSocket(listener);
    }

    // The client goes away with a reset, as a browser closing a tab may.
    void resetClient() {
        const linger abort{1, 0};
        setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(client);
        client = -1;
        std::this_thread::sleep_for(20ms);
    }

    platform::Socket listener = platform::invalidSocket;
    platform::Socket server = platform::invalidSocket;
    platform::PeerAddress peer;
    int client = -1;
    bool connected = false;
};

platform::PeerAddress peerAddress(std::initializer_list<int> bytes) {
    platform::PeerAddress address;
    int i = 0;
    for (const int byte : bytes) address.bytes[i++] = static_cast<std::uint8_t>(byte);
    return address;
}

TEST(PlatformSockets, EachStackTakesItsFamiliesAndTellsWhereAConnectionComesFrom) {
    const platform::PeerAddress ipv4 = peerAddress({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1});
    const platform::PeerAddress ipv6 = peerAddress({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    struct Case {
        platform::Stack stack;
        int clientFamily;
        bool taken;
        platform::PeerAddress peer;
    };
    const Case cases[] = {
        {platform::Stack::dual, AF_INET, true, ipv4},
        {platform::Stack::dual, AF_INET6, true, ipv6},
        {platform::Stack::ipv4, AF_INET, true, ipv4},
        {platform::Stack::ipv4, AF_INET6, false, {}},
        {platform::Stack::ipv6, AF_INET6, true, ipv6},
        {platform::Stack::ipv6, AF_INET, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "stack " << static_cast<int>(c.stack) << ", client family " << c.clientFamily);
        ConnectedPair pair(c.stack, c.clientFamily);
        ASSERT_NE(pair.listener, platform::invalidSocket);
        EXPECT_EQ(pair.server != platform::invalidSocket, c.taken);
        if (c.taken) {
            EXPECT_TRUE(pair.peer == c.peer);
        }
    }
}

TEST(PlatformSockets, ADualStackSocketHoldsThePortForBothFamilies) {
    ConnectedPair pair;
    sockaddr_in6 bound{};
    socklen_t length = sizeof bound;
    getsockname(static_cast<int>(pair.listener), reinterpret_cast<sockaddr*>(&bound), &length);
    for (const platform::Stack stack : {platform::Stack::ipv4, platform::Stack::ipv6, platform::Stack::dual}) {
        const platform::Socket second = platform::openTcpSocket(stack);
        EXPECT_FALSE(platform::bindToAllAddresses(second, stack, ntohs(bound.sin6_port))) << static_cast<int>(stack);
        platform::closeSocket(second);
    }
}

TEST(PlatformSockets, ResetOnCloseResetsAndAPlainCloseEndsInOrder) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "plain");
        ConnectedPair pair;
        ASSERT_NE(pair.server, platform::invalidSocket);
        ASSERT_EQ(platform::sendSome(pair.server, "abc", 3).bytes, 3u);
        if (reset) platform::resetOnClose(pair.server);
        platform::closeSocket(pair.server);
        pair.server = platform::invalidSocket;
        char buffer[16];
        ssize_t got = 0;
        std::string received;
        while ((got = recv(pair.client, buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<std::size_t>(got));
        if (reset) {
            EXPECT_LT(got, 0) << "a reset";
            EXPECT_EQ(errno, ECONNRESET);
        } else {
            EXPECT_EQ(got, 0) << "an orderly end";
            EXPECT_EQ(received, "abc");
        }
    }
}

TEST(PlatformSockets, SendingToAPeerThatHasGoneFailsWithoutASignal) {
    const std::string bytes(64 * 1024, 'x');
    platform::SharedBytes* shared = platform::shareBytes(bytes.data(), bytes.size());
    ASSERT_NE(shared, nullptr);
    for (const bool fromShared : {false, true}) {
        SCOPED_TRACE(fromShared ? "shared bytes" : "plain bytes");
        ConnectedPair pair;
        ASSERT_NE(pair.server, platform::invalidSocket);
        pair.resetClient();
        // The first send after the reset reports it; the ones after meet a broken pipe, which
        // is where a signal would come from.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const platform::IoResult result =
                fromShared ? platform::sendSharedSome(pair.server, shared, 0, bytes.size())
                           : platform::sendSome(pair.server, bytes.data(), bytes.size());
            EXPECT_EQ(result.status, platform::IoStatus::failed) << "attempt " << attempt;
        }
    }
    platform::releaseSharedBytes(shared);
}

TEST(PlatformSockets, AWakeFromAnotherThreadEndsTheWait) {
    platform::SocketWatch* watch = platform::openSocketWatch();
    ASSERT_NE(watch, nullptr);
    std::thread waker([watch] {
        std::this_thread::sleep_for(50ms);
        platform::wake(watch);
    });
    platform::ReadySocket ready[4];
    std::size_t count = 99;
    EXPECT_EQ(platform::waitForSockets(watch, 2000, ready, 4, &count), platform::WaitResult::woken);
    EXPECT_EQ(count, 0u);
    waker.join();
    // The wake is used up: the next wait runs to its time limit.
    EXPECT_EQ(platform::waitForSockets(watch, 10, ready, 4, &count), platform::WaitResult::timedOut);
    platform::closeSocketWatch(watch);
}

}  // namespace
