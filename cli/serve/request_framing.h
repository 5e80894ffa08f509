// A request's head and its body's framing, read before any handler sees the
// request: where the head ends, whether its lines are sound, how long the
// body is (Content-Length, or chunks decoded here), and the refusals: a body
// over the limit (413, seen from its length or as its chunks arrive), an
// encoded body (415: its decoded size is unknown until decoded), framing
// that two readers could read two ways (400).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velquist {
namespace serve {

constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;        // a request line and its header lines
constexpr std::size_t MAX_CHUNK_LINE_BYTES = 4096;       // a chunk's size line, its extensions included
constexpr std::size_t MAX_TRAILER_BYTES = 16 * 1024;     // the header lines after the last chunk

// The reason words of the refusals (the "reason" of their JSON bodies).
constexpr const char* BODY_TOO_LARGE = "body_too_large";               // 413
constexpr const char* ENCODING_REFUSED = "encoding_refused";           // 415
constexpr const char* HEAD_TIMEOUT = "head_timeout";                   // 408
constexpr const char* BODY_TIMEOUT = "body_timeout";                   // 408
constexpr const char* TOO_MANY_CONNECTIONS = "too_many_connections";   // 503
constexpr const char* HEAD_TOO_LARGE = "head_too_large";               // 431
constexpr const char* MALFORMED_HEAD = "malformed_head";               // 400
constexpr const char* MALFORMED_BODY = "malformed_body";               // 400

// A request answered without a handler: its status, reason word and text.
struct Refused {
    int status;
    const char* reason;
    std::string error;
};

enum class BodyFraming { NONE, LENGTH, CHUNKED };

struct RequestHead {
    std::string method, target, version;   // of the request line, as sent
    std::string forwarded;   // the head without its framing lines (Content-Length, Transfer-Encoding,
                             // Expect: 100-continue), its blank line included
    BodyFraming framing;
    uint64_t length;         // LENGTH: the body's bytes
    bool expects_continue;   // the client waits for 100 Continue before it sends the body
};

// The bytes of the head at text[0, size), its blank line included (a line
// of CR LF, or a bare LF, after the request line), or 0 while it is
// incomplete. The search resumes at from (the size of the last call).
std::size_t Head_Bytes(const char* text, std::size_t size, std::size_t from);

// Reads the head of bytes bytes (Head_Bytes's). False with *refused for a
// head this server does not take: lines not ended by CR LF, a header line
// without a name, a body framed two ways or by an unknown coding (400), an
// encoded body (415), a body longer than max_body (413).
bool Parse_Head(const char* text, std::size_t bytes, std::size_t max_body, RequestHead* head, Refused* refused);

// The state of a chunked body between the reads that bring its bytes.
struct ChunkReader {
    enum Step { SIZE, DATA, DATA_END, TRAILER, DONE } step;
    uint64_t left;               // DATA: the chunk's bytes still to come
    std::size_t trailer_bytes;   // TRAILER: read so far
};

enum class BodyProgress { MORE, DONE, REFUSED };

// Decodes what it can of the chunks at text[0, size), appending their data
// to body; *used the bytes taken (a line is taken whole only). REFUSED with
// *refused when the chunks are malformed (400) or their data would pass
// max_body (413, as soon as a chunk's size says so).
BodyProgress Read_Chunks(ChunkReader& reader, const char* text, std::size_t size, std::size_t max_body,
                         std::string& body, std::size_t* used, Refused* refused);

// "1 MiB", "64 KiB", "1000 bytes".
std::string Size_Text(std::size_t bytes);

// The refusal of a body over max_body.
Refused Body_Too_Large(std::size_t max_body);

}  // namespace serve
}  // namespace velquist
