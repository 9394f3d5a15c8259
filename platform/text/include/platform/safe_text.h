// Safe text from bytes a HAL module gave us.
//
// A module is outside input: its name, author, version, paths, adapter and
// device names and messages may hold any bytes. Before such bytes leave the
// program they pass through SafeText for the place they go:
//
//   kTerminal  standard output, standard error and log lines: valid UTF-8
//              characters are kept; control characters (C0, DEL, C1),
//              bidirectional controls and line separators, and every
//              byte that is not part of valid UTF-8 are written as \xNN, one
//              per byte, so that nothing the module wrote can move the
//              cursor, recolour, retitle or hide what follows.
//   kDocument  the record, the JSON and XML reports and the HTML report:
//              valid UTF-8 characters are kept as characters; control
//              characters, the noncharacters U+FFFE and U+FFFF (not allowed
//              in XML) and invalid bytes are written as \xNN. The result is
//              valid UTF-8 and a valid XML character sequence; the format's
//              own quoting (JSON string, XML or HTML escaping) still applies.
//
// Pure functions; any thread.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

namespace bt_text {

enum class Destination { kTerminal, kDocument };

// `bytes` made safe for `destination`, as described above.
std::string SafeText(std::string_view bytes, Destination destination);

// Shorthands.
inline std::string ForTerminal(std::string_view bytes) {
  return SafeText(bytes, Destination::kTerminal);
}
inline std::string ForDocument(std::string_view bytes) {
  return SafeText(bytes, Destination::kDocument);
}

// The length of the well-formed UTF-8 sequence at the start of `bytes`
// (1 to 4), or 0 when it does not start with one (a stray continuation byte,
// an overlong form, a surrogate, a value past U+10FFFF, or a cut sequence).
// Sets *code_point when not null and a sequence was found.
size_t Utf8SequenceLength(std::string_view bytes, char32_t* code_point);

// Appends "\xNN" (lower-case hex) for one byte.
void AppendByteEscape(std::string* out, unsigned char byte);

}  // namespace bt_text
