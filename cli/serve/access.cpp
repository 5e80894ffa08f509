/*
 * Judges a request from strings alone: its token, its Host and Origin, and the client address to
 * put it down to. Host_Allowed and Origin_Allowed both split their header with Split_Host and put
 * the name and port to Own_Name, so the two follow the same rules. Nothing here keeps state
 * between calls.
 */
#include "cli/serve/access.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdio>

namespace velquist {
namespace serve {

bool Is_Loopback(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    unsigned a, b, c, d;
    char tail;
    return std::sscanf(host.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 && b < 256 &&
           c < 256 && d < 256;
}

bool Same_Token(const std::string& given, const std::string& token) {
    // A difference in length is recorded first, so the loop need only cover the token. Differences
    // are gathered without an early exit, which would show by its timing where the first wrong
    // byte is.
    unsigned char differ = given.size() != token.size();
    for (std::size_t i = 0; i < token.size(); ++i)
        differ |= static_cast<unsigned char>((i < given.size() ? given[i] : 0) ^ token[i]);
    return differ == 0;
}

Credentials Check_Bearer(const std::string& authorization, const std::string& token) {
    const std::size_t scheme = 7;   // "Bearer "
    // The scheme with nothing after it, 7 characters, counts as MISSING, not WRONG.
    if (authorization.size() <= scheme || strncasecmp(authorization.c_str(), "Bearer ", scheme) != 0)
        return Credentials::MISSING;
    return Same_Token(authorization.substr(scheme), token) ? Credentials::GOOD : Credentials::WRONG;
}

bool Is_Address(const std::string& text) {
    unsigned char buffer[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

namespace {

std::string Lower(std::string text) {
    for (char& ch : text)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return text;
}

// "::ffff:1.2.3.4", as a dual-stack socket gives an IPv4 peer, is 1.2.3.4.
std::string Plain_Address(const std::string& address) {
    const std::size_t prefix = 7;   // "::ffff:"
    if (address.size() > prefix && Lower(address.substr(0, prefix)) == "::ffff:" &&
        address.find('.') != std::string::npos)
        return address.substr(prefix);
    return address;
}

// "NAME", "NAME:PORT", "[V6]" or "[V6]:PORT" into its lower-case name
// (without brackets) and port (-1 when absent); false when malformed.
bool Split_Host(const std::string& text, std::string* name, int* port) {
    std::string rest;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) return false;
        *name = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        if (!Is_Address(*name)) return false;
    } else {
        // An IPv6 address without brackets fails: ::1 gives an empty name, and fe80::1 leaves ::1
        // as the rest, which is no port.
        const std::size_t colon = text.find(':');
        *name = text.substr(0, colon);
        rest = colon == std::string::npos ? "" : text.substr(colon);
    }
    if (name->empty()) return false;
    *name = Lower(*name);
    *port = -1;
    if (rest.empty()) return true;
    // At most a colon and five digits, so stoi cannot overflow; 99999 passes here and fails the
    // 65535 check.
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6 ||
        rest.find_first_not_of("0123456789", 1) != std::string::npos)
        return false;
    *port = std::stoi(rest.substr(1));
    return *port <= 65535;
}

// A name and port (default_port when absent) the server answers to.
bool Own_Name(const std::string& name, int port, int default_port, const OwnNames& own,
              const std::string& local_address) {
    for (const std::string& allowed : own.allowed)
        if (name == Lower(allowed)) return true;
    // Comes after the allowed names because those hold whatever the port.
    if ((port < 0 ? default_port : port) != own.port) return false;
    if (name == Lower(own.host)) return true;
    if (Is_Loopback(own.host) && (name == "localhost" || name == "127.0.0.1" || name == "::1")) return true;
    return !local_address.empty() && Is_Address(name) && name == Lower(Plain_Address(local_address));
}

}  // namespace

bool Host_Allowed(const std::string& host, const OwnNames& own, const std::string& local_address) {
    if (host.empty()) return true;
    std::string name;
    int port = -1;
    if (!Split_Host(host, &name, &port)) return false;
    // Host does not tell the scheme, so a bare name passes if the server's port is either default.
    if (port < 0) return Own_Name(name, port, 80, own, local_address) || Own_Name(name, port, 443, own, local_address);
    return Own_Name(name, port, -1, own, local_address);
}

bool Origin_Allowed(const std::string& origin, const OwnNames& own, const std::string& local_address) {
    const std::string lower = Lower(origin);
    int default_port = -1;
    std::string rest;
    if (lower.compare(0, 7, "http://") == 0) {
        default_port = 80;
        rest = origin.substr(7);
    } else if (lower.compare(0, 8, "https://") == 0) {
        default_port = 443;
        rest = origin.substr(8);
    } else {
        return false;
    }
    std::string name;
    int port = -1;
    if (rest.find('/') != std::string::npos || !Split_Host(rest, &name, &port)) return false;
    return Own_Name(name, port, default_port, own, local_address);
}

std::string Client_Address(const std::string& peer, const std::string& forwarded_for,
                           const std::vector<std::string>& trusted) {
    bool from_proxy = false;
    for (const std::string& t : trusted) from_proxy |= Plain_Address(peer) == Plain_Address(t);
    if (!from_proxy) return peer;
    const std::size_t comma = forwarded_for.rfind(',');
    std::string last = comma == std::string::npos ? forwarded_for : forwarded_for.substr(comma + 1);
    const std::size_t begin = last.find_first_not_of(" \t"), end = last.find_last_not_of(" \t");
    last = begin == std::string::npos ? "" : last.substr(begin, end - begin + 1);
    return Is_Address(last) ? last : peer;
}

}  // namespace serve
}  // namespace velquist
