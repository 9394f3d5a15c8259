/*
 * Turns a gtest JSON report into plain structs that tests can query without touching the JSON
 * again. ReadJsonReport walks suites, then their tests, in file order; a parse or layout failure
 * ends up in `error`, so check Read() before relying on the lookups.
 */
#include "json_report.h"

#include <exception>
#include <fstream>
#include <utility>

#include <nlohmann/json.hpp>

namespace e2e {
namespace {

// Every string-valued member of `object`.
std::map<std::string, std::string> TextProperties(
    const nlohmann::json& object) {
  std::map<std::string, std::string> properties;
  for (const auto& [key, value] : object.items()) {
    if (value.is_string()) properties[key] = value.get<std::string>();
  }
  return properties;
}

}  // namespace

std::string ReportedTest::Property(const std::string& key) const {
  auto it = properties.find(key);
  return it == properties.end() ? "" : it->second;
}

std::string JsonReport::Property(const std::string& key) const {
  auto it = properties.find(key);
  return it == properties.end() ? "" : it->second;
}

// The first match wins. The pointer refers into `tests`, so it dangles once the report is
// destroyed or that vector reallocates.
const ReportedTest* JsonReport::Find(const std::string& name) const {
  for (const ReportedTest& test : tests) {
    if (test.name == name) return &test;
  }
  return nullptr;
}

std::vector<std::string> JsonReport::Names() const {
  std::vector<std::string> names;
  names.reserve(tests.size());
  for (const ReportedTest& test : tests) names.push_back(test.name);
  return names;
}

JsonReport ReadJsonReport(const std::string& path) {
  JsonReport report;
  std::ifstream in(path);
  if (!in) {
    report.error = "no JSON report at " + path;
    return report;
  }
  try {
    const nlohmann::json doc = nlohmann::json::parse(in);
    report.properties = TextProperties(doc);
    // at() throws on a missing key, so a misshapen report reaches the handler below.
    for (const auto& suite : doc.at("testsuites")) {
      for (const auto& entry : suite.at("testsuite")) {
        ReportedTest test;
        test.name = suite.at("name").get<std::string>() + "." +
                    entry.at("name").get<std::string>();
        if (entry.contains("failures")) {
          for (const auto& failure : entry.at("failures")) {
            test.failures.push_back(failure.at("failure").get<std::string>());
          }
        }
        // An empty failure list is not enough: "SKIPPED" or an absent result gives false.
        test.passed =
            test.failures.empty() && entry.value("result", "") == "COMPLETED";
        test.properties = TextProperties(entry);
        report.tests.push_back(std::move(test));
      }
    }
  } catch (const std::exception& error) {
    // The throw may come after some tests were stored; a partial list must not pass for a whole
    // run.
    report.tests.clear();
    report.properties.clear();
    report.error = "unreadable JSON report " + path + ": " + error.what();
  }
  return report;
}

}  // namespace e2e
