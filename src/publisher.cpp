#include "publisher.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <utility>

#include "eventlog.h"
#include "platform/platform.h"

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Owns one CURLU for the duration of a parse.
struct UrlHandle {
    CURLU* url = curl_url();
    ~UrlHandle() { curl_url_cleanup(url); }
    std::string get(CURLUPart part, unsigned flags = 0) const {
        char* text = nullptr;
        if (!url || curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return "";
        std::string copy = text;
        curl_free(text);
        return copy;
    }
};

std::string percentDecoded(const std::string& text) {
    int length = 0;
    char* decoded = curl_easy_unescape(nullptr, text.c_str(), static_cast<int>(text.size()), &length);
    if (!decoded) return text;
    std::string copy(decoded, static_cast<std::size_t>(length));
    curl_free(decoded);
    return copy;
}

// Reason phrases for the answers an upload typically gets, for servers that send none (HTTP/2).
const char* reasonPhrase(long code) {
    switch (code) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 413: return "Content Too Large";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 507: return "Insufficient Storage";
        default: return "";
    }
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Whole seconds, rounded up; at least 1, which is also what a retry under way shows.
std::string seconds(milliseconds span) {
    return std::to_string(std::max<long long>((span.count() + 999) / 1000, 1)) + " s";
}

// A path for a quote command, in double quotes so that blanks survive.
std::string quoted(const std::string& path) {
    std::string text = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\') text += '\\';
        text += c;
    }
    return text + "\"";
}

struct CurlList {
    curl_slist* list = nullptr;
    ~CurlList() { curl_slist_free_all(list); }
    void add(const std::string& line) {
        if (curl_slist* longer = curl_slist_append(list, line.c_str())) list = longer;
    }
};

}  // namespace

// What one upload's callbacks share with it.
struct Publisher::Transfer {
    const std::string* body = nullptr;
    std::size_t sent = 0;
    std::string statusLine;
    std::string answer;  // the start of the server's answer, where S3 names its error

    static std::size_t read(char* buffer, std::size_t size, std::size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        const std::size_t room = size * count;
        const std::size_t left = transfer->body->size() - transfer->sent;
        const std::size_t now = std::min(room, left);
        std::memcpy(buffer, transfer->body->data() + transfer->sent, now);
        transfer->sent += now;
        return now;
    }
    static std::size_t header(char* line, std::size_t size, std::size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        const std::size_t length = size * count;
        if (length > 5 && std::memcmp(line, "HTTP/", 5) == 0) transfer->statusLine = trimmed(std::string(line, length));
        return length;
    }
    static std::size_t write(char* data, std::size_t size, std::size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        const std::size_t length = size * count;
        if (transfer->answer.size() < 4096) transfer->answer.append(data, std::min<std::size_t>(length, 4096));
        return length;
    }
};

Publisher::Publisher(PublishSettings settings, EventLog* log)
    : Publisher(std::move(settings), log, Timing{}) {}

Publisher::Publisher(PublishSettings settings, EventLog* log, Timing timing)
    : settings_(std::move(settings)), log_(log), timing_(timing) {
    secrets_ = {settings_.password};
    curlStarted_ = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!curlStarted_) {
        stateText_ = "Publishing off: the transfer library could not start";
        note(stateText_);
        return;
    }

    UrlHandle url;
    const bool parsed = url.url &&
        curl_url_set(url.url, CURLUPART_URL, settings_.url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    if (parsed) {
        // A password in the url is as secret as the setting.
        secrets_.push_back(url.get(CURLUPART_PASSWORD));
        secrets_.push_back(url.get(CURLUPART_PASSWORD, CURLU_URLDECODE));
        const std::string scheme = url.get(CURLUPART_SCHEME);
        if (scheme == "http" || scheme == "https") kind_ = "http";
        if (scheme == "ftp" || scheme == "ftps") kind_ = "ftp";
        if (scheme == "sftp") kind_ = "sftp";
        targetUrl_ = url.get(CURLUPART_URL);
        curl_url_set(url.url, CURLUPART_USER, nullptr, 0);
        curl_url_set(url.url, CURLUPART_PASSWORD, nullptr, 0);
        curl_url_set(url.url, CURLUPART_OPTIONS, nullptr, 0);
        shownUrl_ = url.get(CURLUPART_URL);
    }
    if (!parsed || kind_.empty()) {
        stateText_ = "Publishing off: the url must start with https://, http://, ftp://, ftps:// or sftp://";
        note(stateText_);
        return;
    }

    if (kind_ != "http") {
        // A temporary name in the same folder, renamed over the banner once it is whole.
        const std::string path = url.get(CURLUPART_PATH);
        const std::size_t slash = path.rfind('/');
        const std::string name = path.substr(slash + 1);
        if (name.empty()) {
            stateText_ = "Publishing off: the url must end in a file name, like " + shownUrl_ + "sig.jpg";
            note(stateText_);
            return;
        }
        const std::string partPath = path.substr(0, slash + 1) + "." + name + ".part";
        UrlHandle part;
        curl_url_set(part.url, CURLUPART_URL, targetUrl_.c_str(), CURLU_NON_SUPPORT_SCHEME);
        curl_url_set(part.url, CURLUPART_PATH, partPath.c_str(), 0);
        partUrl_ = part.get(CURLUPART_URL);
        if (kind_ == "ftp") {
            // After the upload the connection stands in the file's folder.
            targetName_ = percentDecoded(name);
            partName_ = "." + targetName_ + ".part";
        } else {
            // sftp paths are absolute; /~/ starts in the home folder, where relative paths do.
            std::string decoded = percentDecoded(path);
            if (decoded.rfind("/~/", 0) == 0) decoded = decoded.substr(3);
            const std::size_t cut = decoded.rfind('/');
            targetName_ = decoded;
            partName_ = (cut == std::string::npos ? "" : decoded.substr(0, cut + 1)) + "." +
                        percentDecoded(name) + ".part";
        }
    }
    if (kind_ == "sftp" && settings_.ca.empty()) {
        stateText_ = "Publishing off: sftp needs ca, a known_hosts file with the server's key";
        note(stateText_);
        return;
    }

    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (!multi_ || !easy_) {
        stateText_ = "Publishing off: the transfer library could not start";
        note(stateText_);
        return;
    }
    stateText_ = "Publishing to " + shownUrl_ + ", nothing sent yet";
    worker_ = std::thread([this] { run(); });
}

Publisher::~Publisher() {
    beginShutdown(milliseconds(0));
    finish("");
    if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
    if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
    if (curlStarted_) curl_global_cleanup();
}

void Publisher::note(const std::string& text) {
    if (log_) log_->add(withoutSecrets(text, secrets_));
}

void Publisher::offer(std::string jpeg) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shuttingDown_ || !worker_.joinable()) return;
        waiting_ = std::move(jpeg);
    }
    wake_.notify_one();
}

std::string Publisher::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_.empty()) {
        const auto left = duration_cast<milliseconds>(retryAt_ - Clock::now());
        return "Publishing failed (" + failure_ + "), retrying in " + seconds(left);
    }
    return stateText_;
}

unsigned long Publisher::successes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return successes_;
}

unsigned long Publisher::failures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
}

void Publisher::beginShutdown(milliseconds allowance) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shuttingDown_) return;
        shuttingDown_ = true;
        shutdownDeadline_ = Clock::now() + allowance;
        waiting_.reset();
    }
    abort_ = true;
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
    wake_.notify_one();
}

void Publisher::finish(std::string lastImage) {
    beginShutdown(milliseconds(0));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!lastGiven_) {
            lastGiven_ = true;
            if (!lastImage.empty()) last_ = std::move(lastImage);
        }
    }
    wake_.notify_one();
    if (worker_.joinable()) worker_.join();
}

void Publisher::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (shuttingDown_) {
            if (!lastGiven_) {
                if (wake_.wait_until(lock, shutdownDeadline_) == std::cv_status::timeout && !lastGiven_) break;
                continue;
            }
            if (!last_) break;
            const std::string image = std::move(*last_);
            last_.reset();
            const Clock::time_point deadline = shutdownDeadline_;
            lock.unlock();
            std::string why;
            const Outcome outcome = upload(image, deadline, false, &why);
            note(outcome == Outcome::done ? "Shut-down banner published to " + shownUrl_
                                          : "Shut-down banner not published to " + shownUrl_ + " (" + why + ")");
            lock.lock();
            outcome == Outcome::done ? ++successes_ : ++failures_;
            break;
        }
        if (!waiting_) {
            wake_.wait(lock);
            continue;
        }
        if (Clock::now() < retryAt_) {
            wake_.wait_until(lock, retryAt_);
            continue;
        }

        std::string image = std::move(*waiting_);
        waiting_.reset();
        lock.unlock();
        const Clock::time_point started = Clock::now();
        std::string why;
        const Outcome outcome = upload(image, started + timing_.transferTimeout, true, &why);
        const auto took = duration_cast<milliseconds>(Clock::now() - started);
        lock.lock();
        if (outcome == Outcome::aborted) continue;  // shutting down
        if (outcome == Outcome::done) {
            ++successes_;
            retryDelay_ = milliseconds(0);
            failure_.clear();
            stateText_ = "Published " + localTimeText(std::time(nullptr), "%H:%M:%S") + " to " + shownUrl_;
            lock.unlock();
            note("Published to " + shownUrl_ + " (" + std::to_string(image.size()) + " bytes in " +
                 std::to_string(took.count()) + " ms)");
            lock.lock();
            continue;
        }
        ++failures_;
        retryDelay_ = retryDelay_.count() == 0 ? timing_.firstRetry : std::min(retryDelay_ * 2, timing_.longestRetry);
        retryAt_ = Clock::now() + retryDelay_;
        failure_ = withoutSecrets(why, secrets_);
        // The failed image is sent again, unless a newer one came meanwhile.
        if (!waiting_) waiting_ = std::move(image);
        const std::string line = "Publishing to " + shownUrl_ + " failed (" + failure_ + "), retrying in " +
                                 seconds(retryDelay_);
        lock.unlock();
        note(line);
        lock.lock();
    }
}

Publisher::Outcome Publisher::upload(const std::string& image, Clock::time_point deadline, bool abortable,
                                     std::string* why) {
    auto* easy = static_cast<CURL*>(easy_);
    auto* multi = static_cast<CURLM*>(multi_);
    const auto left = duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
        *why = "no time left";
        return Outcome::failed;
    }

    Transfer transfer;
    transfer.body = &image;
    char error[CURL_ERROR_SIZE] = "";
    CurlList headers;
    CurlList afterwards;

    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https,ftp,ftps,sftp");
    curl_easy_setopt(easy, CURLOPT_URL, (kind_ == "http" ? targetUrl_ : partUrl_).c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(timing_.connectTimeout, left).count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min(timing_.transferTimeout, left).count()));
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(image.size()));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    // Certificates are always checked; ca only adds whom to trust.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Schannel: a certificate whose revocation list cannot be reached (a host's own CA, an
    // offline machine) still counts as checked; one found revoked never does.
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    if (!settings_.user.empty()) curl_easy_setopt(easy, CURLOPT_USERNAME, settings_.user.c_str());

    if (kind_ == "sftp") {
        curl_easy_setopt(easy, CURLOPT_SSH_KNOWNHOSTS, settings_.ca.c_str());
        if (!settings_.key.empty()) {
            // With a key the password is its passphrase: never offered to the server as a login.
            curl_easy_setopt(easy, CURLOPT_SSH_AUTH_TYPES, static_cast<long>(CURLSSH_AUTH_PUBLICKEY));
            curl_easy_setopt(easy, CURLOPT_SSH_PRIVATE_KEYFILE, settings_.key.c_str());
            if (!settings_.password.empty()) curl_easy_setopt(easy, CURLOPT_KEYPASSWD, settings_.password.c_str());
        } else {
            curl_easy_setopt(easy, CURLOPT_SSH_AUTH_TYPES,
                             static_cast<long>(CURLSSH_AUTH_PASSWORD | CURLSSH_AUTH_KEYBOARD));
            if (!settings_.password.empty()) curl_easy_setopt(easy, CURLOPT_PASSWORD, settings_.password.c_str());
        }
        // The protocol's rename keeps an existing target on many servers (OpenSSH among them),
        // so the old banner goes first; "*" lets a missing one pass.
        afterwards.add("*rm " + quoted(targetName_));
        afterwards.add("rename " + quoted(partName_) + " " + quoted(targetName_));
        curl_easy_setopt(easy, CURLOPT_POSTQUOTE, afterwards.list);
    } else {
        if (!settings_.ca.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, settings_.ca.c_str());
        if (!settings_.password.empty()) curl_easy_setopt(easy, CURLOPT_PASSWORD, settings_.password.c_str());
    }
    if (kind_ == "ftp") {
        // ftp:// goes explicit TLS, never plain: the password would travel readable.
        curl_easy_setopt(easy, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        afterwards.add("RNFR " + partName_);
        afterwards.add("RNTO " + targetName_);
        curl_easy_setopt(easy, CURLOPT_POSTQUOTE, afterwards.list);
    }
    if (kind_ == "http") {
        headers.add("Content-Type: image/jpeg");
        headers.add("Cache-Control: " + settings_.cacheControl);
        if (!settings_.awsSigv4.empty()) {
            // Signed with the body's hash, as S3 requires of a signed PUT.
            headers.add("x-amz-content-sha256: " + platform::sha256Hex(image.data(), image.size()));
            curl_easy_setopt(easy, CURLOPT_AWS_SIGV4, settings_.awsSigv4.c_str());
        } else {
            // The banner is small: waiting for "100 Continue" would only cost a round trip. Not
            // when signing: curl would sign the empty header it then leaves out.
            headers.add("Expect:");
        }
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    }

    curl_multi_add_handle(multi, easy);
    bool aborted = false;
    int running = 1;
    while (running) {
        if (abortable && abort_) {
            aborted = true;
            break;
        }
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        if (running && curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
    }
    CURLcode result = aborted ? CURLE_ABORTED_BY_CALLBACK : CURLE_FAILED_INIT;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued))
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
    curl_multi_remove_handle(multi, easy);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

    if (aborted) return Outcome::aborted;
    if (result != CURLE_OK) {
        *why = error[0] ? trimmed(error) : curl_easy_strerror(result);
        return Outcome::failed;
    }
    if (kind_ == "http") {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        if (code < 200 || code > 299) {
            // "HTTP/1.1 401 Unauthorized" gives "401 Unauthorized".
            std::string reason = transfer.statusLine.substr(std::min(transfer.statusLine.find(' ') + 1,
                                                                       transfer.statusLine.size()));
            if (reason.find(' ') == std::string::npos) {
                const char* phrase = reasonPhrase(code);
                reason = std::to_string(code) + (*phrase ? std::string(" ") + phrase : "");
            }
            const std::size_t start = transfer.answer.find("<Code>");
            const std::size_t end = transfer.answer.find("</Code>");
            if (start != std::string::npos && end != std::string::npos && end > start + 6)
                reason += ": " + transfer.answer.substr(start + 6, std::min<std::size_t>(end - start - 6, 64));
            *why = reason;
            return Outcome::failed;
        }
    }
    return Outcome::done;
}
