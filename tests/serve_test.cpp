// The server's rules that need no server: the request target read strictly
// and the access rules. The routes themselves are tested through
// the program (tests/serve_test.py).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/serve/access.h"
#include "cli/serve/request_target.h"

namespace velquist {
namespace serve {
namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

// One request target as it stands in the request line, still encoded. The path and query are
// compared only when ok is true.
struct TargetCase {
    const char* name;
    std::string target;
    bool ok;
    std::string path;
    // Pairs in the order they came in, so the comparison also checks that Parse_Target doesn't
    // sort them.
    Query query;
};

// The target is split at its separators before the escapes are decoded, so %26, %3D and %3F end up
// inside a value. A plus sign means a blank in the query alone. Names are compared after decoding,
// which makes "a=1&%61=2" a repeated name, as %61 is the letter a. A wrong escape fails the whole
// target, wherever it stands.
TEST(RequestTarget, DecodesStrictly) {
    // The length is given because a string built from the literal alone would stop at the zero
    // byte and hold just "a".
    const std::string nul("a\0b", 3);
    const TargetCase cases[] = {
        {"PlainPath", "/v1/records", true, "/v1/records", {}},
        {"EscapedSlashInPath", "/a%2Fb", true, "/a/b", {}},
        {"PlusInPathIsPlus", "/a+b", true, "/a+b", {}},
        {"PlusInQueryIsBlank", "/s?name=a+b", true, "/s", {{"name", "a b"}}},
        {"EscapedPlus", "/s?name=a%2Bb", true, "/s", {{"name", "a+b"}}},
        {"AnyByte", "/s?name=a%00b", true, "/s", {{"name", nul}}},
        {"HighBytes", "/s?n=%C3%A9%ff", true, "/s", {{"n", "\xC3\xA9\xFF"}}},
        {"EncodedSeparators", "/s?n=%26%3D%3F", true, "/s", {{"n", "&=?"}}},
        {"NoValue", "/s?flag", true, "/s", {{"flag", ""}}},
        {"EmptyItems", "/s?&&a=1&", true, "/s", {{"a", "1"}}},
        {"EmptyName", "/s?=v", true, "/s", {{"", "v"}}},
        {"EqualsInValue", "/s?a=b=c", true, "/s", {{"a", "b=c"}}},
        {"Order", "/s?b=2&a=1", true, "/s", {{"b", "2"}, {"a", "1"}}},
        {"NonHexDigits", "/s?n=%zz", false, "", {}},
        {"OneDigit", "/s?n=%4", false, "", {}},
        {"PercentLast", "/s?n=%", false, "", {}},
        {"BadEscapeInPath", "/a%g1", false, "", {}},
        {"BadEscapeInName", "/s?%x1=2", false, "", {}},
        {"Twice", "/s?a=1&a=2", false, "", {}},
        {"TwiceOnceEncoded", "/s?a=1&%61=2", false, "", {}},
    };
    for (const TargetCase& c : cases) {
        RequestTarget t;
        std::string error;
        EXPECT_EQ(c.ok, Parse_Target(c.target, t, error)) << c.name;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << c.name;
            continue;
        }
        EXPECT_EQ(c.path, t.path) << c.name;
        EXPECT_EQ(c.query, t.query) << c.name;
    }
}

TEST(RequestTarget, UnknownParameters) {
    RequestTarget t;
    std::string error;
    ASSERT_TRUE(Parse_Target("/r?name=x&unless_duplicates=true", t, error));
    // Checked for null first, and fatally, since the next line dereferences the result. Names must
    // match whole: one letter too many makes the parameter unknown, so a misspelt option is
    // reported and not silently ignored.
    ASSERT_NE(nullptr, Unknown_Parameter(t, {"name", "unless_duplicate"}));
    EXPECT_EQ("unless_duplicates", *Unknown_Parameter(t, {"name", "unless_duplicate"}));
    EXPECT_EQ(nullptr, Unknown_Parameter(t, {"name", "unless_duplicates"}));
    ASSERT_NE(nullptr, Parameter(t, "name"));
    EXPECT_EQ("x", *Parameter(t, "name"));
    // An absent parameter gives null, while a name without a value, as in "/s?flag", is parsed
    // with an empty string.
    EXPECT_EQ(nullptr, Parameter(t, "level"));
}

TEST(Access, Loopback) {
    for (const char* host : {"127.0.0.1", "127.255.0.9", "::1", "localhost"}) EXPECT_TRUE(Is_Loopback(host)) << host;
    for (const char* host : {"0.0.0.0", "10.0.0.1", "::", "128.0.0.1", "127.0.0.1.5", "127.0.0.256", "127.0.0.1x",
                             "localhost.example", "", "127.1"})
        EXPECT_FALSE(Is_Loopback(host)) << host;
}

// MISSING means that no bearer token was given, WRONG that one was given and differs. The scheme's
// case doesn't matter, the token's does. Just one blank separates the two: a second one counts as
// part of the token, so it is WRONG and not trimmed away.
TEST(Access, BearerToken) {
    const std::string token = "s3cret";
    struct Case {
        const char* header;
        Credentials want;
    };
    const Case cases[] = {
        {"Bearer s3cret", Credentials::GOOD},   {"bearer s3cret", Credentials::GOOD},
        {"Bearer s3cre", Credentials::WRONG},   {"Bearer s3cretx", Credentials::WRONG},
        {"Bearer S3cret", Credentials::WRONG},  {"Bearer  s3cret", Credentials::WRONG},
        {"Basic s3cret", Credentials::MISSING}, {"Bearer ", Credentials::MISSING},
        {"", Credentials::MISSING},             {"s3cret", Credentials::MISSING},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, Check_Bearer(c.header, token)) << c.header;
    EXPECT_TRUE(Same_Token(std::string("a\0b", 3), std::string("a\0b", 3)));
    // The lengths must count: compared as C strings, both sides would end at the zero byte and
    // look equal.
    EXPECT_FALSE(Same_Token(std::string("a\0", 2), std::string("a\0b", 3)));
}

TEST(Access, HostAndOrigin) {
    // The extra name desk.example is accepted with any port, as its rows with no port and with
    // port 9 show. The loopback names must carry the server's own port, 8080.
    const OwnNames loopback{"127.0.0.1", 8080, {"desk.example"}};
    // Bound to every interface and without extra names, so what it may be called depends on the
    // address each connection came in on.
    const OwnNames wide{"0.0.0.0", 80, {}};
    struct Case {
        const OwnNames* own;
        const char* value;
        const char* local;   // the address the connection came in on
        bool host, origin;   // as a Host header, as an Origin header (with http://)
    };
    const Case cases[] = {
        {&loopback, "127.0.0.1:8080", "127.0.0.1", true, true},
        {&loopback, "localhost:8080", "127.0.0.1", true, true},
        {&loopback, "LocalHost:8080", "127.0.0.1", true, true},
        {&loopback, "[::1]:8080", "::1", true, true},
        {&loopback, "desk.example", "127.0.0.1", true, true},
        {&loopback, "DESK.example:9", "127.0.0.1", true, true},
        {&loopback, "localhost", "127.0.0.1", false, false},        // port 80
        {&loopback, "localhost:8081", "127.0.0.1", false, false},
        {&loopback, "127.0.0.2:8080", "127.0.0.1", false, false},
        {&loopback, "evil.example:8080", "127.0.0.1", false, false},
        {&loopback, "desk.example.evil:8080", "127.0.0.1", false, false},
        {&loopback, "localhost:8080x", "127.0.0.1", false, false},
        {&loopback, "localhost:", "127.0.0.1", false, false},
        {&loopback, "localhost:99999", "127.0.0.1", false, false},
        {&loopback, "[::1", "::1", false, false},
        {&loopback, "[localhost]:8080", "127.0.0.1", false, false},
        {&loopback, ":8080", "127.0.0.1", false, false},
        {&wide, "192.0.2.4", "192.0.2.4", true, true},              // the address it was reached at
        {&wide, "192.0.2.4", "::ffff:192.0.2.4", true, true},
        {&wide, "192.0.2.5", "192.0.2.4", false, false},
        {&wide, "localhost", "127.0.0.1", false, false},            // not a loopback server
        {&wide, "host.example", "192.0.2.4", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.host, Host_Allowed(c.value, *c.own, c.local)) << c.value;
        // The prefix makes the default port 80, the same as for a Host header, so one table serves
        // both checks.
        EXPECT_EQ(c.origin, Origin_Allowed(std::string("http://") + c.value, *c.own, c.local)) << c.value;
    }
    EXPECT_TRUE(Host_Allowed("", loopback, "127.0.0.1"));   // HTTP/1.0: no Host
    // An origin is a scheme, a host and perhaps a port, so a trailing slash, a path or a user name
    // is enough to refuse it, even with the right host and port. Unlike an empty Host, an empty
    // Origin is not allowed here.
    for (const char* origin : {"", "null", "127.0.0.1:8080", "ftp://127.0.0.1:8080", "http://127.0.0.1:8080/",
                               "http://127.0.0.1:8080/page", "https://localhost", "http://user@127.0.0.1:8080"})
        EXPECT_FALSE(Origin_Allowed(origin, loopback, "127.0.0.1")) << origin;
    // The scheme is matched in any case, and the extra name passes although https means port 443
    // and the server is on 8080.
    EXPECT_TRUE(Origin_Allowed("HTTPS://desk.example", loopback, "127.0.0.1"));
    EXPECT_TRUE(Origin_Allowed("http://localhost", OwnNames{"127.0.0.1", 80, {}}, "127.0.0.1"));
    EXPECT_TRUE(Origin_Allowed("https://localhost", OwnNames{"127.0.0.1", 443, {}}, "127.0.0.1"));
    // The default port follows the scheme: https without a port means 443, which is not this
    // server's 80.
    EXPECT_FALSE(Origin_Allowed("https://localhost", OwnNames{"127.0.0.1", 80, {}}, "127.0.0.1"));
}

// The forwarded header counts only when the peer is in the list, and then only its last item, with
// blanks and tabs around it removed. If that item isn't a plain address, as with "unknown" or one
// with a port, the answer is the peer itself and not an earlier item, which the client could have
// written.
TEST(Access, ClientAddressBehindAProxy) {
    const std::vector<std::string> trusted = {"127.0.0.1", "::1"};
    struct Case {
        const char* peer;
        const char* forwarded;
        const char* want;
    };
    const Case cases[] = {
        {"127.0.0.1", "192.0.2.7", "192.0.2.7"},
        {"::ffff:127.0.0.1", "192.0.2.7", "192.0.2.7"},
        {"::1", "2001:db8::1", "2001:db8::1"},
        {"127.0.0.1", "198.51.100.1, 192.0.2.7", "192.0.2.7"},   // the proxy appends: the last is its peer
        {"127.0.0.1", "192.0.2.7 ,\t203.0.113.9 ", "203.0.113.9"},
        {"127.0.0.1", "", "127.0.0.1"},
        {"127.0.0.1", "192.0.2.7, unknown", "127.0.0.1"},
        {"127.0.0.1", "192.0.2.7:5555", "127.0.0.1"},
        {"192.0.2.50", "192.0.2.7", "192.0.2.50"},             // not a trusted peer: its claim is ignored
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, Client_Address(c.peer, c.forwarded, trusted)) << c.forwarded;
    // With an empty list no peer may speak for another, not even one on the same machine.
    EXPECT_EQ("127.0.0.1", Client_Address("127.0.0.1", "192.0.2.7", {}));
}

}  // namespace
}  // namespace serve
}  // namespace velquist
