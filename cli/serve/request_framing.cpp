/*
 * Decides where an HTTP request's head and body end, and refuses requests whose framing is
 * ambiguous, encoded or too large. Head_Bytes finds the end of the head in the bytes received so
 * far, Parse_Head then checks those bytes and settles how the body is framed, and Read_Chunks
 * decodes a chunked body piece by piece. Nothing is kept here between calls: what must survive
 * lies in the caller's ChunkReader, body string and unused input. Refusals carry a status, a fixed
 * reason word and a sentence for the client.
 */
#include "cli/serve/request_framing.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace velquist {
namespace serve {
namespace {

bool Is_Blank(char c) { return c == ' ' || c == '\t'; }

bool Is_Token_Char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Changes ASCII letters alone, by arithmetic, so the result does not depend on the locale.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// Text made of blanks alone gives an empty string; end[-1] is read only while end is past begin.
std::string Trimmed(const char* begin, const char* end) {
    while (begin < end && Is_Blank(*begin)) ++begin;
    while (end > begin && Is_Blank(end[-1])) --end;
    return std::string(begin, end);
}

// The elements of a comma-separated list, trimmed and lower case; empty ones dropped.
void Add_List(const std::string& value, std::vector<std::string>& out) {
    // The end of the value acts as a last comma, after which at is size + 1 and the loop stops.
    // "gzip, ,Chunked" gives gzip and chunked.
    std::size_t at = 0;
    while (at <= value.size()) {
        std::size_t comma = value.find(',', at);
        if (comma == std::string::npos) comma = value.size();
        const std::string element = Lower(Trimmed(value.data() + at, value.data() + comma));
        if (!element.empty()) out.push_back(element);
        at = comma + 1;
    }
}

Refused Malformed(const char* reason, const std::string& error) { return Refused{400, reason, error}; }

// The -1 for any other character is what ends the digit loop in Read_Chunks.
int Hex_Digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Uses a larger unit only when it divides exactly, so the limit shown is never rounded: 2048 gives
// "2 KiB", 1536 gives "1536 bytes".
std::string Size_Text(std::size_t bytes) {
    if (bytes >= (std::size_t(1) << 20) && bytes % (std::size_t(1) << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// Shared by Parse_Head and Read_Chunks, so a body over the limit gets the same answer whether
// framed by length or by chunks.
Refused Body_Too_Large(std::size_t max_body) {
    return Refused{413, BODY_TOO_LARGE, "the body is larger than " + Size_Text(max_body)};
}

// Returns the size of the head with its blank line, or 0 while the end has not arrived. from is
// the number of bytes already searched; the search steps back two because a line's LF and the CR
// after it may have come before the final LF. For "A\r\n\r\n" with from 4 it resumes at the LF at
// index 2 and returns 5.
std::size_t Head_Bytes(const char* text, std::size_t size, std::size_t from) {
    std::size_t k = from >= 2 ? from - 2 : 0;
    while (k < size) {
        const void* found = std::memchr(text + k, '\n', size - k);
        if (!found) return 0;
        k = std::size_t(static_cast<const char*>(found) - text);
        // A blank line without CR also ends the head here, so that Parse_Head gets to refuse it
        // instead of the loop waiting for more bytes.
        if (k + 1 < size && text[k + 1] == '\n') return k + 2;
        if (k + 2 < size && text[k + 1] == '\r' && text[k + 2] == '\n') return k + 3;
        ++k;
    }
    return 0;
}

// Expects the bytes Head_Bytes measured. On false, refused is set and head holds what was read up
// to then, so the method and target may still be reported. On true, forwarded holds the head
// without the lines about framing, and framing and length say what body to read.
bool Parse_Head(const char* text, std::size_t bytes, std::size_t max_body, RequestHead* head, Refused* refused) {
    head->method.clear();
    head->target.clear();
    head->version.clear();
    head->forwarded.clear();
    head->framing = BodyFraming::NONE;
    head->length = 0;
    head->expects_continue = false;

    bool has_length = false, encoded = false, expects = false;
    uint64_t length = 0;
    std::vector<std::string> transfer_codings;
    bool has_transfer_encoding = false;

    const char* end = text + bytes;
    const char* line = text;
    bool first = true;
    while (line < end) {
        const char* nl = static_cast<const char*>(std::memchr(line, '\n', std::size_t(end - line)));
        if (!nl) break;   // Head_Bytes ends the head with one
        const char* next = nl + 1;
        const bool crlf = nl > line && nl[-1] == '\r';
        const char* content_end = crlf ? nl - 1 : nl;
        // An empty first line is not the end of the head: it is taken as a request line with an
        // empty method.
        if (!first && content_end == line) {   // the blank line
            if (!crlf) {
                *refused = Malformed(MALFORMED_HEAD, "a line of the head ends without CR LF");
                return false;
            }
            head->forwarded.append(line, next);
            break;
        }
        if (!crlf) {
            *refused = Malformed(MALFORMED_HEAD, "a line of the head ends without CR LF");
            return false;
        }
        // The request line is split at its first two spaces and not judged further. Missing parts
        // stay empty, and extra spaces end up in version: "GET /a b HTTP/1.1" gives "b HTTP/1.1",
        // which then matches neither version tested below.
        if (first) {
            first = false;
            const char* space1 = static_cast<const char*>(std::memchr(line, ' ', std::size_t(content_end - line)));
            if (space1) {
                head->method.assign(line, space1);
                const char* t = space1 + 1;
                const char* space2 = static_cast<const char*>(std::memchr(t, ' ', std::size_t(content_end - t)));
                if (space2) {
                    head->target.assign(t, space2);
                    head->version.assign(space2 + 1, content_end);
                } else {
                    head->target.assign(t, content_end);
                }
            } else {
                head->method.assign(line, content_end);
            }
            head->forwarded.append(line, next);
            line = next;
            continue;
        }
        if (Is_Blank(*line)) {
            *refused = Malformed(MALFORMED_HEAD, "a header line is folded onto the one before");
            return false;
        }
        const char* colon = static_cast<const char*>(std::memchr(line, ':', std::size_t(content_end - line)));
        // The name must be non-empty and reach the colon without a blank, so "Content-Length : 5"
        // is refused and not read as some other header.
        bool named = colon && colon > line;
        for (const char* c = line; named && c < colon; ++c) named = Is_Token_Char(*c);
        if (!named) {
            *refused = Malformed(MALFORMED_HEAD, "a header line has no name before its colon");
            return false;
        }
        const std::string name = Lower(std::string(line, colon));
        const std::string value = Trimmed(colon + 1, content_end);
        // Headers that describe the framing are consumed here and left out of forwarded, since the
        // body is handed on already read and unchunked.
        bool forward = true;
        if (name == "content-length") {
            std::vector<std::string> values;
            Add_List(value, values);
            if (values.empty()) {
                *refused = Malformed(MALFORMED_HEAD, "Content-Length is empty");
                return false;
            }
            for (const std::string& v : values) {
                // Eighteen digits always fit in 64 bits, so stoull cannot throw; signs and blanks
                // inside a number are refused by the digit test.
                if (v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) {
                    *refused = Malformed(MALFORMED_HEAD, "Content-Length is not a number of bytes");
                    return false;
                }
                const uint64_t n = std::stoull(v);
                // Repeats are compared across header lines as well as within one list: "5, 5"
                // counts as 5, "5, 6" is refused.
                if (has_length && n != length) {
                    *refused = Malformed(MALFORMED_HEAD, "the request gives two Content-Lengths");
                    return false;
                }
                has_length = true;
                length = n;
            }
            forward = false;
        } else if (name == "transfer-encoding") {
            has_transfer_encoding = true;
            Add_List(value, transfer_codings);
            forward = false;
        } else if (name == "content-encoding") {
            std::vector<std::string> codings;
            Add_List(value, codings);
            // Only noted for now: the header matters only if the request turns out to have a body.
            for (const std::string& c : codings) encoded = encoded || c != "identity";
        } else if (name == "expect" && Lower(value) == "100-continue") {
            expects = true;
            forward = false;
        }
        if (forward) head->forwarded.append(line, next);
        line = next;
    }

    // The checks run after all lines are read, because the headers may come in any order. Having
    // both framings is refused, as two readers could otherwise disagree on where the body ends.
    if (has_transfer_encoding) {
        if (head->version == "HTTP/1.0") {
            *refused = Malformed(MALFORMED_HEAD, "an HTTP/1.0 request gives Transfer-Encoding");
            return false;
        }
        if (has_length) {
            *refused = Malformed(MALFORMED_HEAD, "the request gives both Content-Length and Transfer-Encoding");
            return false;
        }
        // Only a final chunked coding marks the body's end. "gzip" or "chunked, gzip" is refused
        // here with 400, while "gzip, chunked" has a known end and gets the 415 below.
        if (transfer_codings.empty() || transfer_codings.back() != "chunked") {
            *refused = Malformed(MALFORMED_HEAD, "the body's length is unknown: Transfer-Encoding does not end "
                                                 "with chunked");
            return false;
        }
        if (transfer_codings.size() > 1) {
            *refused = Refused{415, ENCODING_REFUSED, "the body is encoded (Transfer-Encoding): send it unencoded, "
                                                      "chunked or with a Content-Length"};
            return false;
        }
        // A Content-Length of 0 leaves framing at NONE, the same as no body at all.
        head->framing = BodyFraming::CHUNKED;
    } else if (has_length && length > 0) {
        head->framing = BodyFraming::LENGTH;
        head->length = length;
    }
    if (head->framing != BodyFraming::NONE && encoded) {
        *refused = Refused{415, ENCODING_REFUSED, "the body is encoded (Content-Encoding): send it unencoded"};
        return false;
    }
    // Refused on the declared length, before any of the body is read. A chunked body has no total
    // to test yet, so Read_Chunks applies the limit as it goes.
    if (head->framing == BodyFraming::LENGTH && length > max_body) {
        *refused = Body_Too_Large(max_body);
        return false;
    }
    // The expectation is kept only for an HTTP/1.1 request with a body to wait for.
    head->expects_continue = expects && head->framing != BodyFraming::NONE && head->version == "HTTP/1.1";
    return true;
}

// Decodes as much of text as it can, appending chunk data to body. MORE means the caller must drop
// the first *used bytes, keep the rest and call again with more added; reader carries the step
// between calls. After DONE, bytes beyond *used are not part of this body.
BodyProgress Read_Chunks(ChunkReader& reader, const char* text, std::size_t size, std::size_t max_body,
                         std::string& body, std::size_t* used, Refused* refused) {
    std::size_t pos = 0;
    for (;;) {
        *used = pos;
        switch (reader.step) {
            case ChunkReader::SIZE: {
                const char* nl = static_cast<const char*>(std::memchr(text + pos, '\n', size - pos));
                const std::size_t line_bytes = nl ? std::size_t(nl - (text + pos)) + 1 : size - pos;
                // An unfinished line is measured too, so a client cannot make the buffer grow by
                // never sending the LF.
                if (line_bytes > MAX_CHUNK_LINE_BYTES) {
                    *refused = Malformed(MALFORMED_BODY, "a chunk's size line is longer than " +
                                                             Size_Text(MAX_CHUNK_LINE_BYTES));
                    return BodyProgress::REFUSED;
                }
                // The size alone can say the body is too large, before its line ends.
                uint64_t value = 0;
                std::size_t k = pos;
                // The limit is tested at each digit, which also keeps value from growing far past
                // it. With a limit of 1000 and 990 bytes in body, "1F" passes at 1 (991) and is
                // refused at 31 (1021).
                for (; k < size && Hex_Digit(text[k]) >= 0; ++k) {
                    value = value * 16 + uint64_t(Hex_Digit(text[k]));
                    if (body.size() + value > max_body) {
                        *refused = Body_Too_Large(max_body);
                        return BodyProgress::REFUSED;
                    }
                }
                // pos has not moved, so the digits stay unused and are read again from the start
                // once the line is whole.
                if (!nl) return BodyProgress::MORE;
                const char* line_end = nl;
                if (line_end == text + pos || line_end[-1] != '\r') {
                    *refused = Malformed(MALFORMED_BODY, "a chunk's size line ends without CR LF");
                    return BodyProgress::REFUSED;
                }
                --line_end;
                const char* rest = text + k;
                while (rest < line_end && Is_Blank(*rest)) ++rest;
                // Blanks and an extension after the size are skipped: "1A;x=1" is a chunk of 26
                // bytes. A line without a leading digit is refused.
                if (k == pos || (rest < line_end && *rest != ';')) {
                    *refused = Malformed(MALFORMED_BODY, "a chunk's size is not a hexadecimal number");
                    return BodyProgress::REFUSED;
                }
                pos += line_bytes;
                // A size of 0 marks the last chunk: no data follows, only trailer lines and a
                // blank line.
                if (value == 0) {
                    reader.step = ChunkReader::TRAILER;
                    reader.trailer_bytes = 0;
                } else {
                    reader.step = ChunkReader::DATA;
                    reader.left = value;
                }
                break;
            }
            case ChunkReader::DATA: {
                // Data is taken as it comes, without waiting for the whole chunk; left remembers
                // the remainder. The size line has already held body within max_body.
                const std::size_t take = std::size_t(std::min<uint64_t>(reader.left, size - pos));
                body.append(text + pos, take);
                pos += take;
                reader.left -= take;
                if (reader.left > 0) {
                    *used = pos;
                    return BodyProgress::MORE;
                }
                reader.step = ChunkReader::DATA_END;
                break;
            }
            case ChunkReader::DATA_END: {
                // Each byte is checked as soon as it is there, so a wrong first byte is refused
                // without waiting for the second. A lone CR is left unused until its LF arrives.
                if ((size - pos >= 1 && text[pos] != '\r') || (size - pos >= 2 && text[pos + 1] != '\n')) {
                    *refused = Malformed(MALFORMED_BODY, "a chunk's data is not followed by CR LF");
                    return BodyProgress::REFUSED;
                }
                if (size - pos < 2) return BodyProgress::MORE;
                pos += 2;
                reader.step = ChunkReader::SIZE;
                break;
            }
            case ChunkReader::TRAILER: {
                const char* nl = static_cast<const char*>(std::memchr(text + pos, '\n', size - pos));
                const std::size_t line_bytes = nl ? std::size_t(nl - (text + pos)) + 1 : size - pos;
                // The limit covers all trailer lines together, the closing blank line and an
                // unfinished line included.
                if (reader.trailer_bytes + line_bytes > MAX_TRAILER_BYTES) {
                    *refused = Refused{431, HEAD_TOO_LARGE, "the header lines after the last chunk are larger "
                                                            "than " + Size_Text(MAX_TRAILER_BYTES)};
                    return BodyProgress::REFUSED;
                }
                if (!nl) return BodyProgress::MORE;
                if (nl == text + pos || nl[-1] != '\r') {
                    *refused = Malformed(MALFORMED_BODY, "a line after the last chunk ends without CR LF");
                    return BodyProgress::REFUSED;
                }
                reader.trailer_bytes += line_bytes;
                pos += line_bytes;
                // Two bytes are just CR LF, the blank line that ends the body. Other trailer lines
                // are counted and dropped; they reach neither body nor the head.
                if (line_bytes == 2) {
                    reader.step = ChunkReader::DONE;
                    *used = pos;
                    return BodyProgress::DONE;
                }
                break;
            }
            // A call after the end consumes nothing: *used is 0 and body is unchanged.
            case ChunkReader::DONE: return BodyProgress::DONE;
        }
    }
}

}  // namespace serve
}  // namespace velquist
