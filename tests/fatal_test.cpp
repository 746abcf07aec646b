#include "base/fatal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace ncbridge {
namespace {

struct Quoting {
    std::string text;
    std::string shown;
};

class QuotedText : public ::testing::TestWithParam<Quoting> {};

TEST_P(QuotedText, EscapesWhatWouldNotShow) { EXPECT_EQ(quote_text(GetParam().text), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(
    Diagnostics, QuotedText,
    ::testing::Values(Quoting{"invalid argument", "\"invalid argument\""}, Quoting{"", "\"\""},
                      Quoting{"a\\b\"c'd", R"("a\\b\"c'd")"},
                      Quoting{std::string("\t\r\n\0x", 5), R"("\t\r\n\0x")"},
                      Quoting{"\x01\x1b[31m\x7f", R"("\u{1}\u{1b}[31m\u{7f}")"},
                      // Printable non-ASCII stays as it is; invisible and
                      // combining characters are shown by their code.
                      Quoting{"r\xc3\xa9seau \xe2\x82\xac", "\"r\xc3\xa9seau \xe2\x82\xac\""},
                      Quoting{"\xc2\x85\xc2\xad", R"("\u{85}\u{ad}")"},
                      Quoting{"a\xcc\x81", R"("a\u{301}")"},
                      Quoting{"\xe2\x80\x8b\xe2\x80\xae\xef\xbb\xbf", R"("\u{200b}\u{202e}\u{feff}")"},
                      Quoting{"\xf0\x9f\x94\xa7", "\"\xf0\x9f\x94\xa7\""},
                      // Format characters and combining marks from every
                      // corner of the table: U+0600, U+110BD, U+0483, U+0591,
                      // U+1D173, U+E0001; spaces other than U+0020; a
                      // spacing mark (U+0903) and a CJK ideograph print.
                      Quoting{"\xd8\x80\xf0\x91\x82\xbd\xd2\x83\xd6\x91\xf0\x9d\x85\xb3\xf3\xa0\x80\x81",
                              R"("\u{600}\u{110bd}\u{483}\u{591}\u{1d173}\u{e0001}")"},
                      Quoting{"a\xc2\xa0" "b\xe3\x80\x80", R"("a\u{a0}b\u{3000}")"},
                      Quoting{"\xe0\xa4\x95\xe0\xa4\x83 \xe4\xb8\xad", "\"\xe0\xa4\x95\xe0\xa4\x83 \xe4\xb8\xad\""},
                      // Unassigned, private use and noncharacters.
                      Quoting{"\xcd\xb8\xee\x80\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf", R"("\u{378}\u{e000}\u{ffff}\u{10ffff}")"},
                      // Bytes of invalid UTF-8 show as bytes, one by one,
                      // and never as the character of the same number.
                      Quoting{"a\xff\xc3(\xed\xa0\x80\xc0\xaf\xe2\x82", R"("a\xff\xc3(\xed\xa0\x80\xc0\xaf\xe2\x82")"},
                      Quoting{"\xc3\xbf\xff", "\"\xc3\xbf\\xff\""}));

// Every code point against the Unicode Character Database, when it is
// installed (Debian package unicode-data): escaped are the categories Cc,
// Cf, Cs, Co, Cn (code points the file does not list), Mn, Me, Zl, Zp and Zs
// but for U+0020.
TEST(NonprintingTable, MatchesTheUnicodeCharacterDatabase) {
    std::ifstream data("/usr/share/unicode/UnicodeData.txt");
    if (!data) GTEST_SKIP() << "no /usr/share/unicode/UnicodeData.txt";
    const std::set<std::string> hidden = {"Cc", "Cf", "Cs", "Co", "Mn", "Me", "Zl", "Zp", "Zs"};
    std::vector<bool> prints(0x110000, false);
    char32_t range_first = 0;
    for (std::string line; std::getline(data, line);) {
        std::istringstream fields(line);
        std::string code_text, name, category;
        std::getline(fields, code_text, ';');
        std::getline(fields, name, ';');
        std::getline(fields, category, ';');
        const auto code = static_cast<char32_t>(std::stoul(code_text, nullptr, 16));
        if (name.ends_with(", First>")) {
            range_first = code;
            continue;
        }
        const char32_t first = name.ends_with(", Last>") ? range_first : code;
        for (char32_t c = first; c <= code; ++c) prints[c] = hidden.count(category) == 0 || c == 0x20;
    }
    int wrong = 0;
    for (char32_t c = 0; c < 0x110000 && wrong < 10; ++c) {
        if (prints_on_its_own(c) != prints[c]) {
            ++wrong;
            ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c) << " should " << (prints[c] ? "" : "not ")
                          << "print on its own";
        }
    }
    EXPECT_FALSE(prints_on_its_own(0x110000));
}

TEST(Diagnostic, QuotesPlainTextsOnly) {
    EXPECT_EQ(diagnostic("usage", Error::message("usage: -p <serial port>")), "usage: \"usage: -p <serial port>\"\n");
    EXPECT_EQ(diagnostic("an operation returned an error",
                         Error::message("CNC connect ...... Fail. ip=1.2.3.4, port=8193, handle=0")),
              "an operation returned an error: \"CNC connect ...... Fail. ip=1.2.3.4, port=8193, handle=0\"\n");
    EXPECT_EQ(diagnostic("Failed to open port /dev/x",
                         Error::of_kind(Error::Kind::os, "/dev/x: No such file or directory")),
              "Failed to open port /dev/x: /dev/x: No such file or directory\n");
    // A typed path goes into the context escaped; other errors are escaped
    // without quotes, so the diagnostic stays one line.
    const std::string typed = "/dev/x\nSECOND\x1b[2J";
    EXPECT_EQ(diagnostic("Failed to open port " + escape_text(typed),
                         Error::of_kind(Error::Kind::os, typed + ": No such file or directory")),
              R"(Failed to open port /dev/x\nSECOND\u{1b}[2J: /dev/x\nSECOND\u{1b}[2J: No such file or directory)"
              "\n");
}

TEST(FatalStop, WritesOneDiagnosticAndExits101) {
    EXPECT_EXIT(fatal_stop("context", Error::message("two\nlines")), ::testing::ExitedWithCode(101),
                "^context: \"two\\\\nlines\"\n$");
    EXPECT_EXIT(fatal_stop_with("too large"), ::testing::ExitedWithCode(101), "^too large\n$");
}

}  // namespace
}  // namespace ncbridge
