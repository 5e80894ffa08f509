#include "cli/serve/connection_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cli/serve/json_forms.h"

namespace velquist {
namespace serve {
namespace {

using Clock = std::chrono::steady_clock;

// A body, and an answer, must move at least this fast after the head's
// deadline: 1 MiB takes 16 s more.
constexpr double MIN_BYTES_PER_SECOND = 64 * 1024;
constexpr int WRITE_TIMEOUT_SECONDS = 10;
// After an answer that closes the connection, the server stops writing and
// reads what the client still sends, until it closes or this passes: a close
// with unread bytes would reset the connection and could lose the answer.
constexpr double LINGER_SECONDS = 2;
constexpr double REFUSED_LINGER_SECONDS = 1;   // of a connection over its address's limit
constexpr int MAX_REFUSED_LINGERING = 256;     // beyond, such connections are closed at once
constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;
constexpr std::size_t READ_BYTES_A_TURN = 256 * 1024;   // of one connection, before the others' turn
constexpr int ACCEPTS_A_TURN = 64;
constexpr int SWEEP_MILLISECONDS = 100;   // deadlines are checked this often
// A connection over its address's limit waits this long for one of that
// address to close before it is refused: a client that closes each
// connection before it opens the next is let in however far behind the loop
// has fallen in seeing its closes (and a handler thread in handing back an
// answer it has written).
constexpr int ADMISSION_WAIT_MILLISECONDS = 500;
constexpr int MAX_CONNECTIONS = 8192;     // and below the file limit
constexpr uint64_t LISTENER_ID = 0, WAKE_ID = 1;

enum class Phase {
    HANDSHAKE,   // TLS: before the first request
    IDLE,        // waiting for a request's first byte
    HEAD,        // its head
    BODY,        // its body
    BUSY,        // a handler thread answers it
    WAITING,     // over its address's limit: held unread a moment, then let in or refused
    WRITING,     // the answer
    LINGER,      // the connection closes: reading and dropping what comes
};

bool Reads(Phase p) { return p == Phase::IDLE || p == Phase::HEAD || p == Phase::BODY || p == Phase::LINGER; }

struct Connection {
    uint64_t id;
    int fd;
    SSL* tls;
    std::string remote_addr, local_addr;
    int remote_port, local_port;
    bool counted;           // in its address's count
    bool refused_early;     // over its address's limit: lingers, then closes
    bool dead;
    Phase phase;
    Clock::time_point phase_start, deadline;
    // The bytes read and not yet taken: in[in_pos, in.size()).
    std::string in;
    std::size_t in_pos, scanned;
    // The request being read.
    RequestHead head;
    ChunkReader chunks;
    uint64_t body_wire_bytes;
    std::string body;
    // Bytes to write: an answer, or 100 Continue while the body is read.
    std::string out;
    std::size_t sent;
    bool close_after;       // once the answer is written
    bool peer_done;         // the client closed its side
    bool tls_wants_read, tls_wants_write;
    bool tls_shut;
    int answered;
    uint32_t events;        // as registered; BUSY: not registered
};

struct Done {
    uint64_t id;
    std::string out;
    std::size_t sent;    // of out, by the handler thread
    bool keep, failed;   // failed: the connection broke as it was written
};

// Writes what the socket takes now of data[0, size): the bytes written, or
// -1 when the connection is broken. *wants_read, *wants_write: what TLS
// waits for.
ssize_t Write_Some(int fd, SSL* tls, const char* data, std::size_t size, bool* wants_read, bool* wants_write) {
    std::size_t sent = 0;
    while (sent < size) {
        if (tls) {
            ERR_clear_error();
            const int n = SSL_write(tls, data + sent, int(std::min<std::size_t>(size - sent, 1 << 30)));
            if (n > 0) {
                sent += std::size_t(n);
                continue;
            }
            const int e = SSL_get_error(tls, n);
            ERR_clear_error();
            if (e == SSL_ERROR_WANT_WRITE) *wants_write = true;
            else if (e == SSL_ERROR_WANT_READ) *wants_read = true;
            else return -1;
            break;
        }
        const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += std::size_t(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            break;
        } else {
            return -1;
        }
    }
    return ssize_t(sent);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Clock::duration Duration(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

const char* Status_Text(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 408: return "Request Timeout";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

// A refusal's answer: its JSON body and Connection: close.
std::string Refusal_Answer(const Refused& r) {
    nlohmann::json body = Error_Json(r.error);
    body["reason"] = r.reason;
    const std::string text = Json_Text(body);
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + Status_Text(r.status) + "\r\n";
    if (r.status == 415) out += "Accept-Encoding: identity\r\n";
    out += "Connection: close\r\nContent-Length: " + std::to_string(text.size()) +
           "\r\nContent-Type: application/json\r\n\r\n" + text;
    return out;
}

std::string Address_Text(const sockaddr_storage& a, int* port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        *port = ntohs(v4.sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        *port = ntohs(v6.sin6_port);
    } else {
        *port = 0;
    }
    return text;
}

std::string Tls_Error_Text() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

// What the library reads a request from, and writes its answer to: the head
// read, in memory, and the answer's bytes, kept for the loop to write.
class RequestStream : public httplib::Stream {
public:
    RequestStream(const std::string& head, std::string& out, const std::string& remote_addr, int remote_port,
                  const std::string& local_addr, int local_port)
        : head_(head), out_(out), remote_addr_(remote_addr), local_addr_(local_addr), remote_port_(remote_port),
          local_port_(local_port) {}

    bool is_readable() const override { return at_ < head_.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
        const std::size_t n = std::min(size, head_.size() - at_);
        std::memcpy(ptr, head_.data() + at_, n);
        at_ += n;
        return ssize_t(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        out_.append(ptr, size);
        return ssize_t(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = remote_addr_;
        port = remote_port_;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = local_addr_;
        port = local_port_;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

private:
    const std::string& head_;
    std::size_t at_ = 0;
    std::string& out_;
    const std::string &remote_addr_, &local_addr_;
    int remote_port_, local_port_;
};

}  // namespace

struct ConnectionLoop::Job {
    uint64_t id;
    int fd;     // the handler thread writes what it can of the answer
    SSL* tls;
    std::string head, body;
    bool has_body, close;
    std::string remote_addr, local_addr;
    int remote_port, local_port;
};

struct ConnectionLoop::Loop {
    ConnectionLoop& server;
    ConnectionLimits limits;
    std::function<void(const Refusal&)> observer;
    SSL_CTX* tls = nullptr;
    int listener = -1, epoll = -1, wake = -1, spare = -1;
    std::atomic<bool> stop_asked{false};
    bool stopping = false;
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
    std::unordered_map<std::string, int> per_address;
    std::vector<uint64_t> dead;
    std::vector<uint64_t> waiting;   // the connections over their address's limit, in arrival order
    uint64_t next_id = 2;
    int max_connections = MAX_CONNECTIONS;
    int refused_lingering = 0;
    std::vector<char> scratch = std::vector<char>(READ_CHUNK_BYTES);

    // The handler threads, their jobs and what they answered.
    std::mutex lock;
    std::condition_variable job_ready;
    std::deque<Job> jobs;
    std::deque<Done> done;
    bool workers_stop = false;
    std::vector<std::thread> workers;

    Loop(ConnectionLoop& s, const ConnectionLimits& l) : server(s), limits(l) {
        wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    ~Loop() {
        if (listener >= 0) close(listener);
        if (epoll >= 0) close(epoll);
        if (wake >= 0) close(wake);
        if (spare >= 0) close(spare);
        if (tls) SSL_CTX_free(tls);
    }

    void Wake() {
        const uint64_t one = 1;
        if (write(wake, &one, sizeof one) < 0) {
            // Full or closed: the loop is awake, or gone, either way.
        }
    }

    // ---- handler threads ----

    void Work() {
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> guard(lock);
                job_ready.wait(guard, [&] { return workers_stop || !jobs.empty(); });
                if (jobs.empty()) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            Done d{job.id, std::string(), 0, false, false};
            try {
                d.keep = server.Answer(job, d.out);
            } catch (...) {
                d.out.clear();   // out of memory: the connection closes unanswered
                d.keep = false;
            }
            // The answer goes out from here when the socket takes it, a
            // wake of the loop sooner; the loop writes the rest. Until it
            // has Done, the loop does not touch the connection.
            bool wants_read = false, wants_write = false;
            const ssize_t sent =
                d.out.empty() ? 0 : Write_Some(job.fd, job.tls, d.out.data(), d.out.size(), &wants_read, &wants_write);
            d.failed = sent < 0;
            d.sent = sent < 0 ? 0 : std::size_t(sent);
            {
                std::lock_guard<std::mutex> guard(lock);
                done.push_back(std::move(d));
            }
            Wake();
        }
    }

    // ---- connections ----

    void Register(Connection& c, uint32_t events) {
        epoll_event e{};
        e.events = events;
        e.data.u64 = c.id;
        if (c.events == 0 && events != 0) epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &e);
        else if (events == 0 && c.events != 0) epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
        else if (events != c.events) epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &e);
        c.events = events;
    }

    void Update_Interest(Connection& c) {
        if (c.dead) return;
        uint32_t events = 0;
        if (c.phase != Phase::BUSY && c.phase != Phase::WAITING) {
            if (Reads(c.phase) || c.tls_wants_read) events |= EPOLLIN;
            if (c.sent < c.out.size() || c.tls_wants_write) events |= EPOLLOUT;
            if (c.phase == Phase::HANDSHAKE) events |= c.tls_wants_write ? EPOLLOUT : EPOLLIN;
            if (events == 0) events = EPOLLIN;   // registered, for errors
        }
        Register(c, events);
    }

    void Close(Connection& c) {
        if (c.dead) return;
        c.dead = true;
        Register(c, 0);
        if (c.tls) SSL_free(c.tls);
        c.tls = nullptr;
        close(c.fd);
        if (c.counted) {
            auto at = per_address.find(c.remote_addr);
            if (at != per_address.end() && --at->second == 0) per_address.erase(at);
        }
        if (c.refused_early) --refused_lingering;
        dead.push_back(c.id);
    }

    void Report(const Connection& c, const Refused& r, const Clock::time_point& now) {
        if (!observer) return;
        auto at = per_address.find(c.remote_addr);
        const bool has_head = c.phase == Phase::BODY || (c.phase == Phase::HEAD && !c.head.method.empty());
        observer(Refusal{r.status, r.reason, has_head ? c.head.method : std::string(),
                         has_head ? c.head.target : std::string(), c.remote_addr,
                         at == per_address.end() ? 0 : at->second,
                         c.phase == Phase::HEAD || c.phase == Phase::BODY ? Seconds(now - c.phase_start) : 0.0});
    }

    // Answers r and closes the connection once it is written.
    void Refuse(Connection& c, const Refused& r, const Clock::time_point& now) {
        Report(c, r, now);
        c.out = Refusal_Answer(r);
        c.sent = 0;
        c.close_after = true;
        c.phase = Phase::WRITING;
        c.deadline = now + std::chrono::seconds(WRITE_TIMEOUT_SECONDS);
        Flush(c, now);
    }

    void Start_Idle(Connection& c, const Clock::time_point& now) {
        c.phase = Phase::IDLE;
        c.phase_start = now;
        c.deadline = now + std::chrono::seconds(server.keep_alive_timeout_sec_);
        c.head = RequestHead{};
        c.body.clear();
    }

    void Start_Linger(Connection& c, const Clock::time_point& now) {
        if (c.tls && !c.tls_shut) {
            c.tls_shut = true;
            ERR_clear_error();
            SSL_shutdown(c.tls);   // its close_notify, if the socket takes it now
            ERR_clear_error();
        }
        if (c.peer_done) return Close(c);
        shutdown(c.fd, SHUT_WR);
        c.phase = Phase::LINGER;
        c.in.clear();
        c.in_pos = 0;
        c.tls_wants_read = c.tls_wants_write = false;
        c.deadline = now + Duration(c.refused_early ? REFUSED_LINGER_SECONDS : LINGER_SECONDS);
    }

    // Writes what it can of c.out; once the answer is written, the
    // connection reads the next request or closes.
    void Flush(Connection& c, const Clock::time_point& now) {
        if (c.sent < c.out.size()) {
            c.tls_wants_read = c.tls_wants_write = false;
            const ssize_t n = Write_Some(c.fd, c.tls, c.out.data() + c.sent, c.out.size() - c.sent,
                                         &c.tls_wants_read, &c.tls_wants_write);
            if (n < 0) return Close(c);
            c.sent += std::size_t(n);
            if (c.sent < c.out.size()) return;
        }
        c.out.clear();
        c.sent = 0;
        if (c.phase != Phase::WRITING) return;   // 100 Continue
        if (c.close_after || stopping) return Start_Linger(c, now);
        ++c.answered;
        Start_Idle(c, now);
        Advance(c, now);   // a request sent behind the one answered
        if (!c.dead && c.tls && Reads(c.phase) && SSL_has_pending(c.tls)) Receive(c, now);
    }

    // Reads what is there, taking each request as its bytes arrive.
    void Receive(Connection& c, const Clock::time_point& now) {
        std::size_t taken = 0;
        while (!c.dead && Reads(c.phase) && !c.peer_done && taken < READ_BYTES_A_TURN) {
            ssize_t n;
            if (c.tls && c.phase != Phase::LINGER) {
                ERR_clear_error();
                const int r = SSL_read(c.tls, scratch.data(), int(scratch.size()));
                if (r > 0) {
                    n = r;
                    c.tls_wants_read = false;
                } else {
                    const int e = SSL_get_error(c.tls, r);
                    if (e == SSL_ERROR_WANT_READ) return;
                    if (e == SSL_ERROR_WANT_WRITE) {
                        c.tls_wants_write = true;
                        return;
                    }
                    if (e != SSL_ERROR_ZERO_RETURN) return Close(c);
                    n = 0;
                }
            } else {
                n = recv(c.fd, scratch.data(), scratch.size(), 0);
                if (n < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
                    return Close(c);
                }
            }
            if (n == 0) {
                c.peer_done = true;
                if (c.phase == Phase::LINGER) return Close(c);
                Advance(c, now);
                return;
            }
            taken += std::size_t(n);
            if (c.phase == Phase::LINGER) continue;   // dropped
            c.in.append(scratch.data(), std::size_t(n));
            Advance(c, now);
        }
    }

    void Compact(Connection& c) {
        c.in.erase(0, c.in_pos);
        c.in_pos = 0;
    }

    Clock::time_point Body_Deadline(const Connection& c) const {
        const uint64_t bytes = c.head.framing == BodyFraming::LENGTH ? c.head.length : c.body_wire_bytes;
        return c.phase_start + std::chrono::seconds(limits.header_timeout_seconds) +
               Duration(double(bytes) / MIN_BYTES_PER_SECOND);
    }

    // Moves the connection's request on with the bytes it has.
    void Advance(Connection& c, const Clock::time_point& now) {
        for (;;) {
            if (c.dead) return;
            switch (c.phase) {
                case Phase::IDLE: {
                    // Blank lines before a request are no request.
                    while (c.in_pos < c.in.size() && (c.in[c.in_pos] == '\r' || c.in[c.in_pos] == '\n')) ++c.in_pos;
                    if (c.in_pos == c.in.size()) {
                        Compact(c);
                        if (c.peer_done) Close(c);
                        return;
                    }
                    if (stopping) return Close(c);   // a request begun after the stop
                    Compact(c);
                    c.phase = Phase::HEAD;
                    c.phase_start = now;
                    c.deadline = now + std::chrono::seconds(limits.header_timeout_seconds);
                    c.scanned = 0;
                    break;
                }
                case Phase::HEAD: {
                    const std::size_t have = c.in.size() - c.in_pos;
                    const std::size_t bytes = Head_Bytes(c.in.data() + c.in_pos, have, c.scanned);
                    if (bytes == 0 || bytes > MAX_HEAD_BYTES) {
                        if (bytes > MAX_HEAD_BYTES || have > MAX_HEAD_BYTES)
                            return Refuse(c, Refused{431, HEAD_TOO_LARGE, "the request's head is larger than " +
                                                                              Size_Text(MAX_HEAD_BYTES)},
                                          now);
                        c.scanned = have;
                        if (c.peer_done) Close(c);   // a head broken off: nothing to answer
                        return;
                    }
                    Refused refused;
                    const bool taken =
                        Parse_Head(c.in.data() + c.in_pos, bytes, limits.max_body_bytes, &c.head, &refused);
                    c.in_pos += bytes;
                    if (!taken) return Refuse(c, refused, now);
                    c.body.clear();
                    if (c.head.framing == BodyFraming::NONE) return Dispatch(c, false, now);
                    c.phase = Phase::BODY;
                    c.phase_start = now;
                    c.body_wire_bytes = 0;
                    c.chunks = ChunkReader{ChunkReader::SIZE, 0, 0};
                    if (c.head.framing == BodyFraming::LENGTH) c.body.reserve(std::size_t(c.head.length));
                    c.deadline = Body_Deadline(c);
                    if (c.head.expects_continue && c.in_pos == c.in.size()) {
                        c.out = "HTTP/1.1 100 Continue\r\n\r\n";
                        c.sent = 0;
                        Flush(c, now);
                    }
                    break;
                }
                case Phase::BODY: {
                    const char* data = c.in.data() + c.in_pos;
                    const std::size_t have = c.in.size() - c.in_pos;
                    bool complete;
                    if (c.head.framing == BodyFraming::LENGTH) {
                        const std::size_t take =
                            std::size_t(std::min<uint64_t>(c.head.length - c.body.size(), have));
                        c.body.append(data, take);
                        c.in_pos += take;
                        complete = c.body.size() == c.head.length;
                    } else {
                        std::size_t used = 0;
                        Refused refused;
                        const BodyProgress p =
                            Read_Chunks(c.chunks, data, have, limits.max_body_bytes, c.body, &used, &refused);
                        c.in_pos += used;
                        c.body_wire_bytes += used;
                        if (p == BodyProgress::REFUSED) return Refuse(c, refused, now);
                        complete = p == BodyProgress::DONE;
                        c.deadline = Body_Deadline(c);
                    }
                    if (complete) return Dispatch(c, true, now);
                    Compact(c);
                    if (c.peer_done)
                        return Refuse(c, Refused{400, MALFORMED_BODY, "the body ended before its end: the client "
                                                                      "closed its side"},
                                      now);
                    return;
                }
                default: return;
            }
        }
    }

    // Hands the request read to a handler thread.
    void Dispatch(Connection& c, bool has_body, const Clock::time_point&) {
        Compact(c);
        const bool last = stopping || c.answered + 1 >= int(server.keep_alive_max_count_) ||
                          (c.peer_done && c.in.empty());
        Job job{c.id,        c.fd,          c.tls,         std::move(c.head.forwarded), std::move(c.body), has_body,
                last,        c.remote_addr, c.local_addr,  c.remote_port,               c.local_port};
        c.body = std::string();
        c.close_after = last;
        c.phase = Phase::BUSY;
        Register(c, 0);
        {
            std::lock_guard<std::mutex> guard(lock);
            jobs.push_back(std::move(job));
        }
        job_ready.notify_one();
    }

    void Answered(Done& d, const Clock::time_point& now) {
        auto at = connections.find(d.id);
        if (at == connections.end() || at->second->dead) return;
        Connection& c = *at->second;
        if (d.out.empty() || d.failed) return Close(c);
        c.out = std::move(d.out);
        c.sent = d.sent;
        c.close_after = c.close_after || !d.keep;
        c.phase = Phase::WRITING;
        c.deadline = now + std::chrono::seconds(WRITE_TIMEOUT_SECONDS) +
                     Duration(double(c.out.size()) / MIN_BYTES_PER_SECOND);
        Flush(c, now);
        Update_Interest(c);
    }

    void Handshake(Connection& c, const Clock::time_point& now) {
        ERR_clear_error();
        const int r = SSL_accept(c.tls);
        c.tls_wants_read = c.tls_wants_write = false;
        if (r == 1) {
            Start_Idle(c, now);
            return Receive(c, now);
        }
        const int e = SSL_get_error(c.tls, r);
        if (e == SSL_ERROR_WANT_READ) c.tls_wants_read = true;
        else if (e == SSL_ERROR_WANT_WRITE) c.tls_wants_write = true;
        else Close(c);
        ERR_clear_error();
    }

    void Handle(Connection& c, const Clock::time_point& now) {
        if (c.phase == Phase::HANDSHAKE) {
            Handshake(c, now);
        } else {
            if (c.sent < c.out.size()) Flush(c, now);
            if (!c.dead && Reads(c.phase)) Receive(c, now);
        }
        Update_Interest(c);
    }

    // Before a connection is refused for its address's count: the answers
    // handed back and the closes not yet seen this turn, so that a client
    // that closed each connection before it opened the next is never counted
    // twice, however far behind the loop has fallen.
    void Settle(const std::string& address, const Clock::time_point& now) {
        std::deque<Done> answered;
        {
            std::lock_guard<std::mutex> guard(lock);
            answered.swap(done);
        }
        for (Done& d : answered) Answered(d, now);
        for (auto& entry : connections) {
            Connection& c = *entry.second;
            if (c.dead || !c.counted || c.phase != Phase::IDLE || c.remote_addr != address) continue;
            Receive(c, now);
            if (!c.dead) Update_Interest(c);
        }
    }

    void Accept(const Clock::time_point& now) {
        for (int k = 0; k < ACCEPTS_A_TURN; ++k) {
            sockaddr_storage peer{};
            socklen_t size = sizeof peer;
            const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if ((errno == EMFILE || errno == ENFILE) && spare >= 0) {
                    // Out of descriptors: take the connection with the spare one and close it.
                    close(spare);
                    const int taken = accept(listener, nullptr, nullptr);
                    if (taken >= 0) close(taken);
                    spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
                    continue;
                }
                return;   // EAGAIN, or a connection gone before it was taken
            }
            if (int(connections.size()) >= max_connections) {   // past the file limit's half
                close(fd);
                continue;
            }
            const int yes = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);   // an answer goes out once written
            auto c = std::make_unique<Connection>();
            c->id = next_id++;
            c->fd = fd;
            c->tls = nullptr;
            c->remote_addr = Address_Text(peer, &c->remote_port);
            sockaddr_storage local{};
            socklen_t local_size = sizeof local;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) == 0)
                c->local_addr = Address_Text(local, &c->local_port);
            else
                c->local_port = 0;
            c->counted = c->refused_early = c->dead = false;
            c->in_pos = c->scanned = 0;
            c->body_wire_bytes = 0;
            c->sent = 0;
            c->close_after = c->peer_done = c->tls_wants_read = c->tls_wants_write = c->tls_shut = false;
            c->answered = 0;
            c->events = 0;
            c->head = RequestHead{};
            c->chunks = ChunkReader{ChunkReader::SIZE, 0, 0};
            c->phase_start = now;
            Connection& conn = *c;
            connections.emplace(conn.id, std::move(c));

            Admit(conn, now);
        }
    }

    bool Over_Limit(const Connection& c) const {
        if (limits.per_address <= 0) return false;
        const auto at = per_address.find(c.remote_addr);
        return at != per_address.end() && at->second >= limits.per_address;
    }

    // A new connection counted and started, or held while its address is
    // over the limit.
    void Admit(Connection& conn, const Clock::time_point& now) {
        if (Over_Limit(conn)) Settle(conn.remote_addr, now);
        if (!Over_Limit(conn)) return Start(conn, now);
        conn.phase = Phase::WAITING;
        conn.deadline = now + std::chrono::milliseconds(ADMISSION_WAIT_MILLISECONDS);
        Update_Interest(conn);
        waiting.push_back(conn.id);
    }

    // The connections held: let in once their address is under its limit,
    // refused once their wait is over.
    void Admit_Waiting(const Clock::time_point& now) {
        if (waiting.empty()) return;
        std::vector<uint64_t> still;
        for (const uint64_t id : waiting) {
            auto at = connections.find(id);
            if (at == connections.end() || at->second->dead) continue;
            Connection& conn = *at->second;
            if (!Over_Limit(conn)) {
                Start(conn, now);
            } else if (conn.deadline <= now) {
                Refuse_Over_Limit(conn, now);
            } else {
                still.push_back(id);
            }
        }
        waiting.swap(still);
    }

    void Refuse_Over_Limit(Connection& conn, const Clock::time_point& now) {
        const Refused r{503, TOO_MANY_CONNECTIONS,
                        "too many connections from this address: at most " + std::to_string(limits.per_address) +
                            " at once"};
        conn.phase = Phase::IDLE;
        if (tls || refused_lingering >= MAX_REFUSED_LINGERING) {
            // No answer over TLS before a handshake: the connection closes.
            Report(conn, r, now);
            Close(conn);
            return;
        }
        conn.refused_early = true;
        ++refused_lingering;
        Refuse(conn, r, now);
        Update_Interest(conn);
    }

    void Start(Connection& conn, const Clock::time_point& now) {
        ++per_address[conn.remote_addr];
        conn.counted = true;
        if (tls) {
            conn.tls = SSL_new(tls);
            if (!conn.tls || SSL_set_fd(conn.tls, conn.fd) != 1) {
                ERR_clear_error();
                Close(conn);
                return;
            }
            conn.phase = Phase::HANDSHAKE;
            conn.deadline = now + std::chrono::seconds(limits.header_timeout_seconds);
            Handshake(conn, now);
        } else {
            Start_Idle(conn, now);
            Receive(conn, now);
        }
        Update_Interest(conn);
    }

    // Deadlines passed: a head or a body too slow is answered 408; an idle
    // connection, a handshake, an answer not taken, a lingering close end.
    void Sweep(const Clock::time_point& now) {
        std::vector<Connection*> late;
        for (auto& entry : connections) {
            Connection& c = *entry.second;
            if (!c.dead && c.phase != Phase::BUSY && c.phase != Phase::WAITING && c.deadline <= now)
                late.push_back(&c);
        }
        for (Connection* c : late) {
            if (c->phase == Phase::HEAD) {
                Refuse(*c, Refused{408, HEAD_TIMEOUT, "the request's head did not arrive within " +
                                                          std::to_string(limits.header_timeout_seconds) + " s"},
                       now);
            } else if (c->phase == Phase::BODY) {
                Refuse(*c, Refused{408, BODY_TIMEOUT, "the body did not arrive in time: " +
                                                          std::to_string(limits.header_timeout_seconds) +
                                                          " s and 1 s more for each 64 KiB"},
                       now);
            } else {
                Close(*c);
                continue;
            }
            if (!c->dead && c->phase == Phase::WRITING && c->sent < c->out.size()) {
                // The 408 could not go out at once: a client that reads nothing gets nothing.
                c->deadline = now + std::chrono::seconds(1);
            }
            Update_Interest(*c);
        }
    }

    void Begin_Stop(const Clock::time_point&) {
        stopping = true;
        if (listener >= 0) {
            epoll_ctl(epoll, EPOLL_CTL_DEL, listener, nullptr);
            close(listener);
            listener = -1;
        }
        // The requests in flight finish; connections without one close.
        for (auto& entry : connections) {
            Connection& c = *entry.second;
            if (c.phase == Phase::IDLE || c.phase == Phase::HANDSHAKE || c.phase == Phase::LINGER ||
                c.phase == Phase::WAITING)
                Close(c);
        }
    }

    void Bury() {
        for (uint64_t id : dead) connections.erase(id);
        dead.clear();
    }

    bool Run(std::string& error) {
        epoll = epoll_create1(EPOLL_CLOEXEC);
        if (epoll < 0 || wake < 0 || listener < 0) {
            error = listener < 0 ? "no address to listen on" : "cannot wait for connections: " +
                                                                    std::string(std::strerror(errno));
            return false;
        }
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = LISTENER_ID;
        epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &e);
        e.data.u64 = WAKE_ID;
        epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &e);
        spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
            max_connections = int(std::max<rlim_t>(16, std::min<rlim_t>(MAX_CONNECTIONS, files.rlim_cur / 2)));

        for (int k = 0; k < limits.handler_threads; ++k) workers.emplace_back([this] { Work(); });

        Clock::time_point last_sweep = Clock::now();
        std::vector<epoll_event> events(256);
        bool failed = false;
        for (;;) {
            if (stop_asked && !stopping) Begin_Stop(Clock::now());
            Bury();
            if (stopping && connections.empty()) break;
            const int n = epoll_wait(epoll, events.data(), int(events.size()), SWEEP_MILLISECONDS);
            if (n < 0 && errno != EINTR) {
                error = "cannot wait for connections: " + std::string(std::strerror(errno));
                failed = true;
                break;
            }
            const Clock::time_point now = Clock::now();
            for (int k = 0; k < n; ++k) {
                const uint64_t id = events[k].data.u64;
                if (id == LISTENER_ID) {
                    if (listener >= 0) Accept(now);
                } else if (id == WAKE_ID) {
                    uint64_t count;
                    if (read(wake, &count, sizeof count) < 0) {
                        // Already read: nothing waits.
                    }
                    std::deque<Done> answered;
                    {
                        std::lock_guard<std::mutex> guard(lock);
                        answered.swap(done);
                    }
                    for (Done& d : answered) Answered(d, now);
                } else {
                    auto at = connections.find(id);
                    if (at != connections.end() && !at->second->dead) Handle(*at->second, now);
                }
            }
            Admit_Waiting(now);
            if (now - last_sweep >= std::chrono::milliseconds(SWEEP_MILLISECONDS)) {
                last_sweep = now;
                Sweep(now);
            }
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            workers_stop = true;
        }
        job_ready.notify_all();
        for (std::thread& t : workers) t.join();
        workers.clear();
        for (auto& entry : connections) Close(*entry.second);
        Bury();
        return !failed;
    }
};

ConnectionLoop::ConnectionLoop(const ConnectionLimits& limits) : loop_(new Loop(*this, limits)) {}

ConnectionLoop::~ConnectionLoop() = default;

void ConnectionLoop::Route_All(Handler handler) {
    Get(".*", handler);
    Options(".*", handler);
    // The methods with a body get it whole from the loop (Request::body):
    // the library's own reading, and its parsing of form bodies, is skipped.
    // Any path, line breaks in it too, comes to the handler.
    const HandlerWithContentReader with_body = [handler](const httplib::Request& req, httplib::Response& res,
                                                         const httplib::ContentReader&) { handler(req, res); };
    const std::string any = "[\\s\\S]*";
    Post(any, with_body);
    Put(any, with_body);
    Patch(any, with_body);
    Delete(any, with_body);
}

void ConnectionLoop::On_Refusal(std::function<void(const Refusal&)> observer) {
    loop_->observer = std::move(observer);
}

bool ConnectionLoop::Use_Tls(const std::string& certificate_file, const std::string& key_file, std::string& error) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        error = "TLS: " + Tls_Error_Text();
        return false;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    long options = SSL_OP_NO_RENEGOTIATION;
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
    options |= SSL_OP_IGNORE_UNEXPECTED_EOF;   // a client's half-close without close_notify ends its side only
#endif
    SSL_CTX_set_options(ctx, options);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(ctx, certificate_file.c_str()) != 1) {
        error = certificate_file + ": cannot read the certificate: " + Tls_Error_Text();
    } else if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = key_file + ": cannot read the private key: " + Tls_Error_Text();
    } else if (SSL_CTX_check_private_key(ctx) != 1) {
        error = key_file + ": the private key is not the certificate's: " + Tls_Error_Text();
    } else {
        if (loop_->tls) SSL_CTX_free(loop_->tls);
        loop_->tls = ctx;
        return true;
    }
    SSL_CTX_free(ctx);
    return false;
}

bool ConnectionLoop::Bind(const std::string& host, int port, int* bound_port, std::string& error) {
    const std::string shown = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                              std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int looked = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (looked != 0) {
        error = "cannot listen on " + shown + ": " + gai_strerror(looked);
        return false;
    }
    int first_error = 0;
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            if (!first_error) first_error = errno;
            continue;
        }
        // SO_REUSEADDR alone: a restart binds at once past the old
        // connections' TIME_WAIT, but a second server on the address fails
        // (SO_REUSEPORT would let it in and split the connections between
        // the two).
        const int yes = 1, no = 0;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (a->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            if (!first_error) first_error = errno;
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        error = first_error == EADDRINUSE ? shown + ": the address is in use (another server?)"
                                          : "cannot listen on " + shown + ": " + std::strerror(first_error);
        return false;
    }
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    int taken = port;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0) Address_Text(local, &taken);
    if (loop_->listener >= 0) close(loop_->listener);
    loop_->listener = fd;
    *bound_port = taken;
    return true;
}

bool ConnectionLoop::Run(std::string& error) { return loop_->Run(error); }

void ConnectionLoop::Stop() {
    loop_->stop_asked = true;
    loop_->Wake();
}

bool ConnectionLoop::Answer(Job& job, std::string& out) {
    RequestStream stream(job.head, out, job.remote_addr, job.remote_port, job.local_addr, job.local_port);
    bool closed = false;
    // The head holds no framing lines: the library reads no body, and the
    // handler finds the one read in Request::body, its length in Content-Length.
    const bool written = process_request(stream, job.close, closed, [&job](httplib::Request& req) {
        req.body = std::move(job.body);
        if (job.has_body) req.set_header("Content-Length", std::to_string(req.body.size()));
    });
    return written && !closed && !job.close;
}

}  // namespace serve
}  // namespace velquist
