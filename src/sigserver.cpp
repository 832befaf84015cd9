#include "sigserver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "asciitext.h"
#include "failure.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Browsers send 0.5 to 1 KB, more with cookies; the rest of a longer request is drained unread.
constexpr std::size_t maxRequestBytes = 8 * 1024;
constexpr auto requestTimeout = seconds(5);
// Bounds a client that stops reading the image.
constexpr auto sendTimeout = seconds(30);
// After our end of the response: what a client may still send before we close. Closing with
// unread bytes would reset the connection and could destroy the image in the client's buffers.
constexpr std::size_t maxDrainBytes = 64 * 1024;
constexpr auto drainTimeout = seconds(2);
// Further connections wait in the listening socket's backlog.
constexpr std::size_t maxConnections = 512;
static_assert(maxConnections + 1 <= platform::maxWatchedSockets, "the listener is watched too");
// When the system refuses to accept (out of descriptors), the listener stays ready; waiting a
// little instead of retrying keeps the thread from spinning.
constexpr auto acceptPause = milliseconds(50);

// ---- Requests --------------------------------------------------------------------------------

// All of a request that matters: every request gets the image, a HEAD request without its body,
// and a revalidation whose tag still matches gets "not modified".
struct Request {
    bool head = false;
    std::string ifNoneMatch;
};

using ascii::trim;

// Whatever arrived, complete or not: a cut-off request is answered like any other.
Request parseRequest(std::string_view bytes) {
    Request request;
    bool firstLine = true;
    while (!bytes.empty()) {
        const std::size_t end = std::min(bytes.find('\n'), bytes.size());
        const std::string_view line = trim(bytes.substr(0, end));
        bytes.remove_prefix(std::min(end + 1, bytes.size()));
        if (firstLine) {
            request.head = line.substr(0, 5) == "HEAD ";
            firstLine = false;
            continue;
        }
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !ascii::sameIgnoringCase(line.substr(0, colon), "If-None-Match"))
            continue;
        if (!request.ifNoneMatch.empty()) request.ifNoneMatch += ',';
        request.ifNoneMatch += trim(line.substr(colon + 1));
    }
    return request;
}

// If-None-Match compares weakly: W/"x" matches "x", and "*" matches any image.
bool tagListMatches(std::string_view list, std::string_view tag) {
    while (!list.empty()) {
        const std::size_t comma = std::min(list.find(','), list.size());
        std::string_view candidate = trim(list.substr(0, comma));
        list.remove_prefix(std::min(comma + 1, list.size()));
        if (candidate.substr(0, 2) == "W/") candidate.remove_prefix(2);
        if (candidate == "*" || candidate == tag) return true;
    }
    return false;
}

// ---- Responses -------------------------------------------------------------------------------

// One whole response, sent as it is to every connection that gets this answer. The image is
// handed to the system once, so that sending it to each client does not copy it again.
class ResponseBytes {
public:
    ResponseBytes(std::string bytes, bool share)
        : bytes(std::move(bytes)),
          headerLength(this->bytes.find("\r\n\r\n") + 4),
          shared(share ? platform::shareBytes(this->bytes.data(), this->bytes.size()) : nullptr) {}
    ~ResponseBytes() { platform::releaseSharedBytes(shared); }
    ResponseBytes(const ResponseBytes&) = delete;
    ResponseBytes& operator=(const ResponseBytes&) = delete;

    std::size_t size() const { return bytes.size(); }
    std::size_t header() const { return headerLength; }

    platform::IoResult sendSome(platform::Socket socket, std::size_t from, std::size_t to) const {
        if (shared) return platform::sendSharedSome(socket, shared, from, to - from);
        return platform::sendSome(socket, bytes.data() + from, to - from);
    }

private:
    std::string bytes;
    std::size_t headerLength;
    platform::SharedBytes* shared;
};

// What one connection sends: a response, whole or (for HEAD) its header alone.
struct Response {
    std::shared_ptr<const ResponseBytes> bytes;
    std::size_t length = 0;
};

std::string entityTag(const std::string& body) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const char c : body) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    char tag[24];
    std::snprintf(tag, sizeof tag, "\"%016llx\"", static_cast<unsigned long long>(hash));
    return tag;
}

// Builds the answer to each request from the file as it is now. The image response is kept as
// long as the file at the path is the very version it was read from, which costs one look at
// the file's identity, size and times per request instead of reading it whole.
class ResponseMaker {
public:
    explicit ResponseMaker(std::string file) : file(std::move(file)) {}

    Response answer(const Request& request) {
        platform::FileVersion current;
        if (!image || !platform::currentFileVersion(file, &current) || current != version) {
            if (!platform::readWholeFile(file, &fresh, &version)) {
                image.reset();
                return respond(notFound(), request.head);
            }
            rebuild();
        }
        if (!request.ifNoneMatch.empty() && tagListMatches(request.ifNoneMatch, tag))
            return respond(notModified, request.head);
        return respond(image, request.head);
    }

private:
    using Bytes = std::shared_ptr<const ResponseBytes>;

    static Response respond(const Bytes& bytes, bool head) {
        return {bytes, head ? bytes->header() : bytes->size()};
    }

    static const Bytes& notFound() {
        static const Bytes bytes = [] {
            const std::string body = "Signature not found, sorry, come back later.";
            return std::make_shared<const ResponseBytes>(
                "HTTP/1.0 404 Not found\r\n"
                "Content-type: text/plain\r\n"
                "Server: Tolvane\r\n"
                "Content-Length: " + std::to_string(body.size()) + "\r\n"
                "Connection: close\r\n"
                "\r\n" + body, false);
        }();
        return bytes;
    }

    void rebuild() {
        tag = entityTag(fresh);
        std::string bytes =
            "HTTP/1.0 200 OK\r\n"
            "Content-type: image/jpeg\r\n"
            "Cache-control: no-cache\r\n"
            "Server: Tolvane\r\n"
            "Content-Length: " + std::to_string(fresh.size()) + "\r\n"
            "ETag: " + tag + "\r\n"
            "Connection: close\r\n"
            "\r\n";
        bytes += fresh;
        image = std::make_shared<const ResponseBytes>(std::move(bytes), true);
        notModified = std::make_shared<const ResponseBytes>(
            "HTTP/1.0 304 Not Modified\r\n"
            "Cache-control: no-cache\r\n"
            "Server: Tolvane\r\n"
            "ETag: " + tag + "\r\n"
            "Connection: close\r\n"
            "\r\n", false);
    }

    std::string file;
    std::string fresh;  // kept between reads only to reuse its memory
    platform::FileVersion version;  // of the file image was made from
    Bytes image;
    std::string tag;
    Bytes notModified;
};

// ---- One client connection -------------------------------------------------------------------

// Reads the request to its blank line, sends the response, ends our side and drains what the
// client still sends until it closes: a close with nothing unread never resets the connection.
// Each phase has its own deadline; nothing here ever blocks.
class Connection {
public:
    Connection(platform::Socket socket, Clock::time_point now)
        : socket(socket), deadline(now + requestTimeout) {}
    ~Connection() {
        if (watch) platform::closeWatchedSocket(watch, socket);
        else platform::closeSocket(socket);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Clock::time_point due() const { return deadline; }
    bool finished() const { return phase == Phase::finished; }
    // Only waiting for the client to close.
    bool draining() const { return phase == Phase::draining; }
    // What the socket waits for now.
    unsigned wanted() const { return phase == Phase::sending ? platform::writable : platform::readable; }

    // The socket is ready for what it waits for.
    void proceed(ResponseMaker& responses, Clock::time_point now) {
        if (phase == Phase::reading) readRequest(responses, now);
        else if (phase == Phase::sending) sendResponse(now);
        else if (phase == Phase::draining) drain();
    }

    // The phase's deadline has passed. A slow request is answered with what has arrived.
    void expire(ResponseMaker& responses, Clock::time_point now) {
        if (phase == Phase::reading) respond(responses, now);
        else phase = Phase::finished;
    }

    // Makes target the one watch that waits on the socket, for what it wants now.
    void watchIn(platform::SocketWatch* target) {
        if (target == watch && wanted() == watched) return;
        if (watch && watch != target) platform::unwatchSocket(watch, socket);
        if (platform::watchSocket(target, socket, wanted())) {
            watch = target;
            watched = wanted();
        } else {
            watch = nullptr;
            phase = Phase::finished;
        }
    }

private:
    enum class Phase { reading, sending, draining, finished };

    void readRequest(ResponseMaker& responses, Clock::time_point now) {
        char buffer[maxRequestBytes];
        for (;;) {
            const std::size_t before = request.size();
            const platform::IoResult got = platform::receiveSome(socket, buffer, maxRequestBytes - before);
            request.append(buffer, got.bytes);
            if (got.status == platform::IoStatus::wouldBlock) return;
            if (got.status == platform::IoStatus::failed) {
                phase = Phase::finished;
                return;
            }
            // Ended by the client, complete, or as much as we read: answer in each case.
            if (got.status == platform::IoStatus::closed || request.size() == maxRequestBytes ||
                endsHeader(before)) {
                respond(responses, now);
                return;
            }
        }
    }

    // Looks for the blank line only where new bytes could complete it.
    bool endsHeader(std::size_t before) const {
        const std::size_t from = before < 3 ? 0 : before - 3;
        const std::string_view seen(request);
        return seen.find("\n\r\n", from) != std::string_view::npos ||
               seen.find("\n\n", from) != std::string_view::npos;
    }

    void respond(ResponseMaker& responses, Clock::time_point now) {
        response = responses.answer(parseRequest(request));
        std::string().swap(request);
        phase = Phase::sending;
        deadline = now + sendTimeout;
        sendResponse(now);  // the socket is almost always writable at once
    }

    void sendResponse(Clock::time_point now) {
        while (sent < response.length) {
            const platform::IoResult put = response.bytes->sendSome(socket, sent, response.length);
            if (put.status == platform::IoStatus::wouldBlock) return;
            if (put.status != platform::IoStatus::ok) {
                phase = Phase::finished;
                return;
            }
            sent += put.bytes;
        }
        response = {};
        platform::shutdownSending(socket);
        // The client closes once it has read the response; its close is what we wait for now.
        phase = Phase::draining;
        deadline = now + drainTimeout;
    }

    void drain() {
        char discarded[4096];
        for (;;) {
            const platform::IoResult got = platform::receiveSome(socket, discarded, sizeof discarded);
            if (got.status == platform::IoStatus::wouldBlock) return;
            drained += got.bytes;
            if (got.status != platform::IoStatus::ok || drained > maxDrainBytes) {
                phase = Phase::finished;
                return;
            }
        }
    }

    platform::Socket socket;
    platform::SocketWatch* watch = nullptr;  // the one that holds the socket, if any
    unsigned watched = 0;                    // what it waits for there
    Phase phase = Phase::reading;
    Clock::time_point deadline;
    std::string request;
    Response response;
    std::size_t sent = 0;
    std::size_t drained = 0;
};

// ---- The event loop --------------------------------------------------------------------------

// Serves every connection of one listening socket from one thread: waits for whichever socket
// is ready, the nearest deadline or a wake, and never waits on any single client.
//
// Connections that only wait for their client's close sit in a watch of their own that is looked
// at without waiting, on every pass and at least every lingerCheck: a client's close then never
// wakes the thread by itself, which under load halves the thread's wake-ups.
class ServingLoop {
public:
    ServingLoop(platform::Socket listener, platform::SocketWatch* watch, std::string file)
        : listener(listener),
          watch(watch),
          lingering(platform::openSocketWatch()),
          responses(std::move(file)) {}
    ~ServingLoop() {
        active.clear();
        draining.clear();
        platform::closeSocketWatch(lingering);
    }
    ServingLoop(const ServingLoop&) = delete;
    ServingLoop& operator=(const ServingLoop&) = delete;

    // Runs until keepRunning is clear; every client connection is closed on the way out, and
    // the listener stays in the watch, waiting for nothing.
    void run(const std::atomic<bool>& keepRunning) {
        listen(true);
        while (keepRunning.load()) {
            Clock::time_point now = Clock::now();
            if (now >= nextSweep) sweep(now);
            listen(active.size() + draining.size() < maxConnections && now >= acceptAgain);

            std::size_t count = 0;
            const platform::WaitResult result =
                platform::waitForSockets(watch, timeoutMs(now), ready.data(), ready.size(), &count);
            if (result == platform::WaitResult::failed) {
                // Not expected; the pause keeps a lasting failure from spinning the thread.
                std::this_thread::sleep_for(milliseconds(10));
                continue;
            }
            now = Clock::now();
            for (std::size_t i = 0; i < count; ++i) {
                if (ready[i].socket == listener) acceptPending(now, count > 1 ? acceptBatch : 1);
                else proceed(active, ready[i].socket, now);
            }
            if (!draining.empty()) lookAtLingering(now);
        }
        active.clear();
        draining.clear();
        listen(false);
    }

private:
    using Connections = std::unordered_map<platform::Socket, std::unique_ptr<Connection>>;

    static constexpr auto lingerCheck = milliseconds(10);
    static constexpr int acceptBatch = 8;

    // Closes the draining connections whose clients have closed, without waiting.
    void lookAtLingering(Clock::time_point now) {
        std::size_t count = 0;
        if (platform::waitForSockets(lingering, 0, ready.data(), ready.size(), &count) ==
            platform::WaitResult::failed)
            return;
        for (std::size_t i = 0; i < count; ++i) proceed(draining, ready[i].socket, now);
    }

    void listen(bool on) {
        if (on == listening) return;
        if (platform::watchSocket(watch, listener, on ? platform::readable : 0u)) listening = on;
    }

    void proceed(Connections& from, platform::Socket socket, Clock::time_point now) {
        const auto found = from.find(socket);
        if (found == from.end()) return;
        found->second->proceed(responses, now);
        place(from, found);
    }

    // Closes a finished connection, or puts it in the watch and the set for what it waits for,
    // and notes when its deadline falls due. Returns the next connection in from.
    Connections::iterator place(Connections& from, Connections::iterator connection) {
        Connection& c = *connection->second;
        if (c.finished()) return from.erase(connection);
        nextSweep = std::min(nextSweep, c.due());
        const bool linger = c.draining() && lingering;
        c.watchIn(linger ? lingering : watch);
        Connections& to = linger ? draining : active;
        if (c.finished()) return from.erase(connection);
        if (&to == &from) return std::next(connection);
        to.emplace(connection->first, std::move(connection->second));
        return from.erase(connection);
    }

    // Expires every connection whose deadline has passed and finds the next deadline.
    void sweep(Clock::time_point now) {
        nextSweep = Clock::time_point::max();
        for (Connections* set : {&active, &draining}) {
            for (auto connection = set->begin(); connection != set->end();) {
                if (connection->second->due() <= now) connection->second->expire(responses, now);
                connection = place(*set, connection);
            }
        }
    }

    int timeoutMs(Clock::time_point now) const {
        Clock::time_point until = nextSweep;
        if (!listening && active.size() + draining.size() < maxConnections)
            until = std::min(until, acceptAgain);
        if (!draining.empty()) until = std::min(until, now + lingerCheck);
        if (until == Clock::time_point::max()) return -1;
        if (until <= now) return 0;
        return static_cast<int>(std::chrono::ceil<milliseconds>(until - now).count());
    }

    // Takes up to most pending connections. One at a time when little is going on: the try
    // that finds none pending would be a call spent for nothing.
    void acceptPending(Clock::time_point now, int most) {
        for (int taken = 0; taken < most && active.size() + draining.size() < maxConnections; ++taken) {
            platform::Socket client = platform::invalidSocket;
            const platform::IoStatus status = platform::acceptConnection(listener, &client);
            if (status == platform::IoStatus::wouldBlock) return;
            if (status != platform::IoStatus::ok) {
                acceptAgain = now + acceptPause;
                return;
            }
            const auto added = active.emplace(client, std::make_unique<Connection>(client, now)).first;
            // Clients send their request right after connecting: it is usually here already.
            added->second->proceed(responses, now);
            place(active, added);
        }
    }

    platform::Socket listener;
    platform::SocketWatch* watch;
    platform::SocketWatch* lingering;  // without it, draining connections stay in watch
    bool listening = false;
    ResponseMaker responses;
    Connections active;
    Connections draining;
    std::vector<platform::ReadySocket> ready = std::vector<platform::ReadySocket>(128);
    Clock::time_point nextSweep = Clock::time_point::max();
    Clock::time_point acceptAgain{};
};

}  // namespace

SigServer::SigServer(int port) : address(static_cast<std::uint16_t>(port & 0xFFFF)), port(port) {
    if (!platform::startSockets()) throw FailureMessage("Could not initialise sockets!");
    listenSocket = platform::openTcpSocket();
    watch = listenSocket == platform::invalidSocket ? nullptr : platform::openSocketWatch();
    if (!watch) {
        platform::closeSocket(listenSocket);
        platform::stopSockets();
        throw FailureMessage("Could not create a socket!");
    }
    if (!platform::bindToAllAddresses(listenSocket, address)) {
        platform::closeSocketWatch(watch);
        platform::closeSocket(listenSocket);
        platform::stopSockets();
        throw FailureMessage("Could not bind the socket to port " + std::to_string(port) +
                             ". Port already used.");
    }
}

SigServer::~SigServer() {
    stop();
    platform::closeSocketWatch(watch);
    platform::closeSocket(listenSocket);
    platform::stopSockets();
}

void SigServer::serve(const char* file, const char* alias) {
    if (running.load()) throw FailureMessage("Already serving, can't serve two files in one instance!");
    this->file = file ? file : "";
    this->alias = alias ? alias : "";
    // A socket that cannot listen refuses every connection; there is no one to tell.
    platform::startListening(listenSocket);
    running.store(true);
    try {
        thread = std::thread(serverThread, this);
    } catch (const std::system_error&) {
        running.store(false);  // without a thread nobody answers; a later serve may try again
    }
}

void SigServer::stop() {
    running.store(false);
    if (!thread.joinable()) return;
    platform::wake(watch);
    thread.join();
}

void SigServer::serverThread(SigServer* server) {
    ServingLoop(server->listenSocket, server->watch, server->file).run(server->running);
}
