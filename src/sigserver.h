// Publishes the signature image over HTTP: every request, whatever it asks for, gets the image
// file as it is on disk at that moment, or a short not-found text when the file cannot be read.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/platform.h"

class SigServer {
public:
    // Starts the socket library and binds a socket to the low 16 bits of port on every local
    // IPv4 address, without listening yet. Raises a FailureMessage ("Could not initialise
    // sockets!", "Could not create a socket!", "Could not bind the socket to port <port>. Port
    // already used.") and then leaves nothing open.
    explicit SigServer(int port);
    SigServer(const SigServer&) = delete;
    SigServer& operator=(const SigServer&) = delete;

    // Stops serving if need be and releases the socket.
    ~SigServer();

    // Starts listening and serving file (copied, as is alias, which nothing reads) on a thread
    // of its own. Raises "Already serving, can't serve two files in one instance!" while
    // serving; the file already served then goes on being served. After stop it may serve again.
    void serve(const char* file, const char* alias);

    // Wakes the server thread, which closes every client connection and ends, and waits for it:
    // returns at once whatever the clients are doing. The socket keeps listening; connections
    // then wait unanswered until the next serve or the destructor.
    void stop();

    // The server thread's body: answers connections until stop.
    static void serverThread(SigServer* server);

private:
    std::string file;
    std::string alias;
    platform::Socket listenSocket = platform::invalidSocket;
    std::uint16_t address;  // the port bound, on every local IPv4 address
    std::atomic<bool> running{false};
    std::thread thread;
    int port;
    platform::SocketWatch* watch = nullptr;  // what the server thread waits on; stop wakes it
};
