// Reads the test framework's JSON report (--gtest_output=json:<path>) that
// the conformance program writes, for the end-to-end tests: every test with
// its outcome, failure texts and text properties, and the report's own
// top-level text properties.
//
// Thread model: none; ReadJsonReport only reads the file it is given.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace e2e {

// One test as the report gives it.
struct ReportedTest {
  std::string name;  // "Suite.Test"
  // Ran to its end ("COMPLETED") with no failure.
  bool passed = false;
  std::vector<std::string> failures;  // each "file:line\n" then the message
  // The test's text properties (e.g. hal_record, hal_contract_warnings).
  std::map<std::string, std::string> properties;

  // A property's value, or "" when the test has none of that name.
  std::string Property(const std::string& key) const;
};

struct JsonReport {
  // Empty when the report was read; otherwise why not, naming the path.
  std::string error;
  // The report's top-level text properties (e.g. hal_module_path).
  std::map<std::string, std::string> properties;
  // In the report's order.
  std::vector<ReportedTest> tests;

  bool Read() const { return error.empty(); }
  // A top-level property's value, or "" when the report has none of that
  // name.
  std::string Property(const std::string& key) const;
  // The test of that name, or null.
  const ReportedTest* Find(const std::string& name) const;
  std::vector<std::string> Names() const;
};

// Reads the report at `path`. A missing or malformed file gives a report
// with no tests and `error` set.
JsonReport ReadJsonReport(const std::string& path);

}  // namespace e2e
