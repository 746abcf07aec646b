#include "fatal.h"

#include <gtest/gtest.h>

#include <string>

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
                      Quoting{"\xf0\x9f\x94\xa7", "\"\xf0\x9f\x94\xa7\""}));

TEST(Diagnostic, QuotesPlainTextsOnly) {
    EXPECT_EQ(diagnostic("usage", Error::message("usage: -p <serial port>")), "usage: \"usage: -p <serial port>\"\n");
    EXPECT_EQ(diagnostic("an operation returned an error",
                         Error::message("CNC connect ...... Fail. ip=1.2.3.4, port=8193, handle=0")),
              "an operation returned an error: \"CNC connect ...... Fail. ip=1.2.3.4, port=8193, handle=0\"\n");
    EXPECT_EQ(diagnostic("Failed to open port /dev/x",
                         Error::of_kind(Error::Kind::os, "/dev/x: No such file or directory")),
              "Failed to open port /dev/x: /dev/x: No such file or directory\n");
}

TEST(FatalStop, WritesOneDiagnosticAndExits101) {
    EXPECT_EXIT(fatal_stop("context", Error::message("two\nlines")), ::testing::ExitedWithCode(101),
                "^context: \"two\\\\nlines\"\n$");
    EXPECT_EXIT(fatal_stop_with("too large"), ::testing::ExitedWithCode(101), "^too large\n$");
}

}  // namespace
}  // namespace ncbridge
