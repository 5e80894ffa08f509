// The connections of velquist serve, plain or TLS: one thread reads every
// request whole (its head within a deadline, its body within one
// proportional to its size and cut off at the limit, however framed), then a
// pool of handler threads answers it through cpp-httplib's request
// processing (its parsing, routing and answers, as they are), and the same
// thread writes the answer, also after the client's half-close. No handler
// thread ever waits for a client, so slow clients hold a connection slot of
// their address at most, never a thread.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "cli/serve/request_framing.h"

namespace velquist {
namespace serve {

struct ConnectionLimits {
    int header_timeout_seconds;   // a request's head, from its first byte
    std::size_t max_body_bytes;   // a body's bytes, framed by length or chunks
    int per_address;              // connections open at once from one address; 0: no limit
    int handler_threads;          // requests answered at once
};

// A request (or a connection) the loop answered itself: no handler saw it.
struct Refusal {
    int status;
    const char* reason;        // one of request_framing.h's words
    std::string method;        // of the request line; empty when none was read
    std::string target;
    std::string remote_addr;
    int open_from_address;     // connections open from remote_addr at the time
    double seconds;            // since the request's first byte
};

// An httplib::Server whose routes, pre-routing handler, logger and error
// handler are set as usual (Route_All for the routes), but whose connections
// are this loop's: Bind, then Run until Stop. The keep-alive settings
// (set_keep_alive_timeout, set_keep_alive_max_count) are the idle time and
// the requests of one connection.
class ConnectionLoop : public httplib::Server {
public:
    explicit ConnectionLoop(const ConnectionLimits& limits);
    ~ConnectionLoop() override;

    // handler answers every method on every path; the body it sees in
    // Request::body is the whole body read, whatever its Content-Type.
    void Route_All(Handler handler);

    // Called on the loop's thread for each refusal.
    void On_Refusal(std::function<void(const Refusal&)> observer);

    // TLS on every connection: a PEM certificate chain and its private key,
    // read now. False with the reason.
    bool Use_Tls(const std::string& certificate_file, const std::string& key_file, std::string& error);

    // Listens on host:port (0: a free port, *bound_port the one taken), with
    // SO_REUSEADDR alone. False with the reason; an address in use says so.
    bool Bind(const std::string& host, int port, int* bound_port, std::string& error);

    // Serves until Stop: then accepts no more connections, closes the idle
    // ones and finishes the requests in flight (those whose head has begun),
    // each answered with Connection: close. False with the reason when the
    // loop cannot go on.
    bool Run(std::string& error);

    // Any thread, any time: a Stop before Run makes Run return at once.
    void Stop();

private:
    struct Loop;
    struct Job;
    friend struct Loop;
    std::unique_ptr<Loop> loop_;
    // The library's processing of one request read whole: its answer's bytes
    // in out; true when the connection may carry another request.
    bool Answer(Job& job, std::string& out);
};

}  // namespace serve
}  // namespace velquist
