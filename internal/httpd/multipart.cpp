// multipart/form-data parsing, streamed from the request body: fields are
// kept in memory, files in memory up to a budget and in temporary files
// beyond it.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "httpd/multipart.h"
#include "jsonutil/json_text.h"

namespace corvanel::httpd {

// Returns a copy of the in-memory bytes, or rereads the whole temporary file, so a large upload
// costs its full size in memory on each call. After RemoveAll a spilled file has neither path nor
// data, and this gives an empty string.
std::string FormFile::ReadAll() const {
  if (temp_path.empty()) return data;
  std::ifstream in(temp_path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "open " + temp_path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const FormFile* MultipartForm::File(std::string_view name) const {
  for (const auto& [k, f] : files) {
    if (k == name) return &f;
  }
  return nullptr;
}

// Forgetting each path after the unlink makes a second call do nothing. Files held in memory keep
// their data.
void MultipartForm::RemoveAll() {
  for (auto& [k, f] : files) {
    if (!f.temp_path.empty()) {
      ::unlink(f.temp_path.c_str());
      f.temp_path.clear();
    }
  }
}

namespace {

constexpr std::size_t kMaxPartHeader = 10 << 10;
constexpr int kMaxParts = 1000;

// The first parameter with the name wins; nullopt tells an absent one from one that is present but
// empty.
std::optional<std::string> Param(std::string_view v, std::string_view name) {
  for (auto& [k, val] : HeaderParams(v)) {
    if (k == name) return val;
  }
  return std::nullopt;
}

// A buffered reader over the body with a search for the boundary.
class PartReader {
 public:
  explicit PartReader(Body& body) : body_(body) {}

  // Makes at least `n` bytes available; false at the end of the body.
  bool Fill(std::size_t n) {
    // A read may bring fewer bytes than asked for, hence the loop.
    while (buf_.size() - pos_ < n) {
      if (eof_) return false;
      // The consumed prefix is dropped only once it fills half the buffer, so small skips don't
      // each move the remaining bytes.
      if (pos_ > 0 && pos_ >= buf_.size() / 2) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      char tmp[32768];
      std::size_t got = body_.Read(tmp, sizeof tmp);
      if (got == 0) {
        eof_ = true;
        return buf_.size() - pos_ >= n;
      }
      buf_.append(tmp, got);
    }
    return true;
  }
  // The view points into buf_, so a later Fill may leave it dangling by appending or erasing; take
  // a new one after each Fill.
  std::string_view Avail() const { return std::string_view(buf_).substr(pos_); }
  void Skip(std::size_t n) { pos_ += n; }
  bool Eof() const { return eof_; }
  bool MoreData() {
    if (buf_.size() > pos_) return true;
    return Fill(buf_.size() - pos_ + 1);
  }

 private:
  Body& body_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

class TempFile {
 public:
  explicit TempFile(const std::string& dir) {
    std::string base = dir.empty() ? std::filesystem::temp_directory_path().string() : dir;
    path_ = base + "/multipart-XXXXXX";
    // mkstemp writes the chosen name over the X's in place, so path_ must already hold the
    // template.
    fd_ = ::mkstemp(path_.data());
    if (fd_ < 0) throw FormError("multipart: create temporary file: " + std::string(std::strerror(errno)));
  }
  void Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw FormError("multipart: write temporary file: " + std::string(std::strerror(errno)));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Hands the file over to the caller: with fd_ at -1 the destructor leaves it on disk, and
  // whoever holds the path has to unlink it.
  std::string CloseAndKeep() {
    ::close(fd_);
    fd_ = -1;
    return std::move(path_);
  }
  // Deletes the file when an exception ends the part before CloseAndKeep.
  ~TempFile() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace

std::string MultipartBoundary(std::string_view content_type) {
  auto boundary = Param(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70) throw FormError("no multipart boundary param in Content-Type");
  return std::move(*boundary);
}

void ReadMultipartForm(Body& body, const std::string& boundary, std::int64_t max_memory, const std::string& temp_dir,
                       MultipartForm& form, Values& post_form, Values& request_form) {
  const std::string dash = "--" + boundary;
  // The CRLF before the dashes belongs to the delimiter, so it never ends up in a part's content.
  const std::string delim = "\r\n--" + boundary;
  PartReader rd(body);
  std::int64_t file_budget = max_memory;
  // Values share a budget of their own, 10 MiB above max_memory, counted over all parts.
  std::int64_t value_budget = max_memory + (10 << 20);

  // Preamble: skip to the first boundary line.
  for (;;) {
    if (!rd.Fill(dash.size())) throw FormError("multipart: NextPart: EOF");
    std::string_view a = rd.Avail();
    auto at = a.find(dash);
    if (at == 0 || (at != std::string_view::npos && at >= 2 && a.substr(at - 2, 2) == "\r\n")) {
      rd.Skip(at + dash.size());
      break;
    }
    if (at != std::string_view::npos) {
      rd.Skip(at + 1);
    } else {
      // Keeps one byte less than the marker, whose beginning may already be buffered. Fill made at
      // least dash.size() bytes available, so the subtraction can't wrap.
      rd.Skip(a.size() - (dash.size() - 1));
    }
  }
  int parts = 0;
  for (;;) {
    // After a boundary: "--" ends the body, CRLF starts a part.
    if (!rd.Fill(2)) throw FormError("multipart: NextPart: EOF");
    std::string_view a = rd.Avail();
    if (a.substr(0, 2) == "--") break;
    // Tolerate transport padding (spaces) before the line end.
    std::size_t k = 0;
    while (rd.Fill(k + 1) && (rd.Avail()[k] == ' ' || rd.Avail()[k] == '\t')) ++k;
    if (!rd.Fill(k + 2) || rd.Avail().substr(k, 2) != "\r\n") throw FormError("multipart: NextPart: malformed boundary line");
    rd.Skip(k + 2);
    if (++parts > kMaxParts) throw FormError("multipart: message too large");

    // Part header.
    std::size_t end;
    for (;;) {
      std::string_view h = rd.Avail();
      end = h.find("\r\n\r\n");
      // A blank line straight away means a part without headers, even if a CRLF pair also turns up
      // later in its content.
      if (h.substr(0, 2) == "\r\n") {
        end = 0;
        break;
      }
      if (end != std::string_view::npos) {
        // Keeps the last header line's own CRLF in the block. For "A: b" and a blank line, find
        // gives 4, end becomes 6 and the Skip below passes 8 bytes; with no headers it passes just
        // 2.
        end += 2;
        break;
      }
      if (h.size() > kMaxPartHeader) throw FormError("multipart: message too large");
      // Asking for one byte more than is buffered forces a read.
      if (!rd.Fill(h.size() + 1)) throw FormError("multipart: NextPart: EOF");
    }
    Header ph;
    std::string_view hb = rd.Avail().substr(0, end);
    while (!hb.empty()) {
      auto eol = hb.find("\r\n");
      std::string_view line = hb.substr(0, eol);
      hb.remove_prefix(eol == std::string_view::npos ? hb.size() : eol + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) throw FormError("multipart: NextPart: malformed MIME header line");
      ph.Add(TrimOWS(line.substr(0, colon)), TrimOWS(line.substr(colon + 1)));
    }
    rd.Skip(end + 2);
    std::string_view disp = ph.Get("Content-Disposition");
    std::string name = Param(disp, "name").value_or("");
    auto filename = Param(disp, "filename");
    // An empty filename, as browsers send for a file input left blank, makes the part an ordinary
    // value.
    bool is_file = filename.has_value() && !filename->empty();

    std::string value;
    FormFile file;
    std::optional<TempFile> temp;
    auto sink = [&](std::string_view chunk) {
      if (chunk.empty()) return;
      if (!is_file) {
        value_budget -= static_cast<std::int64_t>(chunk.size());
        if (value_budget < 0) throw FormError("multipart: message too large");
        value.append(chunk);
        return;
      }
      file.size += static_cast<std::int64_t>(chunk.size());
      // file.size already counts this chunk. With 100 bytes of budget left, 80 buffered and 30
      // arriving, 110 exceeds it: the 80 are written first, then the 30, which keeps the bytes in
      // order.
      if (!temp && file.size > file_budget) {
        temp.emplace(temp_dir);
        temp->Write(file.data);
        file.data.clear();
        file.data.shrink_to_fit();
      }
      if (temp) {
        temp->Write(chunk);
      } else {
        file.data.append(chunk);
      }
    };
    // Content up to the next delimiter.
    for (;;) {
      std::string_view av = rd.Avail();
      auto at = av.find(delim);
      if (at != std::string_view::npos) {
        sink(av.substr(0, at));
        rd.Skip(at + delim.size());
        break;
      }
      if (av.size() >= delim.size()) {
        // Holds back what could be the start of a split delimiter. For boundary "b" the delimiter
        // has 5 bytes, so the last 4 wait for the next read.
        std::size_t keep = delim.size() - 1;
        sink(av.substr(0, av.size() - keep));
        rd.Skip(av.size() - keep);
      }
      if (!rd.Fill(rd.Avail().size() + 1)) throw FormError("multipart: NextPart: EOF");
    }
    if (is_file) {
      file.filename = *filename;
      file.header = std::move(ph);
      if (temp) {
        file.temp_path = temp->CloseAndKeep();
      } else {
        // Only files that stayed in memory use up the budget, so a small file after a spilled one
        // can still be kept in memory.
        file_budget -= file.size;
      }
      form.files.emplace_back(std::move(name), std::move(file));
    } else {
      // One rejected field discards the values of the whole form, including earlier ones. Files
      // already added stay in form.files, and their temporary files wait for RemoveAll.
      if (!jsonutil::CleanText(name) || !jsonutil::CleanText(value)) {
        form.values = Values();
        post_form = Values();
        request_form = Values();
        throw FormError(std::string("multipart: ") + kUncleanForm);
      }
      form.values.Add(name, value);
      post_form.Add(name, value);
      // The moves have to come last, since the two calls above still need name and value.
      request_form.Add(std::move(name), std::move(value));
    }
  }
}

}  // namespace corvanel::httpd
