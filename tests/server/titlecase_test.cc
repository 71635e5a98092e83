// Display titles: hyphens to spaces and English title casing by Word_Break
// classes, with full case mappings and the final sigma.
#include <gtest/gtest.h>

#include <string>

#include "server/library.h"

namespace inkloom::server {
namespace {

TEST(TitleCaseTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      // Plain words.
      {"", ""},
      {"solo leveling", "Solo Leveling"},
      {"SOLO LEVELING", "Solo Leveling"},
      {"oNe pIeCe", "One Piece"},
      // Digits, underscore and combining marks stay inside a word.
      {"the 100th regression", "The 100Th Regression"},
      {"x100th 2nd", "X100th 2Nd"},
      {"ab_cd", "Ab_cd"},
      {"e\u0301cole", "E\u0301cole"},
      {"ab\u00ADcd", "Ab\u00ADcd"},  // soft hyphen (Format)
      // MidLetter / MidNumLet / Single_Quote: one keeps the word, two end it.
      {"don't stop", "Don't Stop"},
      {"don\u2019t", "Don\u2019t"},
      {"a.b", "A.b"},
      {"a..b", "A..B"},
      {"a:b", "A:b"},
      {"a\u00B7b", "A\u00B7b"},  // middle dot
      {"a.'b", "A.'B"},
      // Everything else ends the word.
      {"a,b;c", "A,B;C"},
      {"abc\u00A0def", "Abc\u00A0Def"},  // no-break space
      {"rock-n-roll", "Rock-N-Roll"},
      {"a\u2014b", "A\u2014B"},  // em dash
      {"(abc)", "(Abc)"},
      // Caseless scripts: Hebrew and Devanagari letters neither start nor
      // end a word; ideographs, kana and Thai end it.
      {"\u05E9a b", "\u05E9A B"},
      {"a\u05E9b", "A\u05E9b"},
      {"\u0915a", "\u0915A"},
      {"abc\u6F22def", "Abc\u6F22Def"},
      {"abc\u30AB\u30CAdef", "Abc\u30AB\u30CADef"},
      {"abc\u0E44\u0E17\u0E22def", "Abc\u0E44\u0E17\u0E22Def"},
      // Full mappings: titlecase digraphs, expanding forms, final sigma.
      {"\u01C6ungla", "\u01C5ungla"},                            // dž -> Dž
      {"\u01C4UNGLA", "\u01C5ungla"},                            // DŽ -> Dž
      {"\u00DFa", "Ssa"},                                        // ß -> Ss at the start of a word
      {"a\u00DF", "A\u00DF"},                                    // ß stays inside a word
      {"\u0149x", "\u02BCNx"},                                   // ŉ -> ʼN
      {"a\u0130", "Ai\u0307"},                                   // İ -> i̇
      {"\u039F\u0394\u039F\u03A3", "\u039F\u03B4\u03BF\u03C2"},  // ΟΔΟΣ -> Οδος
      {"\u039F\u0394\u039F\u03A3 \u03A3\u039F\u03A6\u039F\u03A3",
       "\u039F\u03B4\u03BF\u03C2 \u03A3\u03BF\u03C6\u03BF\u03C2"},
      {"\u0391\u03A3\u0391", "\u0391\u03C3\u03B1"},    // a medial sigma stays σ
      {"\u0391\u03A3'\u0391", "\u0391\u03C3'\u03B1"},  // ignorable apostrophe, then cased
      {"\u0391\u03A31", "\u0391\u03C21"},              // a digit is not cased: final
      {"\u041F\u0420\u0418\u0412\u0415\u0422", "\u041F\u0440\u0438\u0432\u0435\u0442"},
      // Bytes that are not UTF-8 are kept and end the word.
      {"ab\xFF"
       "cd",
       "Ab\xFF"
       "Cd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TitleCase(c.in), c.want);
  }
}

TEST(TitleCaseTest, DisplayTitleTurnsHyphensIntoSpaces) {
  const std::pair<const char*, const char*> cases[] = {
      {"SOLO-LEVELING", "Solo Leveling"},
      {"the-100th-regression", "The 100Th Regression"},
      {"DON'T-STOP", "Don't Stop"},
      {"one-piece", "One Piece"},
      {"the-100th-knight-s-oath", "The 100Th Knight S Oath"},
      {"--a--", "  A  "},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(DisplayTitle(in), want);
  }
}

TEST(ChapterNumberTest, RemovesTheFirstChPrefixOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"ch_105", "105"},
      {"vol_2_ch_15", "vol_2_15"},
      {"ch_ch_3", "ch_3"},
      {"extra", "extra"},
      {"", ""},
      {"ch_", ""},
      {"xch_1ch_2", "x1ch_2"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(ChapterNumber(in), want);
  }
}

}  // namespace
}  // namespace inkloom::server
