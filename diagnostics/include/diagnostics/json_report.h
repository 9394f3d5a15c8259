// The framework's JSON report, mended.
//
// The framework writes every byte past ASCII in its JSON report as a
// \u00XX escape of its own, so a UTF-8 name such as "Köpfhörer" reads back
// as "KÃ¶pfhÃ¶rer". Every text the program records is valid UTF-8 by then
// (platform/safe_text.h), so at the end of the run the report is rewritten
// with each run of such escapes that spells well-formed UTF-8 put back as
// the characters it spells.
//
// Pure functions but RepairJsonReportFile; any thread.
#pragma once

#include <string>

namespace bt_report {

// `text` (JSON) with each run of \u0080..\u00ff escapes that forms
// well-formed UTF-8 replaced by those UTF-8 bytes; everything else as it is.
std::string RepairJsonEscapes(const std::string& text);

// The file of the framework's JSON report named by its --gtest_output value
// ("json:<file>", or "json" for test_detail.json), or "" when no JSON report
// was asked for or it goes into a folder (whose file name the framework
// chooses then).
std::string JsonReportPath(const std::string& output_flag);

// Rewrites the file at `path` through RepairJsonEscapes (into a new file
// beside it, renamed into place). On failure returns false and sets *error
// to "cannot mend the JSON report <path>: <cause>".
bool RepairJsonReportFile(const std::string& path, std::string* error);

}  // namespace bt_report
