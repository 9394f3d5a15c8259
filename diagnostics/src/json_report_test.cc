/*
 * Runs RepairJsonEscapes and JsonReportPath on fixed inputs and compares the exact strings,
 * touching no file.
 */
#include "diagnostics/json_report.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonReportTest, PutsBackTheUtf8ThatTheFrameworkEscapedBytewise) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"two-byte characters", "\"K\\u00c3\\u00b6pf\"", "\"K\xc3\xb6pf\""},
      {"four-byte character", "\"\\u00f0\\u009f\\u008e\\u00a7\"",
       "\"\xf0\x9f\x8e\xa7\""},
      {"a lone high byte stays escaped", "\"\\u00f6x\"", "\"\\u00f6x\""},
      {"a cut sequence stays escaped", "\"\\u00e2\\u0082\"",
       "\"\\u00e2\\u0082\""},
      {"control escapes stay", "\"a\\u001bb\\n\"", "\"a\\u001bb\\n\""},
      {"an escaped backslash is not an escape", "\"\\\\u00c3\\u00b6\"",
       "\"\\\\u00c3\\u00b6\""},
      {"plain text", "{\"a\":1}", "{\"a\":1}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.out, bt_report::RepairJsonEscapes(c.in)) << c.what;
  }
}

TEST(JsonReportTest, FindsTheReportFileFromTheOutputFlag) {
  EXPECT_EQ("r.json", bt_report::JsonReportPath("json:r.json"));
  // A trailing slash names a folder, and the empty path means the repair is skipped.
  EXPECT_EQ("", bt_report::JsonReportPath("json:out/"));
  EXPECT_EQ("test_detail.json", bt_report::JsonReportPath("json"));
  EXPECT_EQ("", bt_report::JsonReportPath("xml:r.xml"));
  EXPECT_EQ("", bt_report::JsonReportPath(""));
}

}  // namespace
