#include "diagnostics/json_report.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string_view>

#include "diagnostics/output_file.h"
#include "platform/safe_text.h"

namespace bt_report {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of a \u00XX escape at `at` with XX from 80 to ff, or -1.
int HighByteEscape(const std::string& text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u' ||
      text[at + 2] != '0' || text[at + 3] != '0') {
    return -1;
  }
  const int high = HexValue(text[at + 4]);
  const int low = HexValue(text[at + 5]);
  if (high < 8 || low < 0) return -1;
  return high * 16 + low;
}

}  // namespace

std::string RepairJsonEscapes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\') {
      out.push_back(text[i++]);
      continue;
    }
    // A run of high-byte escapes: decode what forms UTF-8, keep the rest.
    std::string bytes;
    size_t end = i;
    for (int b; (b = HighByteEscape(text, end)) >= 0; end += 6)
      bytes.push_back(static_cast<char>(b));
    if (bytes.empty()) {
      // Any other escape is copied whole, so that "\\u00c3" stays text.
      out.append(text, i, 2);
      // append stops at the end of the text, so a lone final backslash is copied and i steps past
      // the size, which ends the loop.
      i += 2;
      continue;
    }
    size_t k = 0;
    while (k < bytes.size()) {
      const size_t n = bt_text::Utf8SequenceLength(
          std::string_view(bytes).substr(k), nullptr);
      if (n > 1) {
        out.append(bytes, k, n);
        k += n;
      } else {
        // Byte k came from the six characters at i + 6 * k, so its escape goes back unchanged and
        // the scan tries the next byte.
        out.append(text, i + 6 * k, 6);
        ++k;
      }
    }
    i = end;
  }
  return out;
}

// An empty result tells the caller to mend nothing. Both json and json: give the default name,
// while a longer word such as jsonx gives none.
std::string JsonReportPath(const std::string& output_flag) {
  if (output_flag.rfind("json", 0) != 0) return "";
  if (output_flag.size() == 4 || output_flag[4] != ':')
    return output_flag.size() == 4 ? "test_detail.json" : "";
  std::string path = output_flag.substr(5);
  if (path.empty()) return "test_detail.json";
  // A folder: the framework picks a name not yet taken, which cannot be
  // known afterwards.
  if (path.back() == '/') return "";
  return path;
}

bool RepairJsonReportFile(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot mend the JSON report " + bt_text::ForTerminal(path) +
             ": " + strerror(errno);
    return false;
  }
  std::ostringstream whole;
  whole << in.rdbuf();
  const std::string text = whole.str();
  const std::string mended = RepairJsonEscapes(text);
  if (mended == text) return true;
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string base =
      slash == std::string::npos ? path : path.substr(slash + 1);
  std::string cause;
  auto out =
      bt_output::OutputFile::CreateTemporary(dir, "." + base + ".tmp-", &cause);
  if (!out) {
    *error = "cannot mend the JSON report " + cause;
    return false;
  }
  out->Write(mended);
  // mkostemp creates files with mode 0600, which the renamed report would otherwise keep.
  out->SetMode(0644);
  const std::string tmp = out->path();
  // The rename waits for a successful close, so a failed write, chmod or close leaves the report
  // as it was.
  if (!out->Close() || rename(tmp.c_str(), path.c_str()) != 0) {
    *error =
        "cannot mend the JSON report " +
        (out->failed() ? out->error()
                       : bt_text::ForTerminal(path) + ": " + strerror(errno));
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace bt_report
