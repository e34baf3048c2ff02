/*
 * Pins down the byte-level contract of the UTF-8 helpers and of split, mostly through tables whose
 * row name goes into SCOPED_TRACE, so a failure tells which row broke. Malformed input is part of
 * that contract: trimming and truncating pass it through, the validity check measures up to it,
 * and the lossy conversion replaces it. Byte strings are split into adjacent literals where a
 * following letter such as a or b would otherwise be read as one more hex digit.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palv {
namespace {

TEST(Utf8, WhiteSpacePropertyIsExactlyTheTwentyFiveCodePoints) {
  std::vector<char32_t> found;
  // The loop runs through U+10FFFF, surrogates included, so one code point too many fails as
  // surely as one too few.
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (is_unicode_white_space(c)) found.push_back(c);
  }
  // Must stay ascending, because the loop collects in that order and vectors compare element by
  // element.
  const std::vector<char32_t> expected = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                          0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                          0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                          0x2029, 0x202F, 0x205F, 0x3000};
  EXPECT_EQ(found, expected);
}

TEST(Utf8, Trimming) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // A byte counts as white space only as part of a whole sequence. A bare A0 is not U+00A0, which
  // is C2 A0, so it stops the trimming on both sides; in the last row the E3 80 80 and the space
  // go, and FF stays.
  const Case cases[] = {
      {"empty", "", ""},
      {"only white space", " \t\n\v\f\r", ""},
      {"ASCII around", "  a b \r\n", "a b"},
      {"next line and no-break space",
       "\xC2\x85\xC2\xA0"
       "a"
       "\xC2\xA0\xC2\x85",
       "a"},
      {"ogham space mark",
       "\xE1\x9A\x80"
       "a",
       "a"},
      {"en quad and hair space",
       "\xE2\x80\x80"
       "a"
       "\xE2\x80\x8A",
       "a"},
      {"line and paragraph separators",
       "\xE2\x80\xA8"
       "a"
       "\xE2\x80\xA9",
       "a"},
      {"narrow and medium spaces",
       "\xE2\x80\xAF"
       "a"
       "\xE2\x81\x9F",
       "a"},
      {"ideographic space",
       "\xE3\x80\x80"
       "a"
       "\xE3\x80\x80",
       "a"},
      {"inner white space stays",
       "\xE3\x80\x80"
       "a\xE3\x80\x80"
       "b ",
       "a\xE3\x80\x80"
       "b"},
      {"zero width space is not white space",
       "\xE2\x80\x8B"
       "a"
       "\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "a"
       "\xE2\x80\x8B"},
      {"byte-order mark is not white space",
       "\xEF\xBB\xBF"
       "a",
       "\xEF\xBB\xBF"
       "a"},
      {"mongolian vowel separator is not",
       "\xE1\xA0\x8E"
       "a",
       "\xE1\xA0\x8E"
       "a"},
      {"stray continuation bytes stop trimming", "\xA0 a \xA0", "\xA0 a \xA0"},
      {"cut-off no-break space stays", " \xC2", "\xC2"},
      {"invalid lead before a space", "\xFF \xE3\x80\x80", "\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_white_space(c.text), c.expected);
  }
}

TEST(Utf8, Validity) {
  struct Case {
    std::string name;
    std::string text;
    // Length in bytes of the leading part made of whole, valid sequences; "ab" followed by the
    // cut-off E2 82 gives 2.
    std::size_t valid_prefix;
  };
  // The multi-byte row adds up 2 + 3 + 4 = 9 bytes. The NUL row passes a length, since building
  // the string from the bare literal would stop after "a".
  const Case cases[] = {
      {"empty", "", 0},
      {"ASCII", "hello, world", 12},
      {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 9},
      {"largest code point", "\xF4\x8F\xBF\xBF", 4},
      {"stray continuation", "ab\x80", 2},
      {"overlong two bytes", "a\xC0\x80", 1},
      {"overlong C1", "\xC1\xBF", 0},
      {"overlong three bytes", "\xE0\x80\x80", 0},
      {"overlong four bytes", "\xF0\x80\x80\x80", 0},
      {"encoded surrogate", "x\xED\xA0\x80", 1},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"F5 lead", "\xF5\x80\x80\x80", 0},
      {"cut off at the end", "ab\xE2\x82", 2},
      {"bad byte after a long ASCII run", "0123456789abcdefg\xFFxyz", 17},
      {"NUL is valid", std::string("a\0b", 3), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_utf8_prefix(c.text), c.valid_prefix);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid_prefix == c.text.size());
  }
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // A subpart is as many bytes as could still begin a valid sequence. E2 82 could, so the pair
  // becomes one replacement; ED must be followed by 80 to 9F, so in ED A0 80 the lead stands alone
  // and the two others are strays, three in all.
  const Case cases[] = {
      {"valid unchanged", "a\xC3\xA9", "a\xC3\xA9"},
      {"one bad byte",
       "a\xFF"
       "b",
       "a" + fffd + "b"},
      {"cut-off sequence is one subpart",
       "a\xE2\x82"
       "b",
       "a" + fffd + "b"},
      {"cut-off at the end", "a\xF0\x9F\x98", "a" + fffd},
      {"overlong: every byte on its own", "\xC0\xAF", fffd + fffd},
      {"surrogate: lead then two strays", "\xED\xA0\x80", fffd + fffd + fffd},
      {"bad second byte of F0", "\xF0\x80\x80", fffd + fffd + fffd},
      {"good after bad", "\xFF\xE2\x82\xAC", fffd + "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.text), c.expected);
  }
}

TEST(Utf8, TruncateAtCharacterBoundary) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // Ends of the characters in bytes: 1, 3, 6 and 10. A limit of 9 falls inside the last one, so
  // the cut moves back to 6.
  const std::string mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  // The last row shows the limit to moving back: with no lead byte to complete, the cut stays at 5
  // and the strays are kept.
  const Case cases[] = {
      {"fits", mixed, 100, mixed},
      {"exact size", mixed, mixed.size(), mixed},
      {"zero", mixed, 0, ""},
      {"after ASCII", mixed, 1, "a"},
      {"inside two-byte", mixed, 2, "a"},
      {"after two-byte", mixed, 3, "a\xC3\xA9"},
      {"inside three-byte (1)", mixed, 4, "a\xC3\xA9"},
      {"inside three-byte (2)", mixed, 5, "a\xC3\xA9"},
      {"after three-byte", mixed, 6, "a\xC3\xA9\xE2\x82\xAC"},
      {"inside four-byte (3)", mixed, 9, "a\xC3\xA9\xE2\x82\xAC"},
      {"run of stray continuations", "a\x80\x80\x80\x80\x80", 5, "a\x80\x80\x80\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate_utf8(c.text, c.max), c.expected);
  }
}

TEST(Text, SplitKeepsEmptyPieces) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split("a.bc.d", '.'), (Pieces{"a", "bc", "d"}));
  EXPECT_EQ(split("a..b", '.'), (Pieces{"a", "", "b"}));
  EXPECT_EQ(split(".a.", '.'), (Pieces{"", "a", ""}));
  // One piece more than there are separators, so empty text gives one empty piece and not an empty
  // list.
  EXPECT_EQ(split("", '.'), (Pieces{""}));
  EXPECT_EQ(split("abc", '.'), (Pieces{"abc"}));
}

}  // namespace
}  // namespace palv
