#include "qr/qr.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/wireless.h"

namespace corvanel::qr {
namespace {

using testing::HasSubstr;

// The symbol an SVG draws: its size in modules and the dark modules read back
// from the path's unit squares, checking that they come row by row.
struct Symbol {
  int n = 0;     // modules across, quiet zone included
  int size = 0;  // modules across the symbol itself
  std::vector<std::vector<bool>> dark;
};

Symbol Read(const std::string& svg) {
  Symbol s;
  // The fixed frame: <svg …><rect …/><path d="…" fill="black"/></svg>.
  static const std::regex head(
      R"re(<svg xmlns="http://www\.w3\.org/2000/svg" viewBox="0 0 (\d+) \1" width="(\d+)" height="\2" )re"
      R"re(shape-rendering="crispEdges"><rect width="\1" height="\1" fill="white"/><path d=")re");
  const std::string tail = R"(" fill="black"/></svg>)";
  const auto open = svg.find("<path d=\"");
  std::smatch m;
  if (open == std::string::npos || svg.size() < tail.size() ||
      svg.compare(svg.size() - tail.size(), tail.size(), tail) != 0 ||
      !std::regex_match(svg.begin(), svg.begin() + open + 9, m, head)) {
    ADD_FAILURE() << "not the expected document: " << svg.substr(0, 200);
    return s;
  }
  s.n = std::stoi(m[1]);
  s.size = s.n - 8;
  s.dark.assign(s.size, std::vector<bool>(s.size, false));

  // The path: unit squares "M<x> <y>h1v1h-1z", one after another.
  const std::string path = svg.substr(open + 9, svg.size() - tail.size() - open - 9);
  std::size_t pos = 0;
  int last = -1;
  while (pos < path.size()) {
    int x = 0, y = 0, used = 0;
    const bool parsed = std::sscanf(path.c_str() + pos, "M%d %dh1v1h-1z%n", &x, &y, &used) == 2 && used > 0;
    const std::string exact = "M" + std::to_string(x) + " " + std::to_string(y) + "h1v1h-1z";
    if (!parsed || path.compare(pos, used, exact) != 0) {
      ADD_FAILURE() << "bad path at " << pos << ": " << path.substr(pos, 40);
      return s;
    }
    pos += used;
    x -= 4, y -= 4;
    EXPECT_TRUE(x >= 0 && y >= 0 && x < s.size && y < s.size) << x << "," << y;
    EXPECT_GT(y * s.size + x, last) << "squares out of row order";
    last = y * s.size + x;
    if (x >= 0 && y >= 0 && x < s.size && y < s.size) s.dark[y][x] = true;
  }
  return s;
}

// The finder pattern at (x0, y0): dark ring, light ring, dark 3×3 core.
bool Finder(const Symbol& s, int x0, int y0) {
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 7; ++x) {
      const int ring = std::max(std::abs(x - 3), std::abs(y - 3));
      if (s.dark[y0 + y][x0 + x] != (ring != 2)) return false;
    }
  }
  return true;
}

TEST(SVG, DrawsTheDocumentWithQuietZoneAndModuleSize) {
  const std::string svg = SVG("HELLO", 4);
  EXPECT_THAT(svg, testing::StartsWith(
                       R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 29 29" width="116" height="116" )"
                       R"(shape-rendering="crispEdges"><rect width="29" height="29" fill="white"/>)"
                       R"(<path d="M4 4h1v1h-1zM5 4h1v1h-1z)"));
  EXPECT_THAT(svg, testing::EndsWith(R"(" fill="black"/></svg>)"));

  const Symbol s = Read(svg);
  ASSERT_EQ(s.size, 21);
  EXPECT_TRUE(Finder(s, 0, 0));
  EXPECT_TRUE(Finder(s, 14, 0));
  EXPECT_TRUE(Finder(s, 0, 14));
  for (int i = 8; i < 13; ++i) {  // timing patterns
    EXPECT_EQ(s.dark[6][i], i % 2 == 0) << i;
    EXPECT_EQ(s.dark[i][6], i % 2 == 0) << i;
  }
  EXPECT_TRUE(s.dark[13][8]);  // the dark module of every symbol (4·version + 9)
}

TEST(Matrix, IsTheSymbolTheSVGDraws) {
  for (const std::string& text : {std::string(), std::string("HELLO"),
                                  std::string("https://192.168.0.10:8443/login/pin/bar-do-ze"), std::string(600, '9')}) {
    const Matrix m = Encode(text);
    ASSERT_EQ(m.Dark.size(), static_cast<std::size_t>(m.Size) * m.Size);
    const std::string svg = SVG(text, 3);
    EXPECT_EQ(SVG(m, 3), svg);
    const Symbol s = Read(svg);
    ASSERT_EQ(s.size, m.Size);
    for (int y = 0; y < m.Size; ++y) {
      for (int x = 0; x < m.Size; ++x) ASSERT_EQ(m.At(x, y), s.dark[y][x]) << x << "," << y;
    }
  }
  EXPECT_THROW(SVG(Encode("HELLO"), 0), std::invalid_argument);
  EXPECT_THROW(Encode(std::string(2332, 'a')), std::runtime_error);
}

TEST(SVG, PicksTheSmallestVersionForTheCompactestMode) {
  struct Case {
    std::string text;
    int modules;
  } cases[] = {
      {"", 21},
      {std::string(34, '7'), 21},                 // numeric: 34 digits fit version 1-M
      {std::string(35, '7'), 25},
      {"HTTPS://192.168.0.10:8080/M/ABC", 25},    // alphanumeric, 31 characters: version 2
      {"https://192.168.0.10:8080/m/abc", 29},    // the same as bytes: version 3
      {std::string(2331, 'a'), 177},              // the largest byte text at level M
  };
  for (const Case& c : cases) EXPECT_EQ(Read(SVG(c.text, 1)).size, c.modules) << c.text.size();
}

TEST(SVG, RefusesBadModuleSizesAndOversizedTexts) {
  for (int size : {0, -3}) {
    try {
      SVG("HELLO", size);
      ADD_FAILURE() << size;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "module size must be positive");
    }
  }
  for (const std::string& text : {std::string(2332, 'a'), std::string(100000, '1')}) {
    try {
      SVG(text, 4);
      ADD_FAILURE() << text.size();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "encode QR: text too long for a QR code");
    }
  }
}

TEST(SVG, DecodesBackWithAReader) {
  if (::access("/usr/bin/zbarimg", X_OK) != 0) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  char tmpl[] = "/tmp/qr-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  for (const std::string text : {"HELLO", "https://192.168.0.10:8443/login/pin/bar-do-ze",
                                 "00020101021226870014br.gov.bcb.pix2565", "Conteúdo da mesa 12 — pão"}) {
    const Symbol s = Read(SVG(text, 4));
    // Paint the modules as a grey-scale image, 4 pixels per module.
    const int px = 4, w = s.n * px;
    std::ofstream img(dir + "/qr.pgm", std::ios::binary);
    img << "P5\n" << w << " " << w << "\n255\n";
    for (int y = 0; y < w; ++y) {
      for (int x = 0; x < w; ++x) {
        const int mx = x / px - 4, my = y / px - 4;
        const bool dark = mx >= 0 && my >= 0 && mx < s.size && my < s.size && s.dark[my][mx];
        img.put(static_cast<char>(dark ? 0 : 255));
      }
    }
    img.close();
    const std::string out = platform::RunCommand("zbarimg", {"--raw", "-q", dir + "/qr.pgm"},
                                                 std::chrono::steady_clock::now() + std::chrono::seconds(20));
    EXPECT_EQ(out, text + "\n");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvanel::qr
