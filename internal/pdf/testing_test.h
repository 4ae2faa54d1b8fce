#pragma once
// Helpers for the tests of this package: reading back the objects, the
// cross-reference table and the drawn texts of the files we write, and
// running the PDF tools of poppler-utils and qpdf on them.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::pdf::testing {

// The content streams of `pdf` in file order.
inline std::vector<std::string> ContentStreams(const std::string& pdf) {
  std::vector<std::string> out;
  for (std::size_t pos = 0; (pos = pdf.find("<< /Length ", pos)) != std::string::npos;) {
    const std::size_t len = std::stoul(pdf.substr(pos + 11, 20));
    const std::size_t start = pdf.find(">>\nstream\n", pos) + 10;
    out.push_back(pdf.substr(start, len));
    pos = start + len;
  }
  return out;
}

// One text operation of a content stream.
struct Shown {
  std::string font;  // "F1" or "F2"
  std::string size;
  double x = 0, y = 0;
  std::string gray;  // the fill grey before BT, empty without one
  std::string text;  // the literal string unescaped: WinAnsi bytes
};

// The text operations of a content stream, in order: lines of the form
// "[g g] BT /F Size Tf 1 0 0 1 x y Tm (literal) Tj ET".
inline std::vector<Shown> Texts(std::string_view content) {
  std::vector<Shown> out;
  while (!content.empty()) {
    const std::size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    const std::size_t bt = line.find("BT /");
    if (bt == std::string_view::npos) continue;
    Shown s;
    if (bt > 0) s.gray = std::string(line.substr(0, line.find(' ')));
    std::string_view rest = line.substr(bt + 4);
    s.font = std::string(rest.substr(0, rest.find(' ')));
    rest.remove_prefix(s.font.size() + 1);
    s.size = std::string(rest.substr(0, rest.find(' ')));
    rest = rest.substr(rest.find("1 0 0 1 ") + 8);
    s.x = std::stod(std::string(rest));
    rest = rest.substr(rest.find(' ') + 1);
    s.y = std::stod(std::string(rest));
    rest = rest.substr(rest.find('(') + 1);
    const std::size_t end = rest.rfind(") Tj ET");
    const std::string_view lit = rest.substr(0, end);
    for (std::size_t i = 0; i < lit.size(); ++i) {
      if (lit[i] == '\\' && i + 1 < lit.size()) ++i;
      s.text.push_back(lit[i]);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The texts of all operations of a content stream, in order.
inline std::vector<std::string> TextsOnly(std::string_view content) {
  std::vector<std::string> out;
  for (Shown& s : Texts(content)) out.push_back(std::move(s.text));
  return out;
}

// Checks that the cross-reference table of `pdf` holds the right byte offset
// of every object ("N 0 obj" begins there), that startxref points at it and
// that the trailer's /Size is the number of entries; returns that number.
inline int CheckCrossReferences(const std::string& pdf) {
  const std::size_t sx = pdf.rfind("startxref\n");
  EXPECT_NE(sx, std::string::npos);
  if (sx == std::string::npos) return 0;
  const std::size_t xref = std::stoul(pdf.substr(sx + 10));
  EXPECT_EQ(pdf.compare(xref, 5, "xref\n"), 0) << "startxref " << xref;
  const std::size_t count = std::stoul(pdf.substr(xref + 7));
  std::size_t line = pdf.find('\n', xref + 5) + 1;
  EXPECT_EQ(pdf.substr(line, 20), "0000000000 65535 f \n");
  for (std::size_t obj = 1; obj < count; ++obj) {
    line += 20;
    const std::string entry = pdf.substr(line, 20);
    EXPECT_EQ(entry.substr(10), " 00000 n \n") << obj;
    const std::size_t off = std::stoul(entry.substr(0, 10));
    const std::string head = std::to_string(obj) + " 0 obj\n";
    EXPECT_EQ(pdf.compare(off, head.size(), head), 0) << "object " << obj << " at " << off;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(pdf.compare(line + 20, 8, "trailer\n"), 0);
  EXPECT_NE(pdf.find("/Size " + std::to_string(count) + " ", line), std::string::npos);
  return static_cast<int>(count);
}

inline bool HasTool(const std::string& name) { return ::access(("/usr/bin/" + name).c_str(), X_OK) == 0; }

// What a tool printed (standard output and error together) and its exit status.
struct ToolResult {
  int status = -1;
  std::string output;
};

// Writes `pdf` to a temporary file and runs /usr/bin/<tool> with `args`
// (fixed texts of the test), the file's path and `after` ("-" sends
// pdftotext's text to standard output).
inline ToolResult RunTool(const std::string& tool, const std::string& args, const std::string& pdf,
                          const std::string& after = "") {
  static int serial = 0;
  const std::string path =
      ::testing::TempDir() + "/pdf-test-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".pdf";
  std::ofstream(path, std::ios::binary) << pdf;
  ToolResult r;
  FILE* p = ::popen(("/usr/bin/" + tool + " " + args + " '" + path + "' " + after + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::remove(path.c_str());
  return r;
}

// qpdf --check finds neither an error nor a warning (exit status 0; 2 means
// errors, 3 warnings).
#define EXPECT_QPDF_CLEAN(file)                                                               \
  do {                                                                                        \
    const auto qpdf_result_ = ::corvanel::pdf::testing::RunTool("qpdf", "--check", (file));   \
    EXPECT_EQ(qpdf_result_.status, 0) << qpdf_result_.output;                                 \
    EXPECT_EQ(qpdf_result_.output.find("WARNING"), std::string::npos) << qpdf_result_.output; \
  } while (0)

#define SKIP_WITHOUT_TOOL(name) \
  if (!::corvanel::pdf::testing::HasTool(name)) GTEST_SKIP() << name " is not installed (scripts/deps.sh installs it)"

}  // namespace corvanel::pdf::testing
