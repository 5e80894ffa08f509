// Who may ask what of the server: loopback addresses, and the bearer token
// compared without telling by its timing how much of it was right.
#pragma once

#include <string>

namespace velquist {
namespace serve {

// Loopback: 127.0.0.0/8, ::1 and "localhost".
bool Is_Loopback(const std::string& host);

// The same length and bytes, in a time that depends on the token's length
// alone.
bool Same_Token(const std::string& given, const std::string& token);

enum class Credentials { GOOD, MISSING, WRONG };
// An Authorization header's verdict: "Bearer TOKEN" (the scheme in any case).
Credentials Check_Bearer(const std::string& authorization, const std::string& token);

}  // namespace serve
}  // namespace velquist
