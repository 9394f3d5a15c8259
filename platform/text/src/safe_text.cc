/*
 * Rewrites arbitrary bytes as printable text in a single pass. SafeText asks Utf8SequenceLength
 * what the remaining input starts with, then either copies that character whole or hands its bytes
 * to AppendByteEscape. No state is kept between calls. A backslash in the input is copied
 * unchanged, so the output cannot be decoded back to the original bytes.
 */
#include "platform/safe_text.h"

namespace bt_text {
namespace {

// Takes a decoded code point, not a byte: 0x9b arrives here from the valid pair c2 9b, while a
// lone 9b byte has already failed decoding.
bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Characters a terminal does not show but that change how the rest of the
// line is shown: direction marks, embeddings, overrides and isolates, and
// the line and paragraph separators.
bool IsInvisibleFormat(char32_t c) {
  return c == 0x061c || c == 0x200e || c == 0x200f ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

void AppendByteEscape(std::string* out, unsigned char byte) {
  static const char kDigits[] = "0123456789abcdef";
  out->push_back('\\');
  out->push_back('x');
  out->push_back(kDigits[byte >> 4]);
  out->push_back(kDigits[byte & 0xf]);
}

size_t Utf8SequenceLength(std::string_view bytes, char32_t* code_point) {
  if (bytes.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char lead = p[0];
  size_t length;
  char32_t value;
  char32_t minimum;
  if (lead < 0x80) {
    if (code_point != nullptr) *code_point = lead;
    return 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    // Leads c0 and c1 are left out because they could only begin overlong forms of ASCII.
    length = 2;
    value = lead & 0x1f;
    minimum = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    value = lead & 0x0f;
    minimum = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    value = lead & 0x07;
    minimum = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to `length` bytes.
  if (bytes.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 82 ac gives 0x2, then 0x82, then 0x20ac.
    value = (value << 6) | (p[i] & 0x3f);
  }
  // The lead ranges alone still let through e0 80 80 (below the minimum), ed a0 80 (0xd800) and f4
  // 90 80 80 (0x110000).
  if (value < minimum || value > 0x10ffff ||
      (value >= 0xd800 && value <= 0xdfff)) {
    return 0;
  }
  if (code_point != nullptr) *code_point = value;
  return length;
}

std::string SafeText(std::string_view bytes, Destination destination) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    char32_t c = 0;
    const size_t length = Utf8SequenceLength(bytes.substr(i), &c);
    bool escape = length == 0 || IsControl(c) || c == 0xfffe || c == 0xffff;
    if (!escape && destination == Destination::kTerminal)
      escape = IsInvisibleFormat(c);
    // An invalid start uses up one byte only, so a good character right after it is still found
    // and the loop always advances.
    const size_t taken = length == 0 ? 1 : length;
    if (escape) {
      for (size_t k = 0; k < taken; ++k)
        AppendByteEscape(&out, static_cast<unsigned char>(bytes[i + k]));
    } else {
      out.append(bytes.data() + i, taken);
    }
    i += taken;
  }
  return out;
}

}  // namespace bt_text
