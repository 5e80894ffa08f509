// velquist serve: a store's records kept prepared in memory behind an HTTP
// API (search, enrol unless a duplicate, records, explanations, health and
// metrics) and a web page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velquist {
namespace serve {

constexpr std::size_t MAX_BODY_BYTES = std::size_t(1) << 20;   // larger bodies get 413, unless --max-body
constexpr int32_t MAX_PAGE_RECORDS = 1000;                     // GET /v1/records?limit=
constexpr int32_t DEFAULT_PAGE_RECORDS = 100;

struct ServeOptions {
    std::string store;
    std::string host;     // an address or a host name to bind
    int port;             // 0: any free port
    std::string token;    // empty: no token asked for
    uint32_t level;       // 0..7, when a request gives none
    int32_t threads;      // of one search: 0 every core
    std::vector<std::string> allowed_hosts;     // names besides its own that Host and Origin may give
    std::vector<std::string> trusted_proxies;   // peers whose X-Forwarded-For names the client
    // The connections: a request's head must arrive within header_timeout
    // seconds of its first byte; bodies over max_body bytes get 413;
    // connections from one address beyond connections_per_address get 503
    // (0: no limit). TLS with a PEM certificate chain and key, or plain.
    int header_timeout = 10;
    std::size_t max_body = MAX_BODY_BYTES;
    int connections_per_address = 32;
    std::string tls_certificate, tls_key;
    std::string audit_log;   // a file each entry of the audit trail is appended to as a JSON line; empty: none
    bool audit_searches = false;     // searches too are logged there
};

// Serves until SIGTERM or SIGINT, then finishes the requests in flight,
// closes the store and returns true. Prints "velquist serve: listening on
// http://HOST:PORT/" (https:// with TLS) on stdout once it accepts
// connections. False with the reason when the store cannot be opened, the
// certificate or key read, or the address bound.
bool Serve(const ServeOptions& options, std::string& error);

}  // namespace serve
}  // namespace velquist
