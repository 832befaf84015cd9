// The socket calls of the platform seam that the server's own tests cannot reach directly: a send
// to a peer that has gone, and a wake from another thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/platform.h"

using namespace std::chrono_literals;

namespace {

// A listening socket of the seam on a port the system picks, and one connection to it from a
// plain client socket on 127.0.0.1.
class ConnectedPair {
public:
    ConnectedPair() {
        listener = platform::openTcpSocket();
        platform::bindToAllAddresses(listener, 0);
        platform::startListening(listener);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&address), &length);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        client = socket(AF_INET, SOCK_STREAM, 0);
        connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        for (int tries = 0; tries < 200; ++tries) {
            if (platform::acceptConnection(listener, &server) == platform::IoStatus::ok) break;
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
    int client = -1;
};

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
