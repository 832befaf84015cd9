// Publishes the signature image over HTTP: every request, whatever it asks for, gets the image
// file as it is on disk at that moment, or a short not-found text when the file cannot be read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "platform/platform.h"

class SigServer {
public:
    // How much one server takes from its clients. The defaults are the plugin's; tests shorten
    // the times.
    struct Limits {
        // Connections served at once; further ones wait in the listening socket's backlog.
        std::size_t connections = 512;
        // Connections from one client address (an IPv6 client: its /64 network); further ones
        // are closed as soon as they are accepted. A forum page needs one, an office behind
        // one address a few dozen.
        std::size_t perAddress = 32;
        // Once connections near their limit (seven eighths of it), those that have not sent a
        // whole request this long after connecting are closed to make room, oldest first.
        std::chrono::milliseconds requestGrace = std::chrono::seconds(1);
        // A client that takes no byte of its response for this long is cut off (with a reset).
        std::chrono::milliseconds sendStall = std::chrono::seconds(30);
    };

    // Starts the socket library and binds the low 16 bits of port on every local address, IPv6
    // and IPv4 (one dual-stack socket, or an IPv4 and an IPv6 socket where the system has no
    // dual stack, or IPv4 alone where it has no IPv6), without listening yet. Raises a
    // FailureMessage ("Could not initialise sockets!", "Could not create a socket!", "Could not
    // bind the socket to port <port>. Port already used.") and then leaves nothing open.
    explicit SigServer(int port);
    SigServer(int port, const Limits& limits);
    SigServer(const SigServer&) = delete;
    SigServer& operator=(const SigServer&) = delete;

    // Stops serving if need be and releases the sockets.
    ~SigServer();

    // Starts listening and serving file (copied) on a thread of its own. alias is the name the
    // settings give the image; since every path gets the image, nothing reads it. Raises
    // "Already serving, can't serve two files in one instance!" while serving; the file already
    // served then goes on being served. After stop it may serve again.
    void serve(const char* file, const char* alias);

    // Wakes the server thread, which closes every client connection (resetting those whose
    // response is unfinished) and ends, and waits for it: returns at once whatever the clients
    // are doing. The sockets keep listening; connections then wait unanswered until the next
    // serve or the destructor.
    void stop();

    // The server thread's body: answers connections until stop.
    static void serverThread(SigServer* server);

private:
    void release();

    std::string file;
    platform::Socket listenSocket = platform::invalidSocket;      // dual stack, or IPv4
    platform::Socket listenSocketIpv6 = platform::invalidSocket;  // only beside an IPv4 one
    std::atomic<bool> running{false};
    std::thread thread;
    int port;
    Limits limits;
    platform::SocketWatch* watch = nullptr;  // what the server thread waits on; stop wakes it
};
