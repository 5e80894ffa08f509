// Who may ask what of the server: loopback addresses, the bearer token
// compared without telling by its timing how much of it was right, the
// names a request may give the server (Host and Origin: a page of another
// site, or a name rebound to this address, is refused), and the client's
// address behind a trusted reverse proxy.
#pragma once

#include <string>
#include <vector>

namespace velquist {
namespace serve {

// Loopback: 127.0.0.0/8, ::1 and "localhost".
bool Is_Loopback(const std::string& host);

// An IPv4 or IPv6 address literal (without brackets).
bool Is_Address(const std::string& text);

// The same length and bytes, in a time that depends on the token's length
// alone.
bool Same_Token(const std::string& given, const std::string& token);

enum class Credentials { GOOD, MISSING, WRONG };
// An Authorization header's verdict: "Bearer TOKEN" (the scheme in any case).
Credentials Check_Bearer(const std::string& authorization, const std::string& token);

// The names of the server: the address it listens on with its port, for a
// loopback server localhost, 127.0.0.1 and [::1] with the port, and names
// allowed by the operator, with any port.
struct OwnNames {
    std::string host;                   // the listen address (an IPv6 one without brackets)
    int port;                           // the port listened on
    std::vector<std::string> allowed;   // --allow-host
};

// A Host header's verdict: one of the server's names, or the address the
// connection came in on (local_address, an address literal) with the port.
// Host is compared without case; no port means 80 (or 443). An empty Host
// (a client of HTTP/1.0) is accepted: no browser sends one.
bool Host_Allowed(const std::string& host, const OwnNames& own, const std::string& local_address);

// An Origin header's verdict ("http://HOST[:PORT]" or "https://..."): a
// page served by the server's names (as Host_Allowed reads them) is its
// own; any other origin, "null" included, is foreign.
bool Origin_Allowed(const std::string& origin, const OwnNames& own, const std::string& local_address);

// The client's address: the peer's, or when the peer is one of the trusted
// proxies, the last address of its X-Forwarded-For (the one it appended).
// A forwarded value that is not an address literal is ignored.
std::string Client_Address(const std::string& peer, const std::string& forwarded_for,
                           const std::vector<std::string>& trusted);

// The same of a request (httplib::Request): its last X-Forwarded-For header.
template <class Request>
std::string Client_Address(const Request& req, const std::vector<std::string>& trusted) {
    if (trusted.empty()) return req.remote_addr;
    const std::size_t count = req.get_header_value_count("X-Forwarded-For");
    return Client_Address(req.remote_addr, count ? req.get_header_value("X-Forwarded-For", count - 1) : "", trusted);
}

}  // namespace serve
}  // namespace velquist
