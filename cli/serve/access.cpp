/*
 * Judges text alone: whether a host is loopback, and whether an Authorization header carries the
 * token, which Check_Bearer cuts out after the scheme and hands to Same_Token.
 */
#include "cli/serve/access.h"

#include <strings.h>

#include <cstdio>

namespace velquist {
namespace serve {

bool Is_Loopback(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    unsigned a, b, c, d;
    char tail;
    // A fifth field means text after the last number, so the count must be exactly 4. %3u admits
    // up to 999, hence the tests against 256.
    return std::sscanf(host.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 && b < 256 &&
           c < 256 && d < 256;
}

bool Same_Token(const std::string& given, const std::string& token) {
    unsigned char differ = given.size() != token.size();
    // Goes through the whole token even after a difference; positions past the end of given count
    // as 0.
    for (std::size_t i = 0; i < token.size(); ++i)
        differ |= static_cast<unsigned char>((i < given.size() ? given[i] : 0) ^ token[i]);
    return differ == 0;
}

Credentials Check_Bearer(const std::string& authorization, const std::string& token) {
    const std::size_t scheme = 7;   // "Bearer "
    // The scheme with nothing after it is MISSING, not WRONG.
    if (authorization.size() <= scheme || strncasecmp(authorization.c_str(), "Bearer ", scheme) != 0)
        return Credentials::MISSING;
    return Same_Token(authorization.substr(scheme), token) ? Credentials::GOOD : Credentials::WRONG;
}

}  // namespace serve
}  // namespace velquist
