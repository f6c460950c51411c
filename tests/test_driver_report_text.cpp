// The reports: whatever bytes a guest or a checkpointer gave, the JSON is valid UTF-8
// that parses, the JUnit file carries no byte that is not UTF-8 nor a control character
// XML refuses, and the pieces cut from long texts end and start on whole characters.
#include <gtest/gtest.h>

#ifndef NO_DRIVER
#include <nlohmann/json.hpp>

#include "report.hpp"
#include "text.hpp"

namespace {

struct Cut {
  const char* name;
  std::string text;
  std::size_t max;
  std::string head;  // headOf(text, max)
  std::string tail;  // tailOf(text, max)
};
void PrintTo(const Cut& c, std::ostream* out) { *out << c.name; }

class TextCut : public testing::TestWithParam<Cut> {};

TEST_P(TextCut, KeepsWholeCharacters) {
  EXPECT_EQ(driver::headOf(GetParam().text, GetParam().max), GetParam().head);
  EXPECT_EQ(driver::tailOf(GetParam().text, GetParam().max), GetParam().tail);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TextCut,
    testing::Values(Cut{"Short", "abc", 5, "abc", "abc"}, Cut{"Ascii", "abcdef", 3, "abc", "def"},
                    // "é" is 2 bytes, "€" 3, "😀" 4.
                    Cut{"InsideTwoBytes",
                        "a\xc3\xa9"
                        "b",
                        2, "a", "b"},
                    Cut{"InsideThreeBytes", "\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac", "\xe2\x82\xac"},
                    Cut{"InsideFourBytes", "x\xf0\x9f\x98\x80y", 3, "x", "y"},
                    Cut{"OnABoundary", "\xc3\xa9\xc3\xa9", 2, "\xc3\xa9", "\xc3\xa9"},
                    // Not UTF-8 to begin with: cut where asked.
                    Cut{"StrayContinuationBytes", "\x80\x80\x80\x80\x80\x80", 2, "\x80\x80", "\x80\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Escape {
  const char* name;
  std::string text;
  std::string escaped;
};
void PrintTo(const Escape& e, std::ostream* out) { *out << e.name; }

class Utf8Escape : public testing::TestWithParam<Escape> {};

TEST_P(Utf8Escape, EscapesOnlyWhatIsNotUtf8) {
  EXPECT_EQ(driver::escapeInvalidUtf8(GetParam().text), GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(Bytes, Utf8Escape,
                         testing::Values(Escape{"Text", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                                "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
                                         Escape{"StrayBytes",
                                                "a\xff\xfe"
                                                "b",
                                                "a\\xff\\xfe"
                                                "b"},
                                         Escape{"CutCharacter", "ab\xe2\x82", "ab\\xe2\\x82"},
                                         Escape{"Overlong", "\xc0\xaf", "\\xc0\\xaf"},
                                         Escape{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                                         Escape{"AboveTheLast", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether `text` is UTF-8 throughout, with no control character but tab and newline.
bool xmlSafe(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t size = driver::utf8CharAt(rest);
    if (size == 0) return false;
    unsigned char c = static_cast<unsigned char>(rest[0]);
    if (size == 1 && c < 32 && c != '\t' && c != '\n') return false;
    rest.remove_prefix(size);
  }
  return true;
}

// Every text of a result holding bytes that are not UTF-8, a control character and a
// character cut in two: neither report throws, and both carry the bytes escaped.
TEST(Reports, CarryAnyBytes) {
  const std::string bytes = "bad \xff\xfe \x01 cut \xe2\x82";
  driver::GuestResult r;
  r.name = "tick-slow";
  r.reason = "checkpoint 1 failed: " + bytes;
  r.errors = std::string(5000, 'e') + bytes;
  r.outputTail = std::string(3000, 'o') + bytes;
  r.kept = "/tmp/" + bytes;
  driver::RunInfo info{"command " + bytes, 1, 7};
  std::string json;
  ASSERT_NO_THROW(json = driver::toJson(info, {r}));
  auto doc = nlohmann::json::parse(json, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << json;
  EXPECT_EQ(doc["guests"][0]["reason"], "checkpoint 1 failed: bad \\xff\\xfe \x01 cut \\xe2\\x82");
  EXPECT_TRUE(
      doc["guests"][0]["errors"].get<std::string>().ends_with("eeeebad \\xff\\xfe \\x01 cut \\xe2\\x82"))
      << doc["guests"][0]["errors"];
  std::string xml;
  ASSERT_NO_THROW(xml = driver::toJunit(info, {r}));
  EXPECT_TRUE(xmlSafe(xml)) << xml;
  EXPECT_NE(xml.find("message=\"checkpoint 1 failed: bad \\xff\\xfe \\x01 cut \\xe2\\x82\""),
            std::string::npos)
      << xml;
  std::string page = driver::toMarkdown({"command", 1, 7}, {r}, {});
  EXPECT_EQ(driver::escapeInvalidUtf8(page), page) << "the results page is not UTF-8";
}

}  // namespace
#endif
