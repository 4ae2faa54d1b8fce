#pragma once
// Fixtures of the remote tests: a fake backup receiver on loopback that
// records every request and answers with the statuses a test queues, a
// temporary folder, and small file helpers.

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec/sha256.h"
#include "httpd/server.h"

namespace corvanel::remote::testing {

namespace fs = std::filesystem;

// A folder removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "remote-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string Path(const std::string& name = "") const { return name.empty() ? path_ : path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

inline std::string Sha256Hex(const std::string& data) { return codec::Sha256Hex(data); }

// Polls `cond` until it holds or a generous limit passes.
template <class Cond>
bool Eventually(Cond cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// One request as the receiver saw it.
struct Received {
  std::string path;
  std::string authorization;
  std::string contentType;
  std::int64_t contentLength = 0;  // -1 when the body came chunked
  std::string body;
};

// One queued answer: its status and the size of a body of filler bytes.
struct Answer {
  int status = 200;
  std::size_t bodySize = 0;
};

class FakeReceiver {
 public:
  FakeReceiver() : server_([this](httpd::ResponseWriter& w, httpd::Request& r) { Handle(w, r); }) {
    addr_ = server_.Listen("127.0.0.1:0");
  }
  ~FakeReceiver() { server_.Close(); }

  std::string URL(const std::string& path = "") const { return "http://" + addr_ + path; }
  // Answers to come, in order; 200 once they are used up.
  void Queue(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    answers_.assign(answers.begin(), answers.end());
  }
  // How the receiver reads bodies from now on: `chunk` bytes a read with
  // `pause` before each, and `answerPause` before it answers.
  void Pace(std::size_t chunk, std::chrono::milliseconds pause, std::chrono::milliseconds answerPause = {}) {
    std::lock_guard lock(mu_);
    chunk_ = chunk;
    pause_ = pause;
    answerPause_ = answerPause;
  }
  std::vector<Received> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 private:
  void Handle(httpd::ResponseWriter& w, httpd::Request& r) {
    Received got;
    got.path = r.path;
    got.authorization = std::string(r.header.Get("Authorization"));
    got.contentType = std::string(r.header.Get("Content-Type"));
    got.contentLength = r.body.ContentLength();
    std::size_t chunk;
    std::chrono::milliseconds pause, answerPause;
    {
      std::lock_guard lock(mu_);
      chunk = chunk_;
      pause = pause_;
      answerPause = answerPause_;
    }
    if (chunk == 0) {
      got.body = r.body.ReadAll();
    } else {
      std::string buf(chunk, '\0');
      for (bool more = true; more;) {
        std::this_thread::sleep_for(pause);
        for (std::size_t filled = 0; filled < chunk;) {
          const std::size_t n = r.body.Read(buf.data(), chunk - filled);
          if (n == 0) {
            more = false;
            break;
          }
          got.body.append(buf.data(), n);
          filled += n;
        }
      }
    }
    std::this_thread::sleep_for(answerPause);
    Answer a;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(got));
      if (!answers_.empty()) {
        a = answers_.front();
        answers_.pop_front();
      }
    }
    if (a.status / 100 == 3) w.Headers().Set("Location", URL("/elsewhere"));
    w.WriteHeader(a.status);
    if (a.bodySize > 0) w.Write(std::string(a.bodySize, 'x'));
  }

  std::mutex mu_;
  std::size_t chunk_ = 0;  // 0: the body at once
  std::chrono::milliseconds pause_{0}, answerPause_{0};
  std::deque<Answer> answers_;
  std::vector<Received> requests_;
  std::string addr_;
  httpd::Server server_;  // last: stopped before the fields its handler uses
};

}  // namespace corvanel::remote::testing
