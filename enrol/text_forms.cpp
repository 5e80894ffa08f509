/*
 * Converts byte strings that may not be valid UTF-8 into one-line, JSON and CSV text, and one-line
 * text back into bytes. The line and JSON writers walk their input alike: runs of plain bytes are
 * copied whole, special characters are escaped, and the rest goes through the UTF-8 check, where a
 * length of 0 makes the byte the text \xHH. Since that text is ambiguous in JSON, a separate
 * function gives the exact bytes as hex when needed.
 */
#include "enrol/text_forms.h"

#include <algorithm>

namespace velquist {
namespace {

const char HEX[] = "0123456789abcdef";

// Takes an unsigned char so that both indexes stay within 0..15; a negative char would index
// before HEX. 0xE9 gives \xe9.
void Put_Hex_Escape(std::string& out, unsigned char c) {
    out += "\\x";
    out += HEX[c >> 4];
    out += HEX[c & 15];
}

int Hex_Digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Printable ASCII but the backslash, and for JSON the quote: bytes every
// form keeps as they are, copied in runs.
bool Plain_In_Line(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '\\'; }
// DEL (0x7F) counts as plain here but not in the line form: JSON requires escapes only below 0x20.
bool Plain_In_Json(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '\\' && c != '"'; }

}  // namespace

// Returns 0 both for no input and for a malformed or cut-off sequence, so callers must not advance
// by the result without checking it.
std::size_t Utf8_Sequence_Length(const unsigned char* s, std::size_t n) {
    if (n == 0) return 0;
    const unsigned char c = s[0];
    if (c < 0x80) return 1;
    // The second byte's range, which rules out overlong forms, surrogates
    // and code points above U+10FFFF; later bytes are 0x80..0xBF.
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) length = 2;
    else if (c >= 0xE0 && c <= 0xEF) length = 3;
    else if (c >= 0xF0 && c <= 0xF4) length = 4;
    else return 0;
    // For example, ED A0 80 would encode the surrogate U+D800 and is refused because A0 is above
    // 9F.
    if (c == 0xE0) low = 0xA0;
    else if (c == 0xED) high = 0x9F;
    else if (c == 0xF0) low = 0x90;
    else if (c == 0xF4) high = 0x8F;
    // The length test must come first: it keeps s[1] and the later bytes within the n given.
    if (n < length || s[1] < low || s[1] > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (!Continuation(s[k])) return 0;
    return length;
}

// Doubling each backslash keeps a literal \x41 in a name apart from an escaped byte, so
// Name_From_Line restores the exact bytes.
std::string Name_Line(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    const unsigned char* s = reinterpret_cast<const unsigned char*>(name.data());
    const std::size_t n = name.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (Plain_In_Line(c)) {
            std::size_t end = i + 1;
            while (end < n && Plain_In_Line(s[end])) ++end;
            out.append(name, i, end - i);
            i = end;
            continue;
        }
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c == 0x7F) Put_Hex_Escape(out, c);
        else {
            const std::size_t length = Utf8_Sequence_Length(s + i, n - i);
            // Only one byte is consumed, so decoding resumes at the next: E9 41 becomes \xe9A.
            if (length == 0) {
                Put_Hex_Escape(out, c);
            } else {
                out.append(name, i, length);
                i += length;
                continue;
            }
        }
        ++i;
    }
    return out;
}

// On an unknown or incomplete escape it returns false and out receives the whole line unchanged,
// not the part decoded so far.
bool Name_From_Line(const std::string& line, std::string& out) {
    std::string name;
    name.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\') {
            const std::size_t end = std::min(line.find('\\', i), line.size());
            name.append(line, i, end - i);
            // The loop's ++i then lands on the backslash or the end.
            i = end - 1;
            continue;
        }
        // A trailing backslash yields '\0', which matches no escape and so fails below.
        const char e = i + 1 < line.size() ? line[i + 1] : '\0';
        if (e == '\\' || e == 't' || e == 'n' || e == 'r') {
            name += e == '\\' ? '\\' : e == 't' ? '\t' : e == 'n' ? '\n' : '\r';
            ++i;
            continue;
        }
        const int high = e == 'x' && i + 2 < line.size() ? Hex_Digit(line[i + 2]) : -1;
        const int low = high >= 0 && i + 3 < line.size() ? Hex_Digit(line[i + 3]) : -1;
        if (low < 0) {
            out = line;   // a backslash of its own: the line is not of this form
            return false;
        }
        // \x41 gives 4 * 16 + 1 = 65, 'A'; adding 3 leaves i on the last digit.
        name += char(high * 16 + low);
        i += 3;
    }
    out = std::move(name);
    return true;
}

std::string Json_String(const std::string& s) {
    std::string out = "\"";
    const unsigned char* b = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = b[i];
        if (Plain_In_Json(c)) {
            std::size_t end = i + 1;
            while (end < n && Plain_In_Json(b[end])) ++end;
            out.append(s, i, end - i);
            i = end;
            continue;
        }
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20) {
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else {
            const std::size_t length = Utf8_Sequence_Length(b + i, n - i);
            if (length == 0) {
                out += '\\';   // the text \xHH, its backslash escaped for JSON
                Put_Hex_Escape(out, c);
            } else {
                out.append(s, i, length);
                i += length;
                continue;
            }
        }
        ++i;
    }
    return out + "\"";
}

// An empty result means Json_String's text already stands for the exact bytes. A literal \x in
// valid text also forces hex, since a reader could not tell it from an escaped byte.
std::string Json_Bytes(const std::string& s) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    bool exact = s.find("\\x") == std::string::npos;
    for (std::size_t i = 0; exact && i < n;) {
        const std::size_t length = Utf8_Sequence_Length(b + i, n - i);
        exact = length != 0;
        // A length of 0 does not advance i, but exact is then false and ends the loop.
        i += length;
    }
    if (exact) return std::string();
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += HEX[b[i] >> 4];
        out += HEX[b[i] & 15];
    }
    return out;
}

// Quotes only when a comma, quote or line break requires it, doubling inner quotes: a"b becomes
// "a""b".
std::string Csv_Field(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (const char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace velquist
