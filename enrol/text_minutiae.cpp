/*
 * Reads minutiae from text, one a line, and writes them back in the same format.
 * Parse_Text_Minutiae splits a line into tokens, turns them into integers, has
 * Check_Minutia_Fields judge the values and only then narrows them into a Minutia; the first
 * failure ends the parse with a message that names the line. The limit of 60 is tested as minutiae
 * arrive, the minimum once the text is used up.
 */
#include "enrol/text_minutiae.h"

#include <cstdio>

#include "enrol/record_faults.h"
#include "template/minutia_rule.h"

namespace velquist {
namespace {

constexpr const char* FIELD_NAMES[5] = {"x", "y", "direction", "kind", "feature word"};
constexpr int REQUIRED_FIELDS = 4;
constexpr int MAX_DIGITS = 9;   // any longer number is out of every range

// '\r' is a blank, so lines ending in "\r\n" parse like those ending in '\n'. '\n' is not, because
// it ends the line.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Parses a decimal integer token; false when it is not one.
bool Parse_Integer(const std::string& token, long* value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < token.size() && (token[i] == '-' || token[i] == '+')) negative = token[i++] == '-';
    // A sign with nothing after it is refused. Leading zeros count as digits, so a ten-digit
    // 0000000001 is refused as well. Nine digits stay below 2^31, so v cannot overflow even a
    // 32-bit long.
    if (i == token.size() || token.size() - i > std::size_t(MAX_DIGITS)) return false;
    long v = 0;
    for (; i < token.size(); ++i) {
        if (token[i] < '0' || token[i] > '9') return false;
        v = v * 10 + (token[i] - '0');
    }
    *value = negative ? -v : v;
    return true;
}

std::string Line_Error(std::size_t line, const std::string& what) {
    return "line " + std::to_string(line) + ": " + what;
}

// Printable form of a token for a message, shortened.
std::string Quoted(const std::string& token) {
    std::string s = "\"";
    for (std::size_t i = 0; i < token.size() && i < 24; ++i) {
        const unsigned char c = static_cast<unsigned char>(token[i]);
        if (c >= 0x20 && c < 0x7F) {
            s += char(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            s += buf;
        }
    }
    if (token.size() > 24) s += "...";
    return s + "\"";
}

}  // namespace

// The vector is emptied first, but after a failure it may hold the minutiae of the lines before
// the bad one: use it only on true.
bool Parse_Text_Minutiae(const char* text, std::size_t size, std::vector<Minutia>& out, std::string& error) {
    out.clear();
    std::size_t line = 1;
    std::size_t at = 0;
    while (at < size) {
        // One line: tokens up to '\n', stopping at '#'.
        std::vector<std::string> tokens;
        bool comment = false;
        std::string token;
        // After a '#' the loop still runs on to the '\n', so that the next line starts in the
        // right place; bytes inside a comment, NUL included, are passed over.
        for (; at < size && text[at] != '\n'; ++at) {
            const char c = text[at];
            if (comment) continue;
            if (c == '#') {
                comment = true;
            } else if (Blank(c)) {
                if (!token.empty()) tokens.push_back(token), token.clear();
            } else if (c == '\0') {
                error = Line_Error(line, "a NUL byte: this is not a text file of minutiae");
                return false;
            } else {
                token += c;
            }
        }
        if (!token.empty()) tokens.push_back(token);
        if (!tokens.empty()) {
            if (tokens.size() < std::size_t(REQUIRED_FIELDS) || tokens.size() > 5) {
                error = Line_Error(line, "expected \"x y direction kind [feature_word]\", found " +
                                             std::to_string(tokens.size()) + " field" +
                                             (tokens.size() == 1 ? "" : "s"));
                return false;
            }
            // A feature word left out keeps the 0 set here.
            long v[5] = {0, 0, 0, 0, 0};
            for (std::size_t f = 0; f < tokens.size(); ++f) {
                if (!Parse_Integer(tokens[f], &v[f])) {
                    error = Line_Error(line, std::string(FIELD_NAMES[f]) + " " + Quoted(tokens[f]) +
                                                 " is not a decimal integer");
                    return false;
                }
            }
            const MinutiaFault fault = Check_Minutia_Fields(v[0], v[1], v[2], v[3], v[4]);
            if (fault != MINUTIA_VALID) {
                // Indexed by the fault's value, so the order (kind, x, y, direction, feature word)
                // has to follow the enumerators of MinutiaFault.
                const long by_fault[] = {0, v[3], v[0], v[1], v[2], v[4]};
                error = Line_Error(line, Minutia_Fault_Message(fault, by_fault[fault]));
                return false;
            }
            // Tested before the push, so the message names the line of the minutia that is too
            // many; comments and blank lines after the 60th do no harm.
            if (out.size() == std::size_t(MAX_MINUTIAE)) {
                error = Line_Error(line, "a 61st minutia: a record holds at most 60");
                return false;
            }
            Minutia m{};
            m.x = int32_t(v[0]);
            m.y = int32_t(v[1]);
            m.direction = uint8_t(v[2]);
            m.kind = uint8_t(v[3]);
            m.feature_word = uint32_t(v[4]);
            out.push_back(m);
        }
        if (at < size) ++at;   // the '\n'
        ++line;
    }
    if (out.size() < std::size_t(MIN_MINUTIAE)) {
        error = out.empty() ? std::string("no minutiae")
                            : std::to_string(out.size()) + " minutiae: a record needs at least 6";
        return false;
    }
    return true;
}

std::string Format_Text_Minutiae(const Minutia* minutiae, int count) {
    std::string s;
    char buf[64];
    for (int j = 0; j < count; ++j) {
        const Minutia& m = minutiae[j];
        // Five numbers of at most 11 characters, five separators and the terminator take at most
        // 61 bytes of the 64. The feature word is written even when it is 0.
        std::snprintf(buf, sizeof buf, "%d %d %d %d %u\n", m.x, m.y, m.direction, m.kind, m.feature_word);
        s += buf;
    }
    return s;
}

}  // namespace velquist
