/*
 * Checks SafeText in two ways: a table gives exact output for both destinations, and a sweep over
 * all byte values checks properties of the output, using Utf8SequenceLength to decode it. Both
 * call pure functions, so the tests need no setup or order.
 */
#include "platform/safe_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using bt_text::Destination;
using bt_text::SafeText;

struct Case {
  const char* what;
  std::string bytes;
  std::string terminal;
  std::string document;
};

TEST(SafeTextTest, EscapesWhatEachDestinationCannotTake) {
  // The explicit length keeps the bytes after the NUL; built from the pointer alone, the string
  // would stop at "a".
  const std::string nul("a\0b", 3);
  // Some literals are split in two because a hex escape takes every hex digit that follows:
  // "\x9b31m" would read 9b31 as one value. Only the last row expects different text for the two
  // destinations.
  const Case cases[] = {
      {"plain ASCII", "simulated stack 1.0", "simulated stack 1.0",
       "simulated stack 1.0"},
      {"markup and quotes pass (the format quotes them)", "<b>\"x\"&'",
       "<b>\"x\"&'", "<b>\"x\"&'"},
      {"valid UTF-8 kept", "K\xc3\xb6pfh\xc3\xb6rer \xf0\x9f\x8e\xa7",
       "K\xc3\xb6pfh\xc3\xb6rer \xf0\x9f\x8e\xa7",
       "K\xc3\xb6pfh\xc3\xb6rer \xf0\x9f\x8e\xa7"},
      {"escape sequence", "\x1b]0;title\x07\x1b[2J",
       "\\x1b]0;title\\x07\\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
      {"newline and carriage return", "a\nb\rc", "a\\x0ab\\x0dc",
       "a\\x0ab\\x0dc"},
      {"NUL inside", nul, "a\\x00b", "a\\x00b"},
      {"DEL and 8-bit CSI", "\x7f\x9b", "\\x7f\\x9b", "\\x7f\\x9b"},
      {"C1 control encoded as UTF-8",
       "\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m", "\\xc2\\x9b31m"},
      {"invalid lead and stray continuation", "\xff\x80z", "\\xff\\x80z",
       "\\xff\\x80z"},
      {"Latin-1 byte", "K\xf6pf", "K\\xf6pf", "K\\xf6pf"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80",
       "\\xf4\\x90\\x80\\x80"},
      {"sequence cut at the end", "ab\xe2\x82", "ab\\xe2\\x82", "ab\\xe2\\x82"},
      {"noncharacter U+FFFF", "\xef\xbf\xbf", "\\xef\\xbf\\xbf",
       "\\xef\\xbf\\xbf"},
      {"right-to-left override: hidden on the terminal only",
       "abc\xe2\x80\xae"
       "def",
       "abc\\xe2\\x80\\xaedef",
       "abc\xe2\x80\xae"
       "def"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.terminal, SafeText(c.bytes, Destination::kTerminal));
    EXPECT_EQ(c.document, SafeText(c.bytes, Destination::kDocument));
  }
}

TEST(SafeTextTest, EveryByteValueLeavesNoControlByteAndValidUtf8) {
  std::string all;
  // In rising order no lead byte is followed by a continuation byte, so every value from 0x80 up
  // is invalid here and comes out as four ASCII characters.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  all += all;  // also every byte after every other, roughly
  for (Destination d : {Destination::kTerminal, Destination::kDocument}) {
    const std::string out = SafeText(all, d);
    size_t i = 0;
    while (i < out.size()) {
      char32_t c = 0;
      const size_t n =
          bt_text::Utf8SequenceLength(std::string_view(out).substr(i), &c);
      // Has to stop the test: with a length of 0 the loop would never move on.
      ASSERT_NE(0u, n) << "invalid UTF-8 at " << i;
      // Tests the decoded character, so a C1 control left in its two-byte form would be caught as
      // well.
      EXPECT_FALSE(c < 0x20 || (c >= 0x7f && c <= 0x9f)) << "control at " << i;
      i += n;
    }
  }
}

}  // namespace
