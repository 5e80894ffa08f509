// The requests' framing as the server's connection loop reads it, before a
// handler sees them: where a head ends, which heads it refuses and why, what
// it forwards, and chunked bodies decoded whole or in any split. The
// connections themselves are tested through the program
// (tests/serve_connection_test.py).
#include <gtest/gtest.h>

#include <string>

#include "cli/serve/request_framing.h"

namespace velquist {
namespace serve {
namespace {

// The largest body these tests allow, passed to both Parse_Head and Read_Chunks. It is written 3e8
// in a chunk's size line, so one chunk of that size lands exactly on the limit, and one byte more
// must be refused in either framing.
constexpr std::size_t LIMIT = 1000;

// Head_Bytes gives the head's length with its blank line included, or 0 while no blank line has
// come. In CrLf that is 16 bytes of request line, 9 of Host and 2 of blank line, so 27; the four
// bytes of "rest" belong to what follows and are not counted.
TEST(RequestFraming, HeadEnds) {
    const struct {
        const char* name;
        std::string text;
        std::size_t bytes;
    } cases[] = {
        {"Incomplete", "GET / HTTP/1.1\r\nHost: x\r\n", 0},
        {"CrLf", "GET / HTTP/1.1\r\nHost: x\r\n\r\nrest", 27},
        {"BareLf", "GET / HTTP/1.1\nHost: x\n\nrest", 24},
        {"NoHeaders", "GET / HTTP/1.1\r\n\r\n", 18},
        {"CrWithoutLf", "GET / HTTP/1.1\r\nHost: x\r\n\r", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Head_Bytes(c.text.data(), c.text.size(), 0), c.bytes) << c.name;
        // Found the same when the bytes come one at a time.
        std::size_t found = 0;
        // The third argument is the size already searched by the call before, so a line end split
        // between two calls must still be recognised. The loop stops at the first size that gives
        // an end, so 27 is found only once the 27th byte is there, never earlier. CrWithoutLf runs
        // through every size and stays 0.
        for (std::size_t size = 1; size <= c.text.size() && !found; ++size)
            found = Head_Bytes(c.text.data(), size, size - 1);
        EXPECT_EQ(found, c.bytes) << c.name << ", byte by byte";
    }
}

struct HeadCase {
    const char* name;
    std::string headers;   // between the request line and the blank line
    int status;            // 0: taken
    const char* reason;
    // Compared only for heads that are taken; in the refused rows NONE and the 0 after it are
    // fillers.
    BodyFraming framing;
    // Stays 0 for a chunked body, whose size the head doesn't tell. A Content-Length of 0 is
    // expected as NONE, not as LENGTH with nothing to read.
    uint64_t length;
};

// Some rows differ in one detail that decides the answer. A length given twice is taken when the
// values agree and is malformed when they differ. A value of 5 is refused when padded with too
// many zeros, so the count of digits matters and not just the value. Chunked before gzip is a
// malformed head (400), while gzip before chunked is well formed but an encoding the server
// doesn't take (415). A Content-Encoding is ignored when there is no body.
TEST(RequestFraming, HeadsTakenAndRefused) {
    const HeadCase cases[] = {
        {"NoBody", "Host: x\r\n", 0, "", BodyFraming::NONE, 0},
        {"Length", "Content-Length: 512\r\n", 0, "", BodyFraming::LENGTH, 512},
        {"ZeroLength", "Content-Length: 0\r\n", 0, "", BodyFraming::NONE, 0},
        {"LengthAtTheLimit", "Content-Length: 1000\r\n", 0, "", BodyFraming::LENGTH, 1000},
        {"LengthOverTheLimit", "Content-Length: 1001\r\n", 413, BODY_TOO_LARGE, BodyFraming::NONE, 0},
        {"HugeLength", "Content-Length: 999999999999999999\r\n", 413, BODY_TOO_LARGE, BodyFraming::NONE, 0},
        {"LengthTwiceTheSame", "Content-Length: 5\r\nContent-Length: 5, 5\r\n", 0, "", BodyFraming::LENGTH, 5},
        {"LengthsDiffer", "Content-Length: 5\r\nContent-Length: 6\r\n", 400, MALFORMED_HEAD, BodyFraming::NONE, 0},
        {"LengthNotDigits", "Content-Length: +5\r\n", 400, MALFORMED_HEAD, BodyFraming::NONE, 0},
        {"LengthTooManyDigits", "Content-Length: 0000000000000000005\r\n", 400, MALFORMED_HEAD, BodyFraming::NONE, 0},
        {"Chunked", "Transfer-Encoding: chunked\r\n", 0, "", BodyFraming::CHUNKED, 0},
        {"ChunkedAnyCase", "transfer-encoding: Chunked\r\n", 0, "", BodyFraming::CHUNKED, 0},
        {"ChunkedAndLength", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400, MALFORMED_HEAD,
         BodyFraming::NONE, 0},
        {"ChunkedNotLast", "Transfer-Encoding: chunked, gzip\r\n", 400, MALFORMED_HEAD, BodyFraming::NONE, 0},
        {"GzipThenChunked", "Transfer-Encoding: gzip, chunked\r\n", 415, ENCODING_REFUSED, BodyFraming::NONE, 0},
        {"GzipBody", "Content-Length: 5\r\nContent-Encoding: gzip\r\n", 415, ENCODING_REFUSED, BodyFraming::NONE, 0},
        {"BrotliChunks", "Transfer-Encoding: chunked\r\nContent-Encoding: br\r\n", 415, ENCODING_REFUSED,
         BodyFraming::NONE, 0},
        {"IdentityBody", "Content-Length: 5\r\nContent-Encoding: identity\r\n", 0, "", BodyFraming::LENGTH, 5},
        {"EncodingWithoutBody", "Content-Encoding: gzip\r\n", 0, "", BodyFraming::NONE, 0},
        {"BareLf", "Host: x\n", 400, MALFORMED_HEAD, BodyFraming::NONE, 0},
        {"Folded", "Host: x\r\n y\r\n", 400, MALFORMED_HEAD, BodyFraming::NONE, 0},
        {"NoName", ": x\r\n", 400, MALFORMED_HEAD, BodyFraming::NONE, 0},
        {"NoColon", "Host x\r\n", 400, MALFORMED_HEAD, BodyFraming::NONE, 0},
        {"BlankBeforeColon", "Content-Length : 5\r\n", 400, MALFORMED_HEAD, BodyFraming::NONE, 0},
    };
    for (const HeadCase& c : cases) {
        // Each row ends its own header lines, so the last CRLF here makes the blank line. BareLf
        // thus becomes "Host: x\n\r\n" and is refused, although Head_Bytes accepts bare line feeds
        // as the end of a head: finding the end and accepting the head are separate steps.
        const std::string text = "POST /v1/search HTTP/1.1\r\n" + c.headers + "\r\n";
        RequestHead head;
        Refused refused{0, "", ""};
        const bool taken = Parse_Head(text.data(), text.size(), LIMIT, &head, &refused);
        EXPECT_EQ(taken ? 0 : refused.status, c.status) << c.name << ": " << refused.error;
        if (!taken) {
            EXPECT_STREQ(refused.reason, c.reason) << c.name;
            // Also catches a refusal that fills in nothing: in a row expected to be taken, status
            // 0 and an empty reason would pass the two checks above, and only the empty error
            // would fail.
            EXPECT_FALSE(refused.error.empty()) << c.name;
            continue;
        }
        EXPECT_EQ(head.framing, c.framing) << c.name;
        EXPECT_EQ(head.length, c.length) << c.name;
        EXPECT_EQ(head.method, "POST");
        EXPECT_EQ(head.target, "/v1/search");
        EXPECT_EQ(head.version, "HTTP/1.1");
    }
}

// The forwarded head loses Content-Length and Expect, while the request line with its query and
// the other headers keep their text and order.
TEST(RequestFraming, ForwardsTheHeadWithoutItsFraming) {
    const std::string text =
        "POST /v1/records?name=a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n"
        "Authorization: Bearer t\r\n\r\n";
    RequestHead head;
    Refused refused;
    ASSERT_TRUE(Parse_Head(text.data(), text.size(), LIMIT, &head, &refused));
    EXPECT_EQ(head.forwarded, "POST /v1/records?name=a HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\n\r\n");
    EXPECT_TRUE(head.expects_continue);
    // No body to wait for, or an HTTP/1.0 client: no 100 Continue.
    for (const std::string& other : {std::string("POST / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n"),
                                     std::string("POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n")}) {
        ASSERT_TRUE(Parse_Head(other.data(), other.size(), LIMIT, &head, &refused)) << other;
        // The same head is parsed into again and still holds true from the first request, so this
        // also needs Parse_Head to set the field anew each time.
        EXPECT_FALSE(head.expects_continue) << other;
        // Expect is dropped even where it has no effect.
        EXPECT_EQ(head.forwarded.find("Expect"), std::string::npos) << other;
    }
    // The same header is taken as CHUNKED in the table above, where the request is HTTP/1.1; here
    // the version alone makes it an error.
    const std::string chunked_1_0 = "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n";
    EXPECT_FALSE(Parse_Head(chunked_1_0.data(), chunked_1_0.size(), LIMIT, &head, &refused));
    EXPECT_EQ(refused.status, 400);
}

// Reads text as a chunked body given in pieces of split bytes (0: whole).
BodyProgress Read_All(const std::string& text, std::size_t split, std::string& body, Refused* refused,
                      std::size_t* left_over) {
    // One reader serves the whole body, since a piece may end in the middle of a size line, of the
    // data or of a line end, and the next call must go on from there.
    ChunkReader reader{ChunkReader::SIZE, 0, 0};
    std::string pending;
    std::size_t given = 0;
    body.clear();
    for (;;) {
        // With split 0 the first round gives everything and is the last one. Otherwise the final
        // piece is cut to what remains: the 15 bytes of OneChunk in pieces of 7 go in as 7, 7 and
        // 1.
        const std::size_t piece = split == 0 ? text.size() : std::min(split, text.size() - given);
        pending.append(text, given, piece);
        given += piece;
        std::size_t used = 0;
        const BodyProgress p = Read_Chunks(reader, pending.data(), pending.size(), LIMIT, body, &used, refused);
        // Only the bytes the reader used are dropped. What it left stays in front and is shown to
        // it again with the next piece joined on.
        pending.erase(0, used);
        // MORE is returned only when the text has run out. The bytes left over are those given but
        // unused plus those never given, so the count doesn't depend on the split: in Several the
        // body ends at byte 20 of 23, and pieces of 7 have given 21 by then, which makes 1 + 2 =
        // 3.
        if (p != BodyProgress::MORE || given == text.size()) {
            *left_over = pending.size() + (text.size() - given);
            return p;
        }
    }
}

// OverTheLimit shows that the limit holds for the sum of the chunks: 1000 bytes fit, and the next
// chunk's single byte is refused. SizeOverTheLimitAlone has no line end, and more hex digits than
// 64 bits hold, so it must be refused while the digits are read, without overflow. The two long
// rows at the end never finish their line either, and must be refused instead of asking for more
// input for ever.
TEST(RequestFraming, ChunkedBodies) {
    const struct {
        const char* name;
        std::string text;
        BodyProgress progress;
        std::string body;   // DONE: the data; REFUSED: the reason
        std::size_t left_over;
    } cases[] = {
        {"OneChunk", "5\r\nhello\r\n0\r\n\r\n", BodyProgress::DONE, "hello", 0},
        {"Several", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\nGET", BodyProgress::DONE, "abcde", 3},
        {"HexAnyCase", "a\r\n0123456789\r\nA\r\nabcdefghij\r\n0\r\n\r\n", BodyProgress::DONE,
         "0123456789abcdefghij", 0},
        {"Extensions", "5;name=value\r\nhello\r\n0;x\r\n\r\n", BodyProgress::DONE, "hello", 0},
        {"Trailers", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", BodyProgress::DONE, "hello", 0},
        {"Empty", "0\r\n\r\n", BodyProgress::DONE, "", 0},
        {"AtTheLimit", "3e8\r\n" + std::string(1000, 'x') + "\r\n0\r\n\r\n", BodyProgress::DONE,
         std::string(1000, 'x'), 0},
        {"OverTheLimit", "3e8\r\n" + std::string(1000, 'x') + "\r\n1\r\n", BodyProgress::REFUSED, BODY_TOO_LARGE, 0},
        {"SizeOverTheLimitAlone", "fffffffffffffffffffff", BodyProgress::REFUSED, BODY_TOO_LARGE, 0},
        {"Incomplete", "5\r\nhel", BodyProgress::MORE, "", 0},
        {"NotHex", "x\r\n", BodyProgress::REFUSED, MALFORMED_BODY, 0},
        {"NoDigits", ";x\r\n", BodyProgress::REFUSED, MALFORMED_BODY, 0},
        {"BareLf", "5\nhello\r\n0\r\n\r\n", BodyProgress::REFUSED, MALFORMED_BODY, 0},
        {"DataLongerThanSaid", "3\r\nhello\r\n0\r\n\r\n", BodyProgress::REFUSED, MALFORMED_BODY, 0},
        {"SizeLineTooLong", "5;" + std::string(5000, 'x'), BodyProgress::REFUSED, MALFORMED_BODY, 0},
        {"TrailersTooLarge", "0\r\n" + std::string(20000, 'x'), BodyProgress::REFUSED, HEAD_TOO_LARGE, 0},
    };
    for (const auto& c : cases) {
        // Whole, with every boundary between two bytes cut, and in pieces that cut chunks at
        // uneven places. The answer must be the same for all three.
        for (std::size_t split : {std::size_t(0), std::size_t(1), std::size_t(7)}) {
            std::string body;
            Refused refused{0, "", ""};
            std::size_t left_over = 0;
            const BodyProgress p = Read_All(c.text, split, body, &refused, &left_over);
            EXPECT_EQ(p, c.progress) << c.name << ", split " << split << ": " << refused.error;
            // A body that is still incomplete has only its progress compared; the data decoded so
            // far is not looked at.
            if (p == BodyProgress::DONE) {
                EXPECT_EQ(body, c.body) << c.name << ", split " << split;
                EXPECT_EQ(left_over, c.left_over) << c.name << ", split " << split;
            } else if (p == BodyProgress::REFUSED) {
                EXPECT_STREQ(refused.reason, c.body.c_str()) << c.name << ", split " << split;
            }
        }
    }
}

// A unit is used only when the size is a whole number of it, so 1000 stays in bytes, and the
// largest such unit wins: 1024 KiB reads as 1 MiB.
TEST(RequestFraming, SizesInWords) {
    EXPECT_EQ(Size_Text(std::size_t(1) << 20), "1 MiB");
    EXPECT_EQ(Size_Text(std::size_t(3) << 20), "3 MiB");
    EXPECT_EQ(Size_Text(64 * 1024), "64 KiB");
    EXPECT_EQ(Size_Text(1000), "1000 bytes");
    EXPECT_EQ(Size_Text(1), "1 byte");
    EXPECT_EQ(Body_Too_Large(std::size_t(1) << 20).error, "the body is larger than 1 MiB");
}

}  // namespace
}  // namespace serve
}  // namespace velquist
