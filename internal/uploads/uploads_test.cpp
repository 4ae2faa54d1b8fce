#include "uploads/uploads.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "httpd/mux.h"
#include "httpd/recorder.h"
#include "httpd/server.h"
#include "httpd/testing_client.h"

namespace corvanel::uploads {
namespace {

namespace fs = std::filesystem;

void Put32(std::string& s, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A PNG signature and header chunk for a w × h image, padded to `size`.
std::string Png(std::uint32_t w, std::uint32_t h, std::size_t size = 0) {
  std::string chunk = "IHDR";
  Put32(chunk, w);
  Put32(chunk, h);
  chunk += std::string("\x08\x02\x00\x00\x00", 5);
  std::string out = "\x89PNG\r\n\x1a\n";
  Put32(out, 13);
  out += chunk;
  Put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()))));
  if (out.size() < size) out.resize(size, '\0');
  return out;
}

// A JPEG start and baseline frame header for a w × h image.
std::string Jpeg(int w, int h) {
  std::string out = "\xFF\xD8\xFF\xC0";
  out += std::string("\x00\x11\x08", 3);
  out += static_cast<char>(h >> 8);
  out += static_cast<char>(h & 0xFF);
  out += static_cast<char>(w >> 8);
  out += static_cast<char>(w & 0xFF);
  out += std::string("\x03\x01\x11\x00\x02\x11\x00\x03\x11\x00", 10);
  out += "\xFF\xD9";
  return out;
}

// An MP4 start: an ftyp box with `brands` after the minor version.
std::string Mp4(const std::vector<std::string>& brands, std::size_t size = 0) {
  std::string body = brands.empty() ? "qt  " : brands[0];
  body += std::string("\x00\x00\x02\x00", 4);
  for (std::size_t i = 1; i < brands.size(); ++i) body += brands[i];
  std::string out;
  Put32(out, static_cast<std::uint32_t>(8 + body.size()));
  out += "ftyp" + body;
  if (out.size() < size) out.resize(size, '\0');
  return out;
}

std::string WebM(std::size_t doctype_at = 20) {
  std::string out = std::string("\x1A\x45\xDF\xA3", 4);
  out.resize(doctype_at, '\x01');
  out += std::string("\x42\x82\x84webm", 7);
  out.resize(out.size() + 64, '\0');
  return out;
}

class UploadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("uploads-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    svc_ = std::make_unique<Service>(dir_ + "/media");
  }
  void TearDown() override {
    svc_.reset();
    fs::remove_all(dir_);
  }
  std::string StoreImage(std::int64_t est, const std::string& data) { return svc_->Store({}, est, ReaderFrom(data)); }
  std::string StoreVideo(std::int64_t est, const std::string& data) { return svc_->SaveVideo({}, est, ReaderFrom(data)); }
  std::string Read(const std::string& name) {
    std::ifstream in(svc_->Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
  std::unique_ptr<Service> svc_;
};

TEST_F(UploadsTest, ImagesAreJudgedByContent) {
  std::string png = StoreImage(12, Png(6000, 6000));
  EXPECT_TRUE(ValidName(png));
  EXPECT_EQ(png.substr(0, 3), "12/");
  EXPECT_TRUE(png.ends_with(".png"));
  EXPECT_EQ(Read(png), Png(6000, 6000));
  EXPECT_TRUE(StoreImage(12, Jpeg(640, 480)).ends_with(".jpg"));
  EXPECT_TRUE(StoreImage(12, Png(10, 10, kMaxImageBytes)).ends_with(".png")) << "exactly 1 MiB is accepted";

  EXPECT_THROW(StoreImage(12, Png(10, 10, kMaxImageBytes + 1)), ImageTooLarge);
  for (const std::string& bad : {Png(6001, 10), Png(10, 0), Jpeg(0, 10), std::string("GIF89a\x01\x00\x01\x00", 10),
                                 std::string("RIFF\x10\x00\x00\x00WEBPVP8 "), std::string("hello, I am text"),
                                 std::string("\x89PNG\r\n\x1a\n")}) {
    EXPECT_THROW(StoreImage(12, bad), UnsupportedImage);
  }
  EXPECT_THROW(StoreImage(0, Png(1, 1)), std::invalid_argument);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(svc_->Store(stop.get_token(), 12, ReaderFrom(Png(1, 1))), Canceled);
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(dir_ + "/media/12")) files += e.is_regular_file();
  EXPECT_EQ(files, 3u) << "refused uploads leave nothing behind";
}

TEST_F(UploadsTest, VideosAreJudgedBySignature) {
  EXPECT_TRUE(StoreVideo(3, Mp4({"isom", "mp41"}, kMaxVideoBytes)).ends_with(".mp4"));
  EXPECT_TRUE(StoreVideo(3, Mp4({"qt  ", "M4V "})).ends_with(".mp4"));
  EXPECT_TRUE(StoreVideo(3, WebM()).ends_with(".webm"));
  EXPECT_THROW(StoreVideo(3, Mp4({"isom"}, kMaxVideoBytes + 1)), VideoTooLarge);
  EXPECT_THROW(StoreVideo(3, Mp4({"qt  "})), UnsupportedVideo);
  EXPECT_THROW(StoreVideo(3, WebM(4100)), UnsupportedVideo);
  EXPECT_THROW(StoreVideo(3, Png(10, 10)), UnsupportedVideo);
}

TEST_F(UploadsTest, QuotaCountsTheEstablishmentsFiles) {
  std::string first = Mp4({"isom"}, 24);
  StoreVideo(5, first);
  svc_->QuotaBytes = 24 + 26;  // 26 bytes left
  EXPECT_THROW(StoreVideo(5, Mp4({"isom"}, 27)), QuotaExceeded);
  StoreVideo(6, Mp4({"isom"}, 27));  // another establishment has its own quota
  EXPECT_NO_THROW(StoreVideo(5, Mp4({"isom"}, 26)));
  EXPECT_THROW(StoreVideo(5, Mp4({"isom"}, 16)), QuotaExceeded);
}

TEST_F(UploadsTest, NamesPathsRemovalAndCopies) {
  std::string name = StoreImage(7, Png(2, 2));
  EXPECT_EQ(svc_->Path(name), fs::absolute(dir_ + "/media").lexically_normal().string() + "/" + name);
  for (std::string bad : {"12/../x.jpg", "x/abcdefghijklmnopqrstuvwxyz.jpg", "12/abcdefghijklmnopqrstuvwxy.jpg",
                          "12/abcdefghijklmnopqrstuvwxyz.gif", "/12/abcdefghijklmnopqrstuvwxyz.jpg",
                          "12/ABCDEFGHIJKLMNOPQRSTUVWXYZ.jpg", "12\\abcdefghijklmnopqrstuvwxyz.jpg"}) {
    EXPECT_FALSE(ValidName(bad)) << bad;
    EXPECT_THROW(svc_->Remove(bad), std::invalid_argument) << bad;
  }
  std::string copy = svc_->Copy({}, 7, name);
  EXPECT_NE(copy, name);
  EXPECT_EQ(Read(copy), Read(name));
  try {
    svc_->Copy({}, 12, name);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid upload owner");
  }
  svc_->Remove(name);
  svc_->Remove(name);  // already gone: fine
  EXPECT_FALSE(fs::exists(svc_->Path(name)));
}

TEST_F(UploadsTest, ServesFilesBeneathTheFolderOnly) {
  std::string image = StoreImage(12, Png(3, 3));
  std::string video = StoreVideo(12, WebM());
  // A link planted in an establishment's folder is never followed.
  std::ofstream(dir_ + "/secret.txt") << "secret";
  fs::create_symlink(dir_ + "/secret.txt", dir_ + "/media/12/abcdefghijklmnopqrstuvwxyz.jpg");

  httpd::ServeMux mux;
  mux.Handle("GET /uploads/{est}/{file}", [&](httpd::ResponseWriter& w, httpd::Request& r) { svc_->ServeHTTP(w, r); });
  auto get = [&](const std::string& target, const std::string& range = "") {
    httpd::Request r;
    r.method = "GET";
    httpd::SplitTarget(target, r.path, r.raw_path, r.raw_query);
    if (!range.empty()) r.header.Set("Range", range);
    httpd::ResponseRecorder w;
    mux.ServeHTTP(w, r);
    return w;
  };
  auto img = get("/uploads/" + image);
  EXPECT_EQ(img.status, 200);
  EXPECT_EQ(img.body, Png(3, 3));
  EXPECT_EQ(img.header.Get("Content-Type"), "image/png");
  EXPECT_EQ(img.header.Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(img.header.Get("X-Content-Type-Options"), "nosniff");
  auto vid = get("/uploads/" + video, "bytes=0-3");
  EXPECT_EQ(vid.status, 206);
  EXPECT_EQ(vid.body, std::string("\x1A\x45\xDF\xA3", 4));
  EXPECT_EQ(vid.header.Get("Cache-Control"), "private, max-age=3600");
  EXPECT_EQ(vid.header.Get("Content-Type"), "video/webm");
  for (std::string bad : std::vector<std::string>{"/uploads/12/abcdefghijklmnopqrstuvwxy.jpg", "/uploads/12/abcdefghijklmnopqrstuvwxyz.jpg",
                          "/uploads/1/../../etc/passwd", "/uploads/12/..%2F..%2Fsecret.txt", "/uploads/13/" + image.substr(3)}) {
    auto w = get(bad);
    EXPECT_EQ(w.status, 404) << bad;
    EXPECT_EQ(w.body, "404 page not found\n") << bad;
  }
}

TEST_F(UploadsTest, PruneRemovesWhatNoRecordNames) {
  std::string keep = StoreImage(1, Png(1, 1));
  std::string drop = StoreImage(1, Png(2, 2));
  std::string other = StoreVideo(2, WebM());
  std::ofstream(dir_ + "/media/stray.txt") << "x";
  std::map<std::string, bool> refs = {{keep, true}, {other, false}, {"9/ABC.JPG", true}};
  std::transform(keep.begin(), keep.end(), keep.begin(), ::toupper);
  refs[keep] = true;  // compared in lower case

  PruneSummary dry = svc_->Prune({}, refs, true);
  EXPECT_TRUE(dry.DryRun);
  EXPECT_EQ(dry.Scanned, 4);
  EXPECT_EQ(dry.Referenced, 1);
  EXPECT_EQ(dry.Removed, 3);
  EXPECT_TRUE(fs::exists(svc_->Path(drop)));
  PruneSummary real = svc_->Prune({}, refs, false);
  EXPECT_EQ(real.Removed, dry.Removed);
  EXPECT_EQ(real.Bytes, dry.Bytes);
  EXPECT_FALSE(fs::exists(svc_->Path(drop)));
  EXPECT_TRUE(fs::is_directory(dir_ + "/media/2")) << "folders survive";
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(svc_->Prune(stop.get_token(), refs, true), PruneError);
}

// The whole road: a multipart upload over HTTP is stored by its content.
TEST_F(UploadsTest, UploadOverHttpIsStoredByContent) {
  httpd::Server server([&](httpd::ResponseWriter& w, httpd::Request& r) {
    r.body.Limit(3 << 20);
    r.ParseMultipartForm(1 << 20);
    const httpd::FormFile* f = r.Multipart()->File("image");
    if (!f) return httpd::Error(w, "no file", 400);
    try {
      std::string data = f->ReadAll();
      w.Write(svc_->Store(r.cancel, 4, ReaderFrom(data)));
    } catch (const Error& e) {
      httpd::Error(w, e.what(), 400);
    }
  });
  std::string addr = server.Listen("127.0.0.1:0");
  auto post = [&](const std::string& filename, const std::string& content_type, const std::string& data) {
    std::string body = "--B\r\nContent-Disposition: form-data; name=\"image\"; filename=\"" + filename +
                       "\"\r\nContent-Type: " + content_type + "\r\n\r\n" + data + "\r\n--B--\r\n";
    httpd::testing::RawClient c(addr);
    c.Send("POST /admin/cardapio/itens HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=B\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return c.Read();
  };
  auto png_as_jpg = post("foto.jpg", "image/jpeg", Png(800, 600));
  EXPECT_EQ(png_as_jpg.status, 200);
  EXPECT_TRUE(png_as_jpg.body.ends_with(".png")) << png_as_jpg.body;
  auto text_as_png = post("foto.png", "image/png", "just some text, not a picture");
  EXPECT_EQ(text_as_png.status, 400);
  EXPECT_EQ(text_as_png.body, "unsupported image type\n");
}

}  // namespace
}  // namespace corvanel::uploads
