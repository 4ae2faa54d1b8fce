/*
 * Tests header fields, form parsing, type sniffing and file serving without a socket: requests are
 * built in memory and replies land in a ResponseRecorder. Post and Multipart build the form
 * requests, and SplitTarget fills the path and query as for a real target. The tests that touch
 * the disk work in temporary folders named after the process id, so that parallel runs do not
 * meet. RootTest builds a fresh tree for each of its tests and removes it afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "httpd/files.h"
#include "httpd/http.h"
#include "httpd/recorder.h"
#include "httpd/sniff.h"

namespace corvanel::httpd {
namespace {

namespace fs = std::filesystem;

// The fields as they would be written, one "Name: value" per line.
std::string WireText(const Header& h) {
  std::string out;
  const Header::Wire w = h.ForWire();
  for (const auto& [n, v] : w.before) out += n + ": " + v + "\n";
  // The preset is one block of ready-made text with its own line ends; dropping '\r' makes its
  // lines look like the others.
  for (char c : w.preset) {
    if (c != '\r') out += c;
  }
  for (const auto& [n, v] : w.after) out += n + ": " + v + "\n";
  return out;
}

TEST(Header, PresetFieldsReadAndChangeLikeTheListsOwn) {
  const auto preset =
      std::make_shared<const Header::Preset>(std::vector<Header::Field>{{"X", "xp"}, {"P", "p"}, {"Q", "q"}});
  // The list is now A, a, X=x1, then the preset's X, P, Q, then X=x2.
  Header h;
  h.Add("A", "1");
  h.Add("a", "1b");
  h.Add("X", "x1");
  h.Add(preset);
  h.Add("X", "x2");
  // Reads see the fields in order, the preset's at its place.
  EXPECT_EQ(h.Get("x"), "x1");
  EXPECT_EQ(h.Values("X"), (std::vector<std::string_view>{"x1", "xp", "x2"}));
  EXPECT_EQ(h.Get("q"), "q");
  EXPECT_TRUE(h.Has("P"));
  EXPECT_FALSE(h.Has("R"));
  // A Set that drops a line before the preset keeps the preset in its place.
  h.Set("A", "3");
  h.Del("Z");
  EXPECT_EQ(WireText(h), "A: 3\nX: x1\nX: xp\nP: p\nQ: q\nX: x2\n");
  // Changing one of the preset's names copies it into the list first.
  h.Del("X");
  EXPECT_EQ(WireText(h), "A: 3\nP: p\nQ: q\n");
  // An empty preset block shows that the fields left over now live in the header's own list.
  EXPECT_TRUE(h.ForWire().preset.empty());

  // Uses the same preset again: its X is still there, so the deletion in h did not reach the
  // shared object.
  Header g;
  g.Add(preset);
  g.Set("p", "p2");
  // The changed field stays between X and Q instead of moving to the end.
  EXPECT_EQ(WireText(g), "X: xp\nP: p2\nQ: q\n");
  Header f;
  f.Add("B", "b");
  f.Add(preset);
  // Copied before f is read through Fields() and cleared; the copy must still write the preset in
  // its place.
  const Header copy = f;
  EXPECT_EQ(f.Fields().size(), 4u);
  EXPECT_EQ(f.Fields()[1].first, "X");
  EXPECT_EQ(WireText(copy), "B: b\nX: xp\nP: p\nQ: q\n");
  f.Clear();
  EXPECT_TRUE(f.Empty());
  EXPECT_FALSE(f.Has("X"));

  // A space in the name, an empty name, and a value whose line break would start a second field
  // "B".
  for (const Header::Field& bad : std::vector<Header::Field>{{"Bad Name", "v"}, {"", "v"}, {"N", "a\r\nB: c"}}) {
    EXPECT_THROW(Header::Preset({bad}), std::invalid_argument) << bad.first;
  }
}

Request Post(const std::string& content_type, std::string body, const std::string& target = "/f") {
  Request r;
  r.method = "POST";
  r.target = target;
  // The result is not checked, so callers must pass a target that splits.
  SplitTarget(target, r.path, r.raw_path, r.raw_query);
  r.header.Set("Content-Type", content_type);
  r.body = Body::FromString(std::move(body));
  return r;
}

TEST(Request, UrlEncodedForm) {
  auto r = Post("application/x-www-form-urlencoded; charset=utf-8", "a=1&b=x+y%21&a=2", "/f?a=q&c=3");
  r.ParseForm();
  EXPECT_EQ(r.Form().Get("a"), "1");  // body before query
  // Two values from the body and one from the query.
  EXPECT_EQ(r.Form().All("a").size(), 3u);
  EXPECT_EQ(r.PostForm().Get("b"), "x y!");
  // FormValue calls ParseForm again, which returns at once because the form is already parsed.
  EXPECT_EQ(r.FormValue("c"), "3");
  EXPECT_FALSE(r.PostForm().Has("c"));

  auto bad = Post("application/x-www-form-urlencoded", "a=%zz&b=2");
  EXPECT_THROW(bad.ParseForm(), QueryError);
  // The malformed pair is skipped and the good one kept, although the call threw.
  EXPECT_EQ(bad.PostForm().Get("b"), "2");

  // Text that is not clean UTF-8 fails the form, and none of it is kept.
  for (std::string body : {"a=1&b=x%00y", "a=1&b=%ff%fe%c3%28", "a=1&%07=x", "a=%zz&b=%00"}) {
    auto unclean = Post("application/x-www-form-urlencoded", body);
    EXPECT_THROW(unclean.ParseForm(), QueryError) << body;
    EXPECT_TRUE(unclean.PostForm().Empty()) << body;
    EXPECT_EQ(unclean.FormValue("a"), "") << body;
  }
  // Line breaks, tabs and accented letters count as clean text.
  auto lines = Post("application/x-www-form-urlencoded", "a=um%0D%0Adois%09tr%C3%AAs");
  lines.ParseForm();
  EXPECT_EQ(lines.PostForm().Get("a"), "um\r\ndois\ttrês");

  auto big = Post("application/x-www-form-urlencoded", "a=" + std::string(100, 'x'));
  // The body is 102 bytes. ParseForm sets its own, larger limit later, and that must not loosen
  // this one.
  big.body.Limit(64);
  EXPECT_THROW(big.ParseForm(), BodyTooLarge);
}

std::string Multipart(const std::string& boundary, const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  // A part with a filename becomes a file, one without a plain value. Names are inserted as they
  // are, so they must not contain quotes.
  std::string out;
  for (const auto& [name, filename, data] : parts) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!filename.empty()) out += "; filename=\"" + filename + "\"\r\nContent-Type: application/octet-stream";
    out += "\r\n\r\n" + data + "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

TEST(Request, MultipartKeepsSmallFilesInMemoryAndRemovesTemporaryFiles) {
  std::string tmp = fs::temp_directory_path() / ("mp-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  std::string big(5000, 'b');
  // A real delimiter also begins with CR LF, so a parser that stops at the first one would cut the
  // file at byte 100.
  big[100] = '\r';  // boundary-like bytes inside content must survive
  big[101] = '\n';
  std::string body = Multipart("XyZ", {{"name", "", "Pizza"}, {"small", "s.png", "tiny"}, {"large", "l.jpg", big}});
  std::string temp_path;
  {
    auto r = Post("multipart/form-data; boundary=XyZ", body, "/f?q=1");
    // With 1000 bytes of memory allowed, the 4-byte file stays in memory and the 5000-byte one
    // goes to a temporary file.
    r.ParseMultipartForm(1000, tmp);
    EXPECT_EQ(r.FormValue("name"), "Pizza");
    EXPECT_EQ(r.FormValue("q"), "1");
    const FormFile* small = r.Multipart()->File("small");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->filename, "s.png");
    EXPECT_EQ(small->ReadAll(), "tiny");
    EXPECT_TRUE(small->temp_path.empty());
    const FormFile* large = r.Multipart()->File("large");
    ASSERT_TRUE(large);
    EXPECT_EQ(large->size, 5000);
    ASSERT_FALSE(large->temp_path.empty());
    // Copied out because the form, and the FormFile with it, ends with r at the close of this
    // block.
    temp_path = large->temp_path;
    EXPECT_TRUE(fs::exists(temp_path));
    EXPECT_EQ(large->ReadAll(), big);
  }
  EXPECT_FALSE(fs::exists(temp_path)) << "temporary files go with the request";

  // A body cut short, or over the limit, fails and leaves nothing behind.
  {
    // The last 11 bytes are CR LF and the closing "--XyZ--" line, so cutting 30 also takes 19
    // bytes off the large file.
    auto r = Post("multipart/form-data; boundary=XyZ", body.substr(0, body.size() - 30));
    EXPECT_THROW(r.ParseMultipartForm(1000, tmp), FormError);
  }
  {
    auto r = Post("multipart/form-data; boundary=XyZ", body);
    // The limit falls inside the large file, so the read fails partway through it.
    r.body.Limit(3000);
    EXPECT_THROW(r.ParseMultipartForm(1000, tmp), BodyTooLarge);
  }
  EXPECT_TRUE(fs::is_empty(tmp));
  {
    // A value that is not clean text fails the form; file contents are not text.
    auto r = Post("multipart/form-data; boundary=XyZ",
                  Multipart("XyZ", {{"name", "", "Pizza"}, {"bin", "b.bin", std::string("\0\xff", 2)}, {"note", "", "a\x01b"}}));
    EXPECT_THROW(r.ParseMultipartForm(1000, tmp), FormError);
    // The name part was fine and came first, yet nothing of a failed form is handed out.
    EXPECT_EQ(r.FormValue("name"), "");
    auto ok = Post("multipart/form-data; boundary=XyZ",
                   Multipart("XyZ", {{"name", "", "Pizza"}, {"bin", "b.bin", std::string("\0\xff", 2)}}));
    ok.ParseMultipartForm(1000, tmp);
    EXPECT_EQ(ok.FormValue("name"), "Pizza");
  }
  auto r = Post("multipart/form-data", body);
  EXPECT_THROW(r.ParseMultipartForm(1000, tmp), FormError);  // no boundary
  fs::remove_all(tmp);
}

TEST(Sniff, CommonTypes) {
  struct Case {
    std::string data, type;
  };
  // Empty input counts as text, and leading spaces do not hide HTML. The binary sample needs its
  // explicit length, as a literal starting with NUL would otherwise give an empty string.
  std::vector<Case> cases = {
      {"", "text/plain; charset=utf-8"},
      {"ok", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<p>hi", "text/html; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"%PDF-1.4", "application/pdf"},
      {"{\"a\":1}", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.type) << c.data;
}

class RootTest : public ::testing::Test {
 protected:
  // The served folder is "in"; secret.txt lies beside it. link.txt and up are symbolic links that
  // lead out of it, up to the parent folder itself.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("root-" + std::to_string(::getpid()));
    fs::create_directories(dir_ + "/in/sub");
    std::ofstream(dir_ + "/in/a.txt") << "inside";
    std::ofstream(dir_ + "/secret.txt") << "outside";
    fs::create_symlink(dir_ + "/secret.txt", dir_ + "/in/link.txt");
    fs::create_directory_symlink(dir_, dir_ + "/in/up");
  }
  // remove_all deletes links without following them, so "up" does not lead it round in a circle.
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(RootTest, OpensOnlyBeneathItsFolder) {
  Root root(dir_ + "/in");
  int fd = root.Open("a.txt", O_RDONLY);
  ::close(fd);
  // Ways out by "..", by an absolute path and through links, plus an empty path and an empty
  // component.
  for (std::string bad : {"../secret.txt", "sub/../../secret.txt", "/etc/passwd", "link.txt", "up/secret.txt", "", "sub//a"}) {
    // The close is there for the failing case: a descriptor opened by mistake would not leak.
    EXPECT_THROW(::close(root.Open(bad, O_RDONLY)), std::system_error) << bad;
  }
  root.MakeDir("sub/new", 0755);
  root.MakeDir("sub/new", 0755);  // again: fine
  EXPECT_THROW(root.MakeDir("up/x", 0755), std::system_error);
  ::close(root.Open("sub/new/f", O_WRONLY | O_CREAT | O_EXCL, 0644));
  root.Remove("sub/new/f");
  EXPECT_THROW(root.Remove("sub/new/f"), std::system_error);
  EXPECT_THROW(root.Remove("../secret.txt"), std::system_error);
  // The refused Remove must also have left the outside file alone.
  EXPECT_TRUE(fs::exists(dir_ + "/secret.txt"));
}

TEST_F(RootTest, FileServerAndRanges) {
  auto serve = FileServer(std::make_shared<Root>(dir_ + "/in"));
  auto get = [&](const std::string& path, const std::string& hname = "", const std::string& hval = "") {
    Request r;
    r.method = "GET";
    SplitTarget(path, r.path, r.raw_path, r.raw_query);
    if (!hname.empty()) r.header.Set(hname, hval);
    ResponseRecorder w;
    // The recorder is returned by value, with the status and header as they were when the status
    // was written.
    serve(w, r);
    return w;
  };
  auto ok = get("/a.txt");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "inside");
  EXPECT_EQ(ok.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(ok.header.Get("Content-Length"), "6");
  // Links that lead out, a folder and a missing file all give the same 404, so the reply does not
  // tell them apart.
  for (std::string p : {"/link.txt", "/up/secret.txt", "/sub/", "/missing", "/../secret.txt"}) {
    EXPECT_EQ(get(p).status, 404) << p;
  }
  // Both ends of a range count: bytes 1 to 3 of "inside" are "nsi". "-2" means the last two, and 9
  // lies past the 6 bytes there are.
  auto part = get("/a.txt", "Range", "bytes=1-3");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "nsi");
  EXPECT_EQ(part.header.Get("Content-Range"), "bytes 1-3/6");
  EXPECT_EQ(get("/a.txt", "Range", "bytes=-2").body, "de");
  EXPECT_EQ(get("/a.txt", "Range", "bytes=9-").status, 416);
  // Sending the server's own date back means not modified since; a date in 1990 is older than the
  // file, so it is sent in full.
  auto lm = std::string(ok.header.Get("Last-Modified"));
  EXPECT_EQ(get("/a.txt", "If-Modified-Since", lm).status, 304);
  EXPECT_EQ(get("/a.txt", "If-Modified-Since", "Mon, 01 Jan 1990 00:00:00 GMT").status, 200);
}

}  // namespace
}  // namespace corvanel::httpd
