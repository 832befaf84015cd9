#include "sigserver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <cstring>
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
// After our end of the response, the client's close is awaited: the drain. What it may still
// send meanwhile is read and dropped, since closing with unread bytes would reset the
// connection and could destroy the image in the client's buffers.
constexpr std::size_t maxDrainBytes = 64 * 1024;
constexpr auto drainTimeout = seconds(2);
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

// The clients one limit counts together: an IPv4 address, or an IPv6 client's /64 network,
// which is what one home or office gets.
struct AddressGroup {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    bool operator==(const AddressGroup& other) const { return high == other.high && low == other.low; }
};

struct AddressGroupHash {
    std::size_t operator()(const AddressGroup& group) const {
        return std::hash<std::uint64_t>()(group.high * 0x9E3779B97F4A7C15ull ^ group.low);
    }
};

AddressGroup groupOf(const platform::PeerAddress& peer) {
    static const std::uint8_t mappedIpv4[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    AddressGroup group;
    std::memcpy(&group.high, peer.bytes, 8);
    if (std::memcmp(peer.bytes, mappedIpv4, sizeof mappedIpv4) == 0)
        std::memcpy(&group.low, peer.bytes + 8, 8);
    return group;
}

// Reads the request to its blank line, sends the response, ends our side and drains what the
// client still sends until it closes: a close with nothing unread never resets the connection.
// Each phase has its own deadline; nothing here ever blocks. A connection closed before its
// response is all sent is reset, so that the client cannot take a short image for a whole one.
class Connection {
public:
    Connection(platform::Socket socket, platform::SocketWatch* watch, AddressGroup from,
               Clock::time_point now, const SigServer::Limits& limits)
        : socket(socket), watch(watch), from(from), since(now), deadline(now + requestTimeout),
          sendStall(limits.sendStall) {}
    ~Connection() {
        if (sent < response.length) platform::resetOnClose(socket);
        platform::closeWatchedSocket(watch, socket);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Clock::time_point due() const { return deadline; }
    bool finished() const { return phase == Phase::finished; }
    const AddressGroup& address() const { return from; }
    // When it connected, while it has yet to send a whole request.
    bool awaitingRequest() const { return phase == Phase::reading; }
    Clock::time_point connected() const { return since; }

    // The socket is ready for what it waits for.
    void proceed(ResponseMaker& responses, Clock::time_point now) {
        if (phase == Phase::reading) readRequest(responses, now);
        else if (phase == Phase::sending) sendResponse(now);
        else if (phase == Phase::draining) drain();
    }

    // The phase's deadline has passed. A slow request is answered with what has arrived; a
    // client that has taken nothing for a while is cut off.
    void expire(ResponseMaker& responses, Clock::time_point now) {
        if (phase == Phase::reading) respond(responses, now);
        else phase = Phase::finished;
    }

    // Keeps the watch waiting for what the socket needs now.
    void update() {
        if (phase == Phase::finished) return;
        const unsigned wanted = phase == Phase::sending ? platform::writable : platform::readable;
        if (wanted == watched) return;
        if (platform::watchSocket(watch, socket, wanted)) watched = wanted;
        else phase = Phase::finished;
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
        deadline = now + sendStall;
        sendResponse(now);  // the socket is almost always writable at once
    }

    // Limited by progress, not by the clock: every byte the client takes gives it sendStall more.
    void sendResponse(Clock::time_point now) {
        while (sent < response.length) {
            const platform::IoResult put = response.bytes->sendSome(socket, sent, response.length);
            if (put.status == platform::IoStatus::wouldBlock) return;
            if (put.status != platform::IoStatus::ok) {
                phase = Phase::finished;
                return;
            }
            sent += put.bytes;
            deadline = now + sendStall;
        }
        response = {};
        sent = 0;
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
    platform::SocketWatch* watch;
    unsigned watched = 0;  // what the watch waits for on the socket
    AddressGroup from;
    Clock::time_point since;
    Phase phase = Phase::reading;
    Clock::time_point deadline;
    std::chrono::milliseconds sendStall;
    std::string request;
    Response response;
    std::size_t sent = 0;
    std::size_t drained = 0;
};

// ---- The event loop --------------------------------------------------------------------------

// Serves every connection of the listening sockets from one thread: waits for whichever socket
// is ready, the nearest deadline or a wake, and never waits on any single client. With nothing
// due it waits without a limit: an idle server does not wake.
class ServingLoop {
public:
    ServingLoop(std::vector<platform::Socket> listeners, platform::SocketWatch* watch, std::string file,
                const SigServer::Limits& limits)
        : listeners(std::move(listeners)),
          watch(watch),
          responses(std::move(file)),
          limits(limits),
          cap(std::min(limits.connections, platform::maxWatchedSockets - this->listeners.size())),
          nearCap(cap - cap / 8) {}
    ServingLoop(const ServingLoop&) = delete;
    ServingLoop& operator=(const ServingLoop&) = delete;

    // Runs until keepRunning is clear; every client connection is closed on the way out, and
    // the listeners stay in the watch, waiting for nothing.
    void run(const std::atomic<bool>& keepRunning) {
        listen(true);
        while (keepRunning.load()) {
            Clock::time_point now = Clock::now();
            if (now >= nextSweep) sweep(now);
            listen(connections.size() < cap && now >= acceptAgain);

            std::size_t count = 0;
            const platform::WaitResult result =
                platform::waitForSockets(watch, timeoutMs(now), ready.data(), ready.size(), &count);
            if (result == platform::WaitResult::failed) {
                // Not expected; the pause keeps a lasting failure from spinning the thread.
                std::this_thread::sleep_for(milliseconds(10));
                continue;
            }
            now = Clock::now();
            // Connections under way first, new ones after them: a burst of connections never
            // holds up responses already begun.
            std::size_t pendingListeners = 0;
            for (std::size_t i = 0; i < count; ++i) {
                if (isListener(ready[i].socket)) ready[pendingListeners++] = ready[i];
                else proceed(ready[i].socket, now);
            }
            for (std::size_t i = 0; i < pendingListeners; ++i)
                acceptPending(ready[i].socket, now, count > 1 ? acceptBatch : 1);
        }
        connections.clear();
        perAddress.clear();
        listen(false);
    }

private:
    using Connections = std::unordered_map<platform::Socket, std::unique_ptr<Connection>>;

    static constexpr int acceptBatch = 8;

    bool isListener(platform::Socket socket) const {
        return std::find(listeners.begin(), listeners.end(), socket) != listeners.end();
    }

    void listen(bool on) {
        if (on == listening) return;
        bool all = true;
        for (const platform::Socket listener : listeners)
            all = platform::watchSocket(watch, listener, on ? platform::readable : 0u) && all;
        if (all) listening = on;
    }

    void proceed(platform::Socket socket, Clock::time_point now) {
        const auto found = connections.find(socket);
        if (found == connections.end()) return;
        found->second->proceed(responses, now);
        place(found);
    }

    // Closes a finished connection, or has the watch wait for what it needs and notes when its
    // deadline falls due. Returns the next connection.
    Connections::iterator place(Connections::iterator connection) {
        Connection& c = *connection->second;
        c.update();
        if (c.finished()) return forget(connection);
        nextSweep = std::min(nextSweep, c.due());
        return std::next(connection);
    }

    Connections::iterator forget(Connections::iterator connection) {
        const auto group = perAddress.find(connection->second->address());
        if (group != perAddress.end() && --group->second == 0) perAddress.erase(group);
        const auto next = connections.erase(connection);
        if (connections.empty()) nextSweep = Clock::time_point::max();
        return next;
    }

    // Expires every connection whose deadline has passed and finds the next deadline.
    void sweep(Clock::time_point now) {
        nextSweep = Clock::time_point::max();
        for (auto connection = connections.begin(); connection != connections.end();) {
            if (connection->second->due() <= now) connection->second->expire(responses, now);
            connection = place(connection);
        }
    }

    int timeoutMs(Clock::time_point now) const {
        Clock::time_point until = nextSweep;
        if (!listening && connections.size() < cap) until = std::min(until, acceptAgain);
        if (until == Clock::time_point::max()) return -1;
        if (until <= now) return 0;
        return static_cast<int>(std::chrono::ceil<milliseconds>(until - now).count());
    }

    // Near the cap, closes the connections that have had requestGrace to send a request and
    // have not, oldest first, until there is room below nearCap again (and for a batch more).
    void makeRoom(Clock::time_point now) {
        if (now < noStaleBefore) return;
        std::vector<std::pair<Clock::time_point, platform::Socket>> stale;
        Clock::time_point youngest = Clock::time_point::max();
        for (const auto& [socket, connection] : connections) {
            if (!connection->awaitingRequest()) continue;
            if (connection->connected() + limits.requestGrace <= now)
                stale.emplace_back(connection->connected(), socket);
            else
                youngest = std::min(youngest, connection->connected());
        }
        const std::size_t excess = connections.size() - nearCap + acceptBatch;
        if (stale.size() > excess) {
            std::nth_element(stale.begin(), stale.begin() + static_cast<std::ptrdiff_t>(excess), stale.end());
            stale.resize(excess);
        }
        for (const auto& [connected, socket] : stale) forget(connections.find(socket));
        // Until the youngest of those waiting grows stale, looking again finds nothing.
        noStaleBefore = stale.empty() ? std::min(youngest, now) + limits.requestGrace : Clock::time_point{};
    }

    // Takes up to most pending connections. One at a time when little is going on: the try
    // that finds none pending would be a call spent for nothing.
    void acceptPending(platform::Socket listener, Clock::time_point now, int most) {
        for (int taken = 0; taken < most; ++taken) {
            if (connections.size() >= nearCap) makeRoom(now);
            if (connections.size() >= cap) return;
            platform::Socket client = platform::invalidSocket;
            platform::PeerAddress peer;
            const platform::IoStatus status = platform::acceptConnection(listener, &client, &peer);
            if (status == platform::IoStatus::wouldBlock) return;
            if (status != platform::IoStatus::ok) {
                acceptAgain = now + acceptPause;
                return;
            }
            const AddressGroup group = groupOf(peer);
            std::size_t& fromThere = perAddress[group];
            if (fromThere >= limits.perAddress) {
                platform::closeSocket(client);  // one address has its share already
                continue;
            }
            ++fromThere;
            const auto added =
                connections.emplace(client, std::make_unique<Connection>(client, watch, group, now, limits)).first;
            // Clients send their request right after connecting: it is usually here already.
            added->second->proceed(responses, now);
            place(added);
        }
    }

    std::vector<platform::Socket> listeners;
    platform::SocketWatch* watch;
    bool listening = false;
    ResponseMaker responses;
    SigServer::Limits limits;
    std::size_t cap;      // connections at once
    std::size_t nearCap;  // from here on, connections that send no request make room
    Connections connections;
    std::unordered_map<AddressGroup, std::size_t, AddressGroupHash> perAddress;
    std::vector<platform::ReadySocket> ready = std::vector<platform::ReadySocket>(128);
    Clock::time_point nextSweep = Clock::time_point::max();
    Clock::time_point acceptAgain{};
    Clock::time_point noStaleBefore{};
};

}  // namespace

SigServer::SigServer(int port) : SigServer(port, Limits{}) {}

SigServer::SigServer(int port, const Limits& limits) : port(port), limits(limits) {
    if (!platform::startSockets()) throw FailureMessage("Could not initialise sockets!");
    const auto fail = [this](const std::string& text) {
        release();
        throw FailureMessage(text);
    };
    watch = platform::openSocketWatch();
    platform::Stack stack = platform::Stack::dual;
    listenSocket = platform::openTcpSocket(stack);
    if (listenSocket == platform::invalidSocket) {
        stack = platform::Stack::ipv4;
        listenSocket = platform::openTcpSocket(stack);
        // None where the system has no IPv6 at all.
        if (listenSocket != platform::invalidSocket)
            listenSocketIpv6 = platform::openTcpSocket(platform::Stack::ipv6);
    }
    if (!watch || listenSocket == platform::invalidSocket) fail("Could not create a socket!");
    const auto low16 = static_cast<std::uint16_t>(port & 0xFFFF);
    if (!platform::bindToAllAddresses(listenSocket, stack, low16) ||
        (listenSocketIpv6 != platform::invalidSocket &&
         !platform::bindToAllAddresses(listenSocketIpv6, platform::Stack::ipv6, low16)))
        fail("Could not bind the socket to port " + std::to_string(port) + ". Port already used.");
}

SigServer::~SigServer() {
    stop();
    release();
}

void SigServer::release() {
    platform::closeSocketWatch(watch);
    watch = nullptr;
    platform::closeSocket(listenSocket);
    platform::closeSocket(listenSocketIpv6);
    listenSocket = listenSocketIpv6 = platform::invalidSocket;
    platform::stopSockets();
}

void SigServer::serve(const char* file, const char* /*alias*/) {
    if (running.load()) throw FailureMessage("Already serving, can't serve two files in one instance!");
    this->file = file ? file : "";
    // A socket that cannot listen refuses every connection; there is no one to tell.
    platform::startListening(listenSocket);
    if (listenSocketIpv6 != platform::invalidSocket) platform::startListening(listenSocketIpv6);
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
    std::vector<platform::Socket> listeners{server->listenSocket};
    if (server->listenSocketIpv6 != platform::invalidSocket) listeners.push_back(server->listenSocketIpv6);
    ServingLoop(std::move(listeners), server->watch, server->file, server->limits).run(server->running);
}
