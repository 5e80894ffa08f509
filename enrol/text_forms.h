// Names in text. A name is any string of bytes (a path as typed, an id from
// a CSV, a line of a .names file); every text form that holds one follows
// the rules here, so that distinct names never print alike:
//   one line   (.names files, the program's text output and messages)
//              "\\" for a backslash, "\t", "\n", "\r", and "\xHH" (two
//              lower-case hex digits) for every other control byte
//              (0x00..0x1F, 0x7F) and every byte not part of valid UTF-8;
//              all else as it is
//   JSON       valid UTF-8 as it is, with JSON's own escapes; each byte not
//              part of valid UTF-8 as the four characters \xHH of the line
//              form (written \\xHH in the JSON text), so that every output
//              stays valid UTF-8
//   JSON bytes the JSON string's companion: the name's bytes in lower-case
//              hex (two digits a byte) when the JSON string does not give
//              them back by itself, that is when the name is not valid UTF-8
//              or holds the text \x (so the string alone cannot tell a byte
//              from its escape); empty otherwise. A JSON object holding a
//              name under "name" holds this under "name_bytes" when it is
//              not empty: with it, two names never print alike, and a name
//              reads back as the hex when given, else as the string's UTF-8
//   CSV        the bytes as they are, the field quoted (its quotes doubled)
//              when it holds a comma, a quote or a line break
// Valid UTF-8 is the shortest form of a code point up to U+10FFFF, never a
// surrogate (U+D800..U+DFFF).
#pragma once

#include <cstddef>
#include <string>

namespace velquist {

// The bytes of the valid UTF-8 sequence at s[0] (1..4), or 0 when s[0]
// starts none; reads at most n bytes.
std::size_t Utf8_Sequence_Length(const unsigned char* s, std::size_t n);

// The line form of a name.
std::string Name_Line(const std::string& name);
// Undoes Name_Line: the name a line holds. A line holding a backslash that
// starts none of the escapes above was not written by Name_Line (a file of
// an older program, which wrote names as they stood): false, with out the
// line as it stands.
bool Name_From_Line(const std::string& line, std::string& out);

// A JSON string literal, quotes included.
std::string Json_String(const std::string& s);
// Its companion: the hex of the bytes, or empty when the string gives them.
std::string Json_Bytes(const std::string& s);
// A CSV field.
std::string Csv_Field(const std::string& s);

}  // namespace velquist
