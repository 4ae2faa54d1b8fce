// The receiver served by a real server on loopback, driven over raw HTTP.

#include "receiver/receiver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>  // environ

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "codec/sha256.h"
#include "env/system.h"
#include "filelock/filelock.h"
#include "httpd/testing_client.h"
#include "receiver/backups.h"
#include "receiver/installation.h"
#include "receiver/operation_file.h"
#include "remote/heartbeat.h"

namespace corvanel::receiver {
namespace {

namespace fs = std::filesystem;
using httpd::testing::RawClient;
using httpd::testing::Response;
using std::chrono::system_clock;

// The operator's token, and each installation's own.
const std::string kToken = "segredo-do-operador";
// Derives a token from the identifier, so "inst-1" gets "segredo-de-inst-1". The results differ
// from one another and from kToken, as CheckSettings demands, and contain "segredo", the word the
// log checks search for.
std::string TokenOf(const std::string& id) { return "segredo-de-" + id; }
// A whole header line with its CRLF, ready to splice into a raw request. Passing an empty string
// to Send in its place leaves the header out altogether.
std::string AuthOf(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }
const std::string kOperator = AuthOf(kToken);
// The last entry is 128 characters long, the greatest length ValidID accepts. The tests pair it
// with a 129-character one that is refused.
const std::vector<std::string> kInstallations = {"inst-1", "a-inst", "b-inst", std::string(128, 'a')};
// Polls `cond` until it holds or a deadline long enough for a slow, loaded
// machine passes; the passing case does not wait for it.
template <class Cond>
bool Eventually(Cond cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  // The deadline runs on the steady clock, so a change of the machine's time neither shortens nor
  // stretches it.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

std::map<std::string, std::string> InstallationTokens() {
  std::map<std::string, std::string> out;
  for (const auto& id : kInstallations) out[id] = TokenOf(id);
  return out;
}

// Owns one fresh directory for as long as the object lives. Whatever a test leaves in it goes with
// it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so it needs this writable string. The finished name
    // is read back from the same buffer.
    std::string tmpl = (fs::temp_directory_path() / "corvanel-receiver-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // With an error_code a failed removal is reported there and ignored, where the other overload
    // would throw out of a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads a file byte for byte. One that cannot be opened gives an empty string, so a comparison
// with expected content fails instead of throwing.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Sha256Hex(std::string_view data) { return codec::Sha256Hex(data); }

// Only the nine permission bits are returned. A path that stat refuses gives -1, which equals no
// mode, so a missing file fails the comparison too.
int Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// One request on its own connection, with inst-1's token unless `auth` says otherwise.
Response Send(const std::string& addr, const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& content_type = "application/json",
              const std::string& auth = AuthOf(TokenOf("inst-1"))) {
  RawClient c(addr);
  // Content-Length counts the bytes of the body, not its characters, and is sent even when it is
  // 0. The body is whatever the caller passes, so a test can send a malformed form with a correct
  // length.
  c.Send(method + " " + path + " HTTP/1.1\r\nHost: test\r\n" + auth + "Content-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  return c.Read();
}

// Both arguments are pasted in unescaped. `extra` must therefore start with a comma, as in
// `,"pad":"x"`, and an odd identifier reaches the receiver exactly as written. The sending time
// carries a -03:00 offset and half a second, so the log test can tell whether they survive.
std::string HeartbeatJSON(const std::string& id, const std::string& extra = "") {
  return R"({"installation_id":")" + id + R"(","establishment":"Bar do Zé","version":"0.11.10","uptime_s":5,)" +
         R"("open_calls":1,"db_bytes":4096,"last_backup_at":null,"errors_5xx_1h":0,)" +
         R"("sent_at":"2026-10-30T00:00:07.5-03:00","heartbeat_interval_s":60)" + extra + "}";
}

// The defaults form an upload the receiver accepts, so a test names only the field it wants to
// differ. The default content is 18 bytes, the number the answers report.
struct Upload {
  std::string id = "inst-1";
  std::string name = "corvanel-backup-20261030-030000.zip";
  std::string content = "conteudo do backup";
  std::optional<std::string> sha;  // the content's digest when unset
  std::string created_at = "2026-10-30T03:00:07Z";
  bool with_file = true;
};

// The boundary must not occur in any field or file content, or the form would be split there.
const std::string kBoundary = "limite-de-teste-123";
const std::string kMultipart = "multipart/form-data; boundary=" + kBoundary;

// Writes installation_id before the file because the receiver refuses a form in the other order.
// The file comes last, as the largest part.
std::string UploadBody(const Upload& u) {
  auto field = [](const std::string& name, const std::string& value) {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  // An unset `sha` becomes the real digest of the content. A test that sets it sends that text
  // instead, right or wrong.
  std::string b = field("installation_id", u.id) + field("sha256", u.sha.value_or(Sha256Hex(u.content))) +
                  field("created_at", u.created_at);
  // Without the file the form is still closed properly below, so what the receiver refuses is the
  // absent part and not broken framing.
  if (u.with_file) {
    b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + u.name +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + u.content + "\r\n";
  }
  return b + "--" + kBoundary + "--\r\n";
}

// A receiver on a loopback port over a fresh storage folder, with a clock
// the test moves.
class ReceiverTest : public ::testing::Test {
 protected:
  // Small, so that a test can send a file of exactly the limit, and one of a byte more, in one
  // short request.
  static constexpr std::int64_t kMaxBytes = 1000;

  void SetUp() override { Start(); }

  // Builds the service and its server anew over the same storage folder, so files on disk survive
  // as they would a restart. The server goes first because its handler holds a plain pointer to
  // the service.
  void Start(std::int64_t keep = 2) {
    server_.reset();
    service_.reset();
    // The constructor checks the settings and sweeps leftover files before the server exists, so
    // no request can run during the sweep.
    service_ = std::make_unique<Service>(Options(keep));
    server_ = std::make_unique<httpd::Server>(service_->Handler(), ServerOptions(Options(keep)));
    // Port 0 lets the system choose a free port. Listen returns the address actually taken, which
    // the requests then use.
    addr_ = server_->Listen("127.0.0.1:0");
  }

  // The storage folder is only named here and not created, which lets the tests see when a request
  // creates it.
  Settings Options(std::int64_t keep) {
    Settings s;
    s.dir = storage_;
    s.token = kToken;
    s.installations = InstallationTokens();
    s.max_bytes = kMaxBytes;
    s.keep = keep;
    // Reads the test's clock anew at each call, so Advance takes effect on a running service. The
    // lambda holds the fixture's pointer, so the fixture must outlive the service.
    s.now = [this] { return system_clock::time_point(system_clock::duration(now_.load())); };
    // Leftover ages are compared with modification times stamped by the system, so this must be
    // the real clock. The test's own clock stands at a chosen date and would give meaningless
    // ages.
    s.files = env::SystemNow;
    return s;
  }

  void SetNow(system_clock::time_point t) { now_ = t.time_since_epoch().count(); }
  // now_ counts ticks of system_clock, hence the conversion. Where a tick is a nanosecond, 1 ms
  // adds 1,000,000.
  void Advance(std::chrono::milliseconds d) { now_ += std::chrono::duration_cast<system_clock::duration>(d).count(); }

  Response Post(const std::string& path, const std::string& body, const std::string& type = "application/json") {
    return Send(addr_, "POST", path, body, type);
  }
  // An upload with its installation's token (inst-1's for an unknown id).
  Response PostUpload(const Upload& u) {
    // An identifier such as "../x" has no token of its own. Sending inst-1's gets the request past
    // authentication, so the answer comes from the checks on the form (400) and not from the token
    // check (401).
    const bool known = std::find(kInstallations.begin(), kInstallations.end(), u.id) != kInstallations.end();
    return Send(addr_, "POST", "/backup", UploadBody(u), kMultipart, AuthOf(TokenOf(known ? u.id : "inst-1")));
  }
  Response StatusAs(const std::string& auth = kOperator) { return Send(addr_, "GET", "/status", "", "", auth); }

  // Names are sorted because directory order is unspecified. A folder that does not exist yields
  // an empty list, the same as an empty one, and dot files such as ".upload-…" are included.
  std::vector<std::string> Files(const std::string& rel) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(storage_ + "/" + rel, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order, so the folder is removed last, after the server and
  // the service that write in it are gone.
  TempDir tmp_;
  // A path below the temporary directory that does not exist yet, so its presence shows that a
  // request got as far as the storage.
  std::string storage_ = tmp_ / "receiver";
  // Starts at 2026-10-30T03:00:07Z. It is atomic because the service reads it while handling
  // requests and the test changes it from its own thread.
  std::atomic<system_clock::rep> now_{
      (system_clock::time_point() + std::chrono::seconds(1'793'329'207)).time_since_epoch().count()};
  // Must stay declared before server_. The server is then destroyed first and cannot call into a
  // dead service.
  std::unique_ptr<Service> service_;
  std::unique_ptr<httpd::Server> server_;
  std::string addr_;
};

// The wrong-token cases include a path that does not exist and still expect 401. Only a caller
// with a valid token learns that a path is unknown.
TEST_F(ReceiverTest, TokenIsCheckedOnEveryPathBeforeRouting) {
  struct Case {
    std::string method, path, auth;
    int status;
    std::string body;
  };
  const std::string right = AuthOf(TokenOf("inst-1"));
  // Near misses as well as plain errors: one character too many, the first one missing, nothing
  // after the scheme, no scheme, another scheme, and the scheme in lower case, which Authenticate
  // compares exactly.
  const std::vector<Case> refused = {
      {"GET", "/nada", "", 401, "não autorizado\n"},
      {"GET", "/status", "", 401, "não autorizado\n"},
      {"POST", "/heartbeat", AuthOf("outro-segredo-qualquer"), 401, "não autorizado\n"},
      {"GET", "/nada", AuthOf("x"), 401, "não autorizado\n"},
      {"GET", "/status", AuthOf(kToken + "x"), 401, "não autorizado\n"},
      {"GET", "/status", AuthOf(TokenOf("inst-1").substr(1)), 401, "não autorizado\n"},
      {"GET", "/status", "Authorization: Bearer \r\n", 401, "não autorizado\n"},
      {"GET", "/status", "Authorization: " + kToken + "\r\n", 401, "não autorizado\n"},
      {"GET", "/status", "Authorization: Basic " + kToken + "\r\n", 401, "não autorizado\n"},
      {"GET", "/status", "Authorization: bearer " + kToken + "\r\n", 401, "não autorizado\n"},
      {"GET", "/status", "Authorization: bearer x\r\n", 401, "não autorizado\n"},
      // The operator's token only reads.
      {"POST", "/heartbeat", kOperator, 401, "não autorizado\n"},
      {"POST", "/backup", kOperator, 401, "não autorizado\n"},
  };
  // A known path with the wrong method, or with a trailing slash, counts as unknown. The
  // operator's POST /status gets 404 and not 401 because ServeHTTP turns that token away only from
  // /heartbeat and /backup.
  const std::vector<Case> unrouted = {
      {"GET", "/nada", right, 404, "404 page not found\n"},
      {"GET", "/heartbeat", right, 404, "404 page not found\n"},
      {"POST", "/status", kOperator, 404, "404 page not found\n"},
      {"GET", "/status/", right, 404, "404 page not found\n"},
  };
  auto check = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      // A POST carries a heartbeat that would be accepted with the right token, so the body cannot
      // be the reason for a refusal at /heartbeat.
      Response r =
          Send(addr_, c.method, c.path, c.method == "POST" ? HeartbeatJSON("inst-1") : "", "application/json", c.auth);
      EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.auth;
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
      EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
    }
  };
  check(refused);
  EXPECT_FALSE(fs::exists(storage_));  // a refused request never reaches the storage
  // Must follow the check above. Even a 404 passes through Serialised, which creates the storage
  // folder before it looks at the path.
  check(unrouted);
}

// A token acts only for its own installation: another's identifier in the
// body is refused before anything is written, and an installation's status
// shows its own record only.
TEST_F(ReceiverTest, InstallationTokensActOnlyForTheirInstallation) {
  ::testing::internal::CaptureStderr();
  // The token is valid and so is the heartbeat. Only the mismatch between the token's installation
  // and the identifier in the body can lead to the 401.
  Response hb =
      Send(addr_, "POST", "/heartbeat", HeartbeatJSON("b-inst"), "application/json", AuthOf(TokenOf("a-inst")));
  Response up = Send(addr_, "POST", "/backup", UploadBody({.id = "b-inst"}), kMultipart, AuthOf(TokenOf("a-inst")));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(hb.status, 401);
  EXPECT_EQ(hb.body, "não autorizado\n");
  EXPECT_EQ(up.status, 401);
  EXPECT_EQ(up.body, "não autorizado\n");
  // The storage folder itself exists by now, made by Serialised. The records' folder does not, as
  // the refusal comes before any record is loaded or saved.
  EXPECT_FALSE(fs::exists(storage_ + "/installations"));
  EXPECT_EQ(Files("backups/b-inst"), std::vector<std::string>{});
  // The log line names both the token's installation and the one it claimed. The search for
  // "segredo" covers all the tokens of the fixture, since each contains that word.
  EXPECT_NE(log.find("a-inst"), std::string::npos) << log;
  EXPECT_NE(log.find("b-inst"), std::string::npos) << log;
  EXPECT_EQ(log.find("segredo"), std::string::npos) << log;

  ASSERT_EQ(
      Send(addr_, "POST", "/heartbeat", HeartbeatJSON("a-inst"), "application/json", AuthOf(TokenOf("a-inst"))).status,
      200);
  // An upload alone is enough to create a record, so b-inst appears in the operator's list without
  // having sent a heartbeat.
  ASSERT_EQ(PostUpload({.id = "b-inst"}).status, 200);
  const Response own = StatusAs(AuthOf(TokenOf("a-inst")));
  EXPECT_EQ(own.status, 200);
  EXPECT_NE(own.body.find(R"("installation_id":"a-inst")"), std::string::npos) << own.body;
  EXPECT_EQ(own.body.find("b-inst"), std::string::npos) << own.body;
  const Response all = StatusAs();
  EXPECT_NE(all.body.find(R"("installation_id":"a-inst")"), std::string::npos) << all.body;
  EXPECT_NE(all.body.find(R"("installation_id":"b-inst")"), std::string::npos) << all.body;
  // inst-1 has a valid token but no record yet. It gets an empty list and learns nothing of the
  // two records that exist.
  EXPECT_EQ(StatusAs(AuthOf(TokenOf("inst-1"))).body, "[]\n");
}

// Covers the separate reasons for a 400. An invalid identifier is found before it is compared with
// the token's installation, so "a/b" gives 400 and not 401.
TEST_F(ReceiverTest, RefusesHeartbeatsThatCannotBeRecorded) {
  // The bad identifiers stop at ValidID and the absent sent_at at the zero-time check. The padded
  // body passes the 65536-byte limit while being read, which this route answers with 400 like an
  // unreadable one. The rest fail to decode.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dot-dot id", HeartbeatJSON("..")},
      {"129-character id", HeartbeatJSON(std::string(129, 'a'))},
      {"slash in id", HeartbeatJSON("a/b")},
      {"empty id", HeartbeatJSON("")},
      {"no sent_at", R"({"installation_id":"inst-1","heartbeat_interval_s":60})"},
      {"70000 bytes", HeartbeatJSON("inst-1", R"(,"pad":")" + std::string(70000, 'x') + "\"")},
      {"not an object", "[1,2]"},
      {"not JSON", "heartbeat"},
      {"wrong type", R"({"installation_id":7,"sent_at":"2026-10-30T03:00:07Z"})"},
  };
  for (const auto& [what, body] : cases) {
    Response r = Post("/heartbeat", body);
    EXPECT_EQ(r.status, 400) << what;
    EXPECT_EQ(r.body, "heartbeat inválido\n") << what;
  }
  EXPECT_FALSE(fs::exists(storage_ + "/installations"));
  EXPECT_FALSE(fs::exists(storage_ + "/heartbeats.jsonl"));
  // An id of 128 characters is fine.
  EXPECT_EQ(Send(addr_, "POST", "/heartbeat", HeartbeatJSON(std::string(128, 'a')), "application/json",
                 AuthOf(TokenOf(std::string(128, 'a'))))
                .status,
            200);
}

// Follows two heartbeats through the three places they show: the answer, the record that each one
// overwrites and the log that keeps both.
TEST_F(ReceiverTest, HeartbeatUpdatesTheRecordAndAppendsToTheLog) {
  SetNow(system_clock::time_point() + std::chrono::milliseconds(1'793'329'207'250));  // 2026-10-30T03:00:07.25Z
  Response r = Post("/heartbeat", HeartbeatJSON("inst-1"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"ok\":true,\"server_time\":\"2026-10-30T03:00:07.25Z\"}\n");
  // The stored status is empty because it depends on the time of asking, and Status works it out
  // per request. The backup fields hold their starting values, as no upload has come.
  EXPECT_EQ(Slurp(storage_ + "/installations/inst-1.json"),
            R"({"installation_id":"inst-1","establishment":"Bar do Zé","version":"0.11.10",)"
            R"("last_heartbeat_at":"2026-10-30T03:00:07.25Z","last_backup_at":null,"last_backup_name":"",)"
            R"("status":"","heartbeat_interval_s":60})");

  // An interval of 0 stores 300; an empty establishment empties the stored
  // name; keys the record lacks are ignored; <, > and & are escaped.
  Advance(std::chrono::seconds(1));
  // The raw string is joined from two pieces and has no last newline. It lacks most of the usual
  // keys, so it also shows that a heartbeat needs little more than an identifier and sent_at.
  std::string second = R"({"installation_id":"inst-1","establishment":"","version":"<b>&","extra":[1],)"
                       R"("sent_at":"2026-10-30T03:00:08Z","heartbeat_interval_s":0})";
  ASSERT_EQ(Post("/heartbeat", second).status, 200);
  Installation rec = LoadInstallation(storage_, "inst-1");
  EXPECT_EQ(rec.Establishment, "");
  EXPECT_EQ(rec.Version, "<b>&");
  EXPECT_EQ(rec.HeartbeatIntervalS, 300);
  // The time is the receiver's clock, 07.25 plus the one second advanced, and not the sent_at of
  // 03:00:08.
  EXPECT_EQ(remote::FormatInstant(*rec.LastHeartbeatAt), "2026-10-30T03:00:08.25Z");
  EXPECT_NE(Slurp(storage_ + "/installations/inst-1.json").find(R"("\u003cb\u003e\u0026")"), std::string::npos);

  // The log holds each heartbeat re-encoded with its ten keys, one a line.
  const std::string log = Slurp(storage_ + "/heartbeats.jsonl");
  // The expected lines are made by decoding and encoding the same input, so the unknown key
  // "extra" must be absent from the log.
  EXPECT_EQ(log, remote::EncodeHeartbeat(remote::DecodeHeartbeat(HeartbeatJSON("inst-1"))) + "\n" +
                     remote::EncodeHeartbeat(remote::DecodeHeartbeat(second)) + "\n");
  // The log keeps the sender's own time with its offset and fraction, while the record above holds
  // the receiver's time in UTC.
  EXPECT_NE(log.find(R"("sent_at":"2026-10-30T00:00:07.5-03:00")"), std::string::npos) << log;

  EXPECT_EQ(Mode(storage_), 0700);
  EXPECT_EQ(Mode(storage_ + "/installations"), 0700);
  EXPECT_EQ(Mode(storage_ + "/installations/inst-1.json"), 0600);
  EXPECT_EQ(Mode(storage_ + "/heartbeats.jsonl"), 0600);
  EXPECT_EQ(Files("installations"), std::vector<std::string>{"inst-1.json"});  // no temporary file left
}

// One installation cannot fill the receiver with heartbeats: the name and
// version are cut to 200 characters (at a character's edge), and the log
// turns over into heartbeats.jsonl.1 before it passes its size, one whole
// line at a time, so both files together hold the newest heartbeats.
TEST_F(ReceiverTest, HeartbeatTextsAndTheLogAreBounded) {
  // Rebuilt by hand because Start has no way to set the log size. The server is dropped before the
  // service for the same reason as there.
  server_.reset();
  service_.reset();
  Settings s = Options(2);
  s.heartbeat_log_max = 4000;
  service_ = std::make_unique<Service>(s);
  server_ = std::make_unique<httpd::Server>(service_->Handler(), ServerOptions(s));
  addr_ = server_->Listen("127.0.0.1:0");

  std::string huge;
  for (int i = 0; i < 30000; ++i) huge += "é";  // 60 KB, under the body limit
  // The uptime numbers the heartbeats, so the log check below can tell which ones are left and in
  // what order.
  const auto beat = [&](int n) {
    return R"({"installation_id":"inst-1","establishment":")" + huge + R"(","version":")" + std::string(1000, 'v') +
           R"(","uptime_s":)" + std::to_string(n) + R"(,"sent_at":"2026-10-30T03:00:07Z","heartbeat_interval_s":60})";
  };
  // 200 characters but 400 bytes. A cut that counted bytes would keep only 100 of them and fail
  // here.
  std::string name200;
  for (int i = 0; i < 200; ++i) name200 += "é";
  // Each logged line holds at least 600 bytes of name and version, so a 4000-byte file takes six
  // at most. Twenty lines therefore turn the log over three times or more, and the replacement of
  // an existing heartbeats.jsonl.1 is exercised too.
  for (int n = 1; n <= 20; ++n) {
    Response r = Post("/heartbeat", beat(n));
    ASSERT_EQ(r.status, 200) << n << ": " << r.body;
  }
  const Installation rec = LoadInstallation(storage_, "inst-1");
  EXPECT_EQ(rec.Establishment, name200);
  EXPECT_EQ(rec.Version, std::string(200, 'v'));

  const std::string log = storage_ + "/heartbeats.jsonl";
  std::vector<std::int64_t> uptimes;  // oldest first, over both files
  // The older file is read first so that the collected numbers rise across both.
  for (const std::string& path : {log + ".1", log}) {
    SCOPED_TRACE(path);
    EXPECT_LE(fs::file_size(path), 4000u);
    EXPECT_EQ(Mode(path), 0600);
    std::istringstream lines(Slurp(path));
    for (std::string line; std::getline(lines, line);) {
      const remote::Heartbeat hb = remote::DecodeHeartbeat(line);  // whole lines only
      EXPECT_EQ(hb.Establishment, name200);
      EXPECT_EQ(hb.Version, std::string(200, 'v'));
      uptimes.push_back(hb.UptimeS);
    }
  }
  ASSERT_FALSE(uptimes.empty());
  EXPECT_EQ(uptimes.back(), 20);
  // Each number follows the one before by exactly 1, also across the join of the two files. A
  // heartbeat lost or written twice at a turnover would break the row.
  for (std::size_t i = 1; i < uptimes.size(); ++i) EXPECT_EQ(uptimes[i], uptimes[i - 1] + 1);
  EXPECT_FALSE(fs::exists(log + ".2"));
}

// The limit is three times the interval the installation reported. For 60 seconds that is 180
// seconds, still online at exactly that age.
TEST_F(ReceiverTest, StatusIsOnlineUpToThreeIntervalsAfterTheLastHeartbeat) {
  // Nothing has been recorded, so the records' folder is missing. Status treats that as an empty
  // list and not as a failure.
  Response empty = StatusAs();
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");

  ASSERT_EQ(
      Send(addr_, "POST", "/heartbeat", HeartbeatJSON("b-inst"), "application/json", AuthOf(TokenOf("b-inst"))).status,
      200);                                                             // interval 60
  ASSERT_EQ(PostUpload({.id = "a-inst"}).status, 200);                  // backups only
  // Finds the record by its identifier and takes the first status after it. The 10 is the length
  // of the text `"status":"`, so the result starts at the value and ends before its closing quote.
  auto status_of = [&](const std::string& id) {
    Response r = StatusAs();
    EXPECT_EQ(r.status, 200);
    auto at = r.body.find(R"("installation_id":")" + id + "\"");
    // Returning the whole body as text makes the failed comparison print what the receiver really
    // sent.
    if (at == std::string::npos) return std::string("missing: ") + r.body;
    auto s = r.body.find(R"("status":")", at);
    return r.body.substr(s + 10, r.body.find('"', s + 10) - s - 10);
  };
  EXPECT_EQ(status_of("b-inst"), "online");
  // The upload created the record without a last heartbeat, and Online answers false for that
  // whatever the clock says.
  EXPECT_EQ(status_of("a-inst"), "offline");
  Advance(std::chrono::seconds(180));
  EXPECT_EQ(status_of("b-inst"), "online");
  // 180.001 seconds is past the limit. The comparison is made in nanoseconds, so even one
  // millisecond counts.
  Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(status_of("b-inst"), "offline");

  // Records come in name order, and the stored files keep an empty status.
  Response r = StatusAs();
  EXPECT_EQ(r.body.front(), '[');
  EXPECT_LT(r.body.find("a-inst"), r.body.find("b-inst"));
  EXPECT_NE(r.body.find(R"("last_backup_name":"corvanel-backup-20261030-030000.zip")"), std::string::npos);
  // Asking for the status does not write it back. The word "online" exists only in the answer.
  EXPECT_NE(Slurp(storage_ + "/installations/b-inst.json").find(R"("status":"")"), std::string::npos);
}

// The same name can come back in two ways: with the same content the answer is 409, with another
// it is 422. Neither changes the stored file or the record.
TEST_F(ReceiverTest, StoresAnUploadOnceAndNeverOverwritesIt) {
  // The time is given with an offset so that the check on LastBackupAt can show it is stored as
  // sent, without conversion to UTC.
  Upload u{.created_at = "2026-10-30T00:00:07-03:00"};
  Response first = PostUpload(u);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(first.body, "{\"bytes\":18,\"stored\":true}\n");
  const std::string stored = storage_ + "/backups/inst-1/" + u.name;
  EXPECT_EQ(Slurp(stored), u.content);
  EXPECT_EQ(Mode(stored), 0600);
  EXPECT_EQ(Mode(storage_ + "/backups/inst-1"), 0700);
  Installation rec = LoadInstallation(storage_, "inst-1");
  EXPECT_EQ(remote::FormatInstant(*rec.LastBackupAt), "2026-10-30T00:00:07-03:00");  // as sent, not the clock
  EXPECT_EQ(rec.LastBackupName, u.name);
  EXPECT_FALSE(rec.LastHeartbeatAt.has_value());

  // Only created_at differs from the first upload. Had the receiver updated the record on a
  // repeat, the later check of LastBackupAt would find 31 October.
  Response again = PostUpload({.created_at = "2026-10-31T00:00:07Z"});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "já armazenado\n");
  Response other = PostUpload({.content = "outro conteudo", .created_at = "2026-10-31T00:00:07Z"});
  EXPECT_EQ(other.status, 422);
  EXPECT_EQ(other.body, "nome já utilizado com outro conteúdo\n");
  EXPECT_EQ(Slurp(stored), u.content);
  // Neither answer touches the record.
  EXPECT_EQ(remote::FormatInstant(*LoadInstallation(storage_, "inst-1").LastBackupAt), "2026-10-30T00:00:07-03:00");
  EXPECT_EQ(Files("backups/inst-1"), std::vector<std::string>{u.name});
}

// Each case changes one field of an acceptable upload, so the answer can be put down to that field
// alone.
TEST_F(ReceiverTest, RefusesBadUploadsWithoutLeavingATrace) {
  const std::string digest = Sha256Hex("conteudo do backup");
  // The same digest in capital letters. It is refused as a mismatch, so senders must use
  // lower-case hexadecimal.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string what;
    Upload upload;
    int status;
    std::string text;
  };
  // The overlong name comes to 206 bytes: 32 before the ones, 170 of them and 4 for ".zip". The
  // last two cases, 1001 and 1,049,576 bytes of content, expect the same 413, since the sender
  // should not have to tell the two limits apart.
  const std::vector<Case> cases = {
      {"wrong digest", {.sha = std::string(64, '0')}, 422, "sha256 divergente\n"},
      {"upper-case digest", {.sha = upper}, 422, "sha256 divergente\n"},
      {"plain name", {.name = "backup.zip"}, 400, "nome inválido\n"},
      {"name under a folder", {.name = "x/corvanel-backup-20261030-030000.zip"}, 400, "nome inválido\n"},
      {"name over 200 bytes", {.name = "corvanel-backup-20261030-030000-" + std::string(170, '1') + ".zip"}, 400,
       "nome inválido\n"},
      {"129-character id", {.id = std::string(129, 'a')}, 400, "campos inválidos\n"},
      {"id with a slash", {.id = "../x"}, 400, "campos inválidos\n"},
      {"created_at without a zone", {.created_at = "2026-10-30T03:00:07"}, 400, "campos inválidos\n"},
      {"no file part", {.with_file = false}, 400, "arquivo obrigatório\n"},
      {"one byte over max_bytes", {.content = std::string(kMaxBytes + 1, 'x')}, 413, "limite excedido\n"},
      {"body over the limit", {.content = std::string(kMaxBytes + (1 << 20), 'x')}, 413, "limite excedido\n"},
  };
  for (const auto& c : cases) {
    Response r = PostUpload(c.upload);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.text) << c.what;
  }
  Response not_multipart = Post("/backup", "installation_id=x", "application/x-www-form-urlencoded");
  EXPECT_EQ(not_multipart.status, 400);
  EXPECT_EQ(not_multipart.body, "multipart inválido\n");
  // Content-Length matches the shortened body, so the request itself is complete and only the form
  // inside it ends too early.
  Response cut = Post("/backup", UploadBody({}).substr(0, 200), kMultipart);
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(cut.body, "multipart inválido\n");

  EXPECT_EQ(Files("backups/inst-1"), std::vector<std::string>{});  // no temporary file left behind
  // No record was made either, so a refused upload cannot bring an installation into the status
  // list.
  EXPECT_FALSE(fs::exists(storage_ + "/installations"));

  // The largest file and the other accepted name forms go through.
  for (std::string name : {"corvanel-backup-20261030-030000.zip.enc", "zev-backup-20261030-030000-2.zip",
                                  "corvanel-backup-20261030-030000.5.zip"}) {
    // The content is exactly kMaxBytes, which shows the limit is inclusive. Three different names
    // keep the uploads from being taken for repeats.
    Response r = PostUpload({.name = name, .content = std::string(kMaxBytes, 'y')});
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
  }
}

// The fields must come before the file, whose bytes go to disk as they
// arrive; a broken form never leaves its temporary file.
TEST_F(ReceiverTest, StreamedFormRefusals) {
  const std::string digest = Sha256Hex("conteudo do backup");
  // This file part has no Content-Type, and the last case shows the receiver accepts it that way.
  const std::string filePart = "--" + kBoundary +
                               "\r\nContent-Disposition: form-data; name=\"file\"; "
                               "filename=\"corvanel-backup-20261030-030000.zip\"\r\n\r\nconteudo do backup\r\n";
  const auto field = [](const std::string& name, const std::string& value) {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  const std::string fields =
      field("installation_id", "inst-1") + field("sha256", digest) + field("created_at", "2026-10-30T03:00:07Z");
  const std::string end = "--" + kBoundary + "--\r\n";
  // Order matters: the accepted case must stay last, because the refused ones check that the
  // folder is empty. It also shows that only installation_id has to precede the file. The
  // truncated case drops the last 8 bytes, "backup" and its CRLF.
  const struct {
    std::string what, body;
    int status;
    std::string text;
  } cases[] = {
      {"file before installation_id", field("sha256", digest) + filePart + field("installation_id", "inst-1") + end,
       400, "multipart inválido\n"},
      {"part header over 8 KiB",
       fields + "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"x\"\r\nX-Pad: " +
           std::string(9000, 'p') + "\r\n\r\nv\r\n" + filePart + end,
       400, "multipart inválido\n"},
      {"truncated inside the file", fields + filePart.substr(0, filePart.size() - 8), 400, "multipart inválido\n"},
      {"no closing boundary", fields + filePart, 400, "multipart inválido\n"},
      {"fields after the file still count",
       field("installation_id", "inst-1") + filePart + field("sha256", digest) +
           field("created_at", "2026-10-30T03:00:07Z") + end,
       200, "{\"bytes\":18,\"stored\":true}\n"},
  };
  for (const auto& c : cases) {
    Response r = Send(addr_, "POST", "/backup", c.body, kMultipart);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.text) << c.what;
    // A refused form must leave neither a stored backup nor a temporary file. Files lists dot
    // files, so a leftover would show.
    if (c.status != 200) {
      EXPECT_EQ(Files("backups/inst-1"), std::vector<std::string>{}) << c.what;
    }
  }
  EXPECT_EQ(Files("backups/inst-1"), std::vector<std::string>{"corvanel-backup-20261030-030000.zip"});
}

// A slow upload holds no one else up: while four uploads wait half sent,
// a heartbeat of another installation is answered and a fifth body is
// refused as busy, and the four can still finish after that (had the
// heartbeat waited for them, they would have been cut as idle by then).
TEST_F(ReceiverTest, UploadsStreamBesideOtherRequests) {
  server_.reset();
  service_.reset();
  Settings s = Options(2);
  // Raised from the fixture's 1000 bytes so that the 600,000-byte file is within the limit.
  s.max_bytes = 1 << 20;
  // Longer than the 60 seconds Eventually may take, so the half-sent uploads are not cut while the
  // test waits for them.
  s.upload_idle = std::chrono::seconds(90);
  service_ = std::make_unique<Service>(s);
  server_ = std::make_unique<httpd::Server>(service_->Handler(), ServerOptions(s));
  addr_ = server_->Listen("127.0.0.1:0");

  const std::string content(600000, 'z');
  const std::string body = UploadBody({.content = content});
  // Announces the length of the whole body although only half follows at first. The receiver
  // therefore keeps waiting for the rest.
  const auto head = [&](const std::string& id) {
    return "POST /backup HTTP/1.1\r\nHost: t\r\n" + AuthOf(TokenOf(id)) + "Content-Type: " + kMultipart +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  };
  // Four uploads half sent, each with its file begun on disk.
  std::vector<std::unique_ptr<RawClient>> slow;
  // Four is kMaxUploads, so these take up all the slots.
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<RawClient>(addr_));
    slow.back()->Send(head("inst-1") + body.substr(0, body.size() / 2));
  }
  // Waits until all four have a file on disk, which shows that each has its slot. Sent earlier,
  // the fifth upload might find one free. The rest means nothing without this, hence the ASSERT.
  ASSERT_TRUE(Eventually([&] { return Files("backups/inst-1").size() == 4; })) << "four .upload- files";

  Response hb =
      Send(addr_, "POST", "/heartbeat", HeartbeatJSON("b-inst"), "application/json", AuthOf(TokenOf("b-inst")));
  EXPECT_EQ(hb.status, 200);
  // Another installation gets the 503, which shows the limit is shared by the whole service and
  // not counted per installation.
  Response fifth = PostUpload({.id = "a-inst"});
  EXPECT_EQ(fifth.status, 503);
  EXPECT_EQ(fifth.body, "armazenamento ocupado\n");

  // Three finish; the fourth sender hangs up, and its handler lets go of the file.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("upload " + std::to_string(i));
    slow[i]->Send(body.substr(body.size() / 2));
    Response r = slow[i]->Read();
    // All three carry the same name and content. The first to be stored gets 200 and the later
    // ones 409, so either is a proper end.
    EXPECT_TRUE(r.status == 200 || r.status == 409) << r.status << " " << r.body;
  }
  slow[3].reset();
  // The receiver notices the closed connection in its own time, so the test polls until only the
  // one stored backup is left.
  EXPECT_TRUE(Eventually([&] { return Files("backups/inst-1").size() == 1; }));
  EXPECT_EQ(Files("backups/inst-1"), std::vector<std::string>{"corvanel-backup-20261030-030000.zip"});
  EXPECT_EQ(Slurp(storage_ + "/backups/inst-1/corvanel-backup-20261030-030000.zip"), content);
  EXPECT_EQ(PostUpload({.id = "a-inst"}).status, 200) << "slots are given back";
}

// A sender that goes silent mid-file is cut once the idle time passes, and
// its temporary file goes with it.
TEST_F(ReceiverTest, ASilentUploadIsCut) {
  server_.reset();
  service_.reset();
  Settings s = Options(2);
  s.max_bytes = 1 << 20;
  // Short enough to let the silence run out within the test. It is the time without any bytes that
  // counts, not the length of the whole upload.
  s.upload_idle = std::chrono::seconds(1);
  service_ = std::make_unique<Service>(s);
  server_ = std::make_unique<httpd::Server>(service_->Handler(), ServerOptions(s));
  addr_ = server_->Listen("127.0.0.1:0");

  const std::string body = UploadBody({.content = std::string(600000, 'z')});
  RawClient silent(addr_);
  // Sends half the body and then nothing, while keeping the connection open. The receiver sees
  // silence here and not a sender that hung up.
  silent.Send("POST /backup HTTP/1.1\r\nHost: t\r\n" + AuthOf(TokenOf("inst-1")) + "Content-Type: " + kMultipart +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
              body.substr(0, body.size() / 2));
  EXPECT_ANY_THROW(silent.Read());  // the transport closes the connection
  // Polled because the temporary file may go a moment after the connection closes.
  EXPECT_TRUE(Eventually([&] { return Files("backups/inst-1").empty(); }));
  EXPECT_EQ(PostUpload({}).status, 200) << "the slot is given back";
}

// Temporary files a stopped process left are removed at start once they are
// over 10 minutes old; newer ones may belong to a request still running.
TEST_F(ReceiverTest, StartRemovesOldLeftovers) {
  // Creates a file under the storage folder, with its parents, and sets its modification time back
  // by `age`.
  const auto make = [&](const std::string& rel, std::chrono::minutes age) {
    fs::create_directories(fs::path(storage_ + "/" + rel).parent_path());
    std::ofstream(storage_ + "/" + rel) << "x";
    // The machine's clock, the same one the service measures leftovers on through Settings::files.
    // The fixture's clock would not match it.
    const auto at = std::chrono::system_clock::now() - age;
    const auto sec = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    struct timespec times[2] = {{sec, 0}, {sec, 0}};
    // The times set are those of last access and last change, in whole seconds. A failed ASSERT
    // leaves only this lambda, and the test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, (storage_ + "/" + rel).c_str(), times, 0), 0);
  };
  // Ages of 11 minutes and 1 minute lie on either side of the ten-minute limit. The backup is the
  // oldest of all, yet stays because its name lacks the prefix.
  make("backups/inst-1/.upload-old", std::chrono::minutes(11));
  make("backups/inst-1/.upload-new", std::chrono::minutes(1));
  make("backups/inst-1/corvanel-backup-20261030-030000.zip", std::chrono::minutes(60));
  make("installations/.installation-old", std::chrono::minutes(11));
  make("installations/.installation-new", std::chrono::minutes(1));
  // Builds a second service over the same folder, whose constructor does the sweep under test.
  Start();
  EXPECT_EQ(Files("backups/inst-1"), (std::vector<std::string>{".upload-new", "corvanel-backup-20261030-030000.zip"}));
  EXPECT_EQ(Files("installations"), std::vector<std::string>{".installation-new"});

  // Each upload sweeps its own folder too.
  make("backups/inst-1/.upload-later", std::chrono::minutes(11));
  // Old leftovers go during this request without a restart. The two backups are within the keep of
  // 2, so retention removes nothing here.
  ASSERT_EQ(PostUpload({.name = "corvanel-backup-20261031-030000.zip"}).status, 200);
  EXPECT_EQ(Files("backups/inst-1"), (std::vector<std::string>{".upload-new", "corvanel-backup-20261030-030000.zip",
                                                               "corvanel-backup-20261031-030000.zip"}));
}

TEST_F(ReceiverTest, AnUploadWhoseRecordCannotBeSavedIsNotKept) {
  fs::create_directories(storage_);
  // A plain file stands where the records' folder belongs, so saving the record fails whatever
  // rights the test runs with. Removing permissions would not stop root.
  std::ofstream(storage_ + "/installations") << "not a folder";
  Response r = PostUpload({});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "erro de armazenamento\n");
  // Neither the backup nor its temporary file may remain. A backup left behind would turn the
  // sender's next attempt into a 409 although no record mentions it.
  EXPECT_EQ(Files("backups/inst-1"), std::vector<std::string>{});

  // Once the records can be written again, the retried upload is stored.
  fs::remove(storage_ + "/installations");
  // The same name and content as before. The 200 confirms that the failed attempt left no trace
  // that could count as a repeat.
  EXPECT_EQ(PostUpload({}).status, 200);
}

TEST_F(ReceiverTest, RetentionKeepsTheNewestUploads) {
  for (std::string stamp : {"20261028-030000", "20261029-030000", "20261030-030000"}) {
    // The stamp doubles as the content, which gives each backup its own digest.
    Upload u{.name = "corvanel-backup-" + stamp + ".zip", .content = stamp};
    ASSERT_EQ(PostUpload(u).status, 200);
  }
  EXPECT_EQ(Files("backups/inst-1"), (std::vector<std::string>{"corvanel-backup-20261029-030000.zip",
                                                                "corvanel-backup-20261030-030000.zip"}));
}

// No accepted name escapes retention: with keep 3, uploads named with a
// fraction after their time are pruned with the plain ones, so one
// installation holds at most three backups, the newest.
TEST_F(ReceiverTest, RetentionBoundsEveryNameForm) {
  Start(3);
  std::vector<std::string> names;
  for (int i = 1; i <= 6; ++i) {
    const std::string n = std::to_string(i);
    // Gives names such as "corvanel-backup-20261030-030001.1.zip", where the fraction follows the
    // time.
    names.push_back("corvanel-backup-20261030-03000" + n + "." + n + ".zip");
  }
  for (std::string stamp : {"20261031-030000", "20261101-030000", "20261102-030000"}) {
    names.push_back("corvanel-backup-" + stamp + ".zip");
  }
  for (const auto& name : names) {
    Response r = PostUpload({.name = name, .content = name});
    // Each upload is answered with 200 although older ones are pruned along the way. Reaching the
    // limit does not refuse a new backup.
    ASSERT_EQ(r.status, 200) << name << ": " << r.body;
  }
  EXPECT_EQ(Files("backups/inst-1"), (std::vector<std::string>{"corvanel-backup-20261031-030000.zip",
                                                                "corvanel-backup-20261101-030000.zip",
                                                                "corvanel-backup-20261102-030000.zip"}));
}

// Calls Prune directly on a prepared folder, where modification times can be set exactly, even
// equal to one another.
TEST(BackupRetention, OrdersByTimeThenNameAndCountsEveryUploadName) {
  TempDir dir;
  // The times are plain seconds since 1970. Only their order and equality matter to the test.
  auto make = [&](const std::string& name, std::int64_t sec) {
    std::ofstream(dir / name) << name;
    struct timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
  };
  make("corvanel-backup-20261030-030000.zip", 300);    // newest
  make("corvanel-backup-20261001-030000.zip", 200);    // same time as the next: the greater name stays
  make("zev-backup-20261001-030000.zip.enc", 200);
  make("corvanel-backup-20261001-030000-2.zip", 100);
  make("corvanel-backup-20260101-030000.5.zip", 1);    // oldest: the fraction form counts like the others
  make(".upload-abc123", 1);
  make("notas.txt", 1);
  // A folder whose name would pass as a backup. It must be neither removed nor counted among those
  // kept.
  fs::create_directory(dir / "corvanel-backup-20250101-030000.zip");

  Prune(dir.path(), 2);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // Two backups stay: the one at 300 and, of the pair at 200, the name starting with "z", which
  // sorts after "c". The other three entries are not backups and remain although two of them are
  // the oldest files.
  EXPECT_EQ(left, (std::vector<std::string>{".upload-abc123", "corvanel-backup-20250101-030000.zip",
                                            "corvanel-backup-20261030-030000.zip", "notas.txt",
                                            "zev-backup-20261001-030000.zip.enc"}));
}

TEST(BackupNames, UploadPattern) {
  struct Case {
    std::string name;
    bool upload;
  };
  // Marks the edges of the pattern: up to nine digits of fraction but not ten, a number required
  // after the dash, eight digits of date, a single ".enc", lower case, and nothing after the end,
  // not even a newline.
  const std::vector<Case> cases = {
      {"corvanel-backup-20261030-030000.zip", true},
      {"zev-backup-20261030-030000.zip.enc", true},
      {"corvanel-backup-20261030-030000-12.zip", true},
      {"corvanel-backup-20261030-030000.123456789.zip", true},
      {"corvanel-backup-20261030-030000.1234567890.zip", false},
      {"corvanel-backup-20261030-030000-.zip", false},
      {"corvanel-backup-2026103-030000.zip", false},
      {"corvanel-backup-20261030-030000.zip.enc.enc", false},
      {"corvanel-backup-20261030-030000.zip\n", false},
      {"Corvanel-backup-20261030-030000.zip", false},
      {"x-backup-20261030-030000.zip", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UploadName(c.name), c.upload) << c.name;
  }
}

// The function only extracts the text. "a/b.zip" comes back whole, and turning such a name away is
// left to the upload's name check.
TEST(BackupNames, DispositionFilenameIsTakenAsSent) {
  EXPECT_EQ(DispositionFilename(R"(form-data; name="file"; filename="a/b.zip")"), "a/b.zip");
  EXPECT_EQ(DispositionFilename(R"(form-data; name=file; filename=b.zip;)"), "b.zip");
  EXPECT_EQ(DispositionFilename(R"(form-data; filename="q\"uote")"), "q\"uote");
  EXPECT_EQ(DispositionFilename(R"(form-data; name="file")"), std::nullopt);
  // Two filenames give no answer at all, since picking either would be a guess about what the
  // sender meant. An unclosed quote and an absent disposition type are refused as well.
  EXPECT_EQ(DispositionFilename(R"(form-data; filename="a"; filename="b")"), std::nullopt);
  EXPECT_EQ(DispositionFilename(R"(form-data; filename="open)"), std::nullopt);
  EXPECT_EQ(DispositionFilename(R"(; filename="a")"), std::nullopt);
}

TEST(InstallationRecord, ValidIDAndLoadingDamagedRecords) {
  EXPECT_TRUE(ValidID("A-z_0.9"));
  // Three dots are an ordinary file name. Only "." and "..", which name folders, are excluded
  // among the names made of dots.
  EXPECT_TRUE(ValidID("..."));
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a b", "a/b", "a\\b", "é", std::string(129, 'a')}) {
    EXPECT_FALSE(ValidID(bad)) << bad;
  }

  TempDir dir;
  fs::create_directory(dir / "installations");
  // A damaged file gives the starting record; a file never renames its record.
  std::ofstream(dir / "installations/x.json") << "{broken";
  Installation x = LoadInstallation(dir.path(), "x");
  EXPECT_EQ(x.InstallationID, "x");
  EXPECT_EQ(x.HeartbeatIntervalS, 300);
  // The identifier inside the file is ignored in favour of the one asked for. "Version" with a
  // capital is still read, so keys match whatever their case.
  std::ofstream(dir / "installations/y.json") << R"({"installation_id":"../z","Version":"1.0","last_backup_at":null})";
  Installation y = LoadInstallation(dir.path(), "y");
  EXPECT_EQ(y.InstallationID, "y");
  EXPECT_EQ(y.Version, "1.0");
  // An identifier that is not valid throws instead of giving a starting record, so it cannot be
  // turned into a path outside the records' folder.
  EXPECT_THROW(LoadInstallation(dir.path(), ".."), std::invalid_argument);
}

// Two services on one folder see each other's records; the test holds the
// storage lock the way another receiver process would.
TEST_F(ReceiverTest, ServicesOnOneFolderTakeTurns) {
  Settings other_settings = Options(2);
  // Each service has its own mutex, so between these two only the lock file in the folder keeps
  // requests apart.
  Service other(other_settings);
  httpd::Server other_server(other.Handler(), ServerOptions(other_settings));
  std::string other_addr = other_server.Listen("127.0.0.1:0");

  ASSERT_EQ(Post("/heartbeat", HeartbeatJSON("inst-1")).status, 200);
  Response seen = Send(other_addr, "GET", "/status", "", "", kOperator);
  EXPECT_NE(seen.body.find(R"("installation_id":"inst-1")"), std::string::npos) << seen.body;

  // A request waits while another process holds the folder, and goes on
  // when it lets go.
  filelock::Release held = filelock::Try(storage_ + "/.receiver.lock");
  // Send blocks until the answer comes, so it runs on another thread while this one holds the
  // lock.
  auto waiting = std::async(std::launch::async, [&] { return Send(other_addr, "GET", "/status", "", "", kOperator); });
  // 300 ms is far below the default lock_wait of 10 seconds. An answer within it would mean the
  // request ignored the lock.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  held();
  Response after = waiting.get();
  EXPECT_EQ(after.status, 200);
}

// Where the request above was let through in the end, this one runs out of patience and must
// answer without touching the records.
TEST_F(ReceiverTest, AnswersBusyWhenTheFolderStaysHeld) {
  Settings s = Options(2);
  // With a retry about each 50 ms, the request tries the lock a few times before it gives up.
  s.lock_wait = std::chrono::milliseconds(200);
  Service quick(s);
  httpd::Server quick_server(quick.Handler(), ServerOptions(s));
  std::string quick_addr = quick_server.Listen("127.0.0.1:0");
  ASSERT_EQ(Send(quick_addr, "GET", "/status").status, 200);  // makes the folder

  filelock::Release held = filelock::Try(storage_ + "/.receiver.lock");
  Response r = Send(quick_addr, "POST", "/heartbeat", HeartbeatJSON("inst-1"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "armazenamento ocupado\n");
  EXPECT_FALSE(fs::exists(storage_ + "/installations"));
}

TEST(ReceiverSettings, ServiceRefusesUnusableSettings) {
  const std::map<std::string, std::string> one = {{"inst-1", "a"}};
  // The two clocks are left unset, as CheckSettings does not look at them.
  Settings ok{.dir = "/tmp/x", .token = "t", .installations = one, .max_bytes = 1, .keep = 1};
  EXPECT_NO_THROW(CheckSettings(ok));
  const std::string kBase = "receiver.token obrigatorio; max_bytes e keep devem ser positivos";
  const std::string kInst = kInstallationsMessage;
  // Each case breaks one rule. The last two break the rule on distinct tokens: one token shared by
  // two installations, and one equal to the operator's, which would make it unclear whom the token
  // speaks for.
  const struct {
    Settings settings;
    std::string message;
  } cases[] = {
      {{.dir = "d", .token = "", .installations = one, .max_bytes = 1, .keep = 1}, kBase},
      {{.dir = "d", .token = "t", .installations = one, .max_bytes = 0, .keep = 1}, kBase},
      {{.dir = "d", .token = "t", .installations = one, .max_bytes = 1, .keep = 0}, kBase},
      {{.dir = "d", .token = "t", .max_bytes = 1, .keep = 1}, kInst},
      {{.dir = "d", .token = "t", .installations = {{"inst-1", ""}}, .max_bytes = 1, .keep = 1}, kInst},
      {{.dir = "d", .token = "t", .installations = {{"..", "a"}}, .max_bytes = 1, .keep = 1}, kInst},
      {{.dir = "d", .token = "t", .installations = {{"a", "x"}, {"b", "x"}}, .max_bytes = 1, .keep = 1}, kInst},
      {{.dir = "d", .token = "t", .installations = {{"a", "t"}}, .max_bytes = 1, .keep = 1}, kInst},
  };
  for (const auto& c : cases) {
    try {
      // The constructor checks the settings before it calls the `files` clock. With that clock
      // unset here, the other order would raise a different exception.
      Service s(c.settings);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      // Comparing with a std::string compares the text and not the pointers.
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(ReceiverSettings, OperationFileDefaults) {
  TempDir dir;
  // Overwrites the same file for each text. The temporary stream is closed at the end of its
  // statement, so the content is on disk before it is read.
  auto read = [&](const std::string& text, bool hosted) {
    std::ofstream(dir / "op.json") << text;
    return ReadOperationFile(dir / "op.json", hosted);
  };
  ProgramSettings a = read(R"({"network":{"host":"127.0.0.1"},"ports":{"receiver":8090},
      "receiver":{"token":"t","max_bytes":5000000000,"keep":3,"installations":{"loja-1":"k1","Loja-2":"k2"}},
      "other":{"x":1}})",
                           false);
  EXPECT_EQ(a.addr, "127.0.0.1:8090");
  // The default folder when not hosted. With `hosted` true and nothing configured it is "data", as
  // checked further down.
  EXPECT_EQ(a.receiver.dir, "data/receiver");
  EXPECT_EQ(a.receiver.token, "t");
  // Larger than a 32-bit number can hold, so a narrower type on the way would show here.
  EXPECT_EQ(a.receiver.max_bytes, 5000000000);
  EXPECT_EQ(a.receiver.keep, 3);
  // Identifiers keep their capitals, unlike the section and setting names, which match in any
  // case.
  EXPECT_EQ(a.receiver.installations, (std::map<std::string, std::string>{{"Loja-2", "k2"}, {"loja-1", "k1"}}));
  EXPECT_THROW(read(R"({"receiver":{"installations":{"loja-1":7}}})", false), std::runtime_error);
  EXPECT_THROW(read(R"({"receiver":{"installations":["k1"]}})", false), std::runtime_error);

  EXPECT_EQ(read("{}", false).addr, ":0");
  EXPECT_EQ(read("{}", true).receiver.dir, "data");
  // An IPv6 host is put in brackets, without which its colons could not be told from the one
  // before the port.
  EXPECT_EQ(read(R"({"network":{"host":"::1"},"ports":{"receiver":1}})", false).addr, "[::1]:1");
  // A receiver address given in full wins over the port from "ports", and its keys are recognised
  // in any mix of case.
  ProgramSettings b = read(R"({"Receiver":{"ADDR":"0.0.0.0:9","dir":"store"},"ports":{"receiver":8090}})", true);
  EXPECT_EQ(b.addr, "0.0.0.0:9");
  EXPECT_EQ(b.receiver.dir, "store");

  EXPECT_THROW(read(R"({"ports":{"receiver":"8090"}})", false), std::runtime_error);
  EXPECT_THROW(read(R"({"receiver":{"keep":1.5}})", false), std::runtime_error);
  EXPECT_THROW(ReadOperationFile(dir / "missing.json", false), std::runtime_error);
  try {
    // The text breaks off right after the token, where an error message quoting its surroundings
    // would reveal it.
    read(R"({"receiver":{"token":"segredo-no-arquivo" oops}})", false);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).find("segredo"), std::string::npos) << e.what();
  }
}

// ---- The program ----

struct Child {
  pid_t pid = -1;
  std::string err_path;
};

// Starts the program in `dir` with QUINTOR_CORVANEL_CONFIG naming `dir`/op.json,
// written with `config` unless that is nothing; standard error goes to a file.
Child StartProgram(const TempDir& dir, const std::optional<std::string>& config,
                   const std::vector<std::string>& args = {}) {
  // Without a config the file is not created, yet the variable still names it. That is how the
  // missing-file case comes about.
  if (config) std::ofstream(dir / "op.json") << *config;
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited value is left out so that the one added below is the only one the program can
    // find.
    if (std::string_view(*e).starts_with("QUINTOR_CORVANEL_CONFIG=")) continue;
    env_text.emplace_back(*e);
  }
  env_text.push_back("QUINTOR_CORVANEL_CONFIG=" + (dir / "op.json"));
  std::vector<char*> envp;
  // The pointers are taken only once env_text is complete. A vector that grows moves its strings,
  // which would leave earlier pointers dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child changes folder before it runs this path, so the path must be absolute to be found.
  std::vector<std::string> argv_text = {CORVANEL_RECEIVER_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  Child c;
  c.err_path = dir / "err.txt";
  // The argument and environment arrays are finished before the fork. The child then makes only
  // plain system calls, as is required after forking a process that may have several threads.
  c.pid = ::fork();
  if (c.pid == 0) {
    int fd = ::open(c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 127 is the shell's usual status for a command that could not be run and differs from the 1
    // and 2 the tests expect. _exit skips the cleanup and output buffers copied from the parent.
    if (fd < 0 || ::dup2(fd, 2) < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return c;
}

// The exit status, or -1 when the program has not ended within a minute (it is then killed).
int Wait(const Child& c) {
  int st = 0;
  // WNOHANG returns 0 while the program runs, so this polls instead of blocking. Eventually stops
  // at the first success, which matters because a child can be collected only once.
  if (Eventually([&] { return ::waitpid(c.pid, &st, WNOHANG) == c.pid; })) {
    // A program ended by a signal has no exit status and also gives -1, so it cannot pass for an
    // orderly end.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  ::kill(c.pid, SIGKILL);
  ::waitpid(c.pid, nullptr, 0);
  return -1;
}

// A listening loopback socket: holds a port that the program cannot take.
struct PortHolder {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  PortHolder() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // The port is left at 0 for the system to choose, and getsockname then reads back which one it
    // was.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      throw std::runtime_error("port holder");
    }
    port = ntohs(sa.sin_port);
  }
  ~PortHolder() { ::close(fd); }
};

// Status 2 stands for a wrong call or settings that cannot be used, status 1 for a configuration
// that cannot be read or an address that cannot be taken.
TEST(ReceiverProgram, ExitStatusesOfStartUp) {
  const std::string good =
      R"("receiver":{"token":"segredo-do-teste","installations":{"i":"segredo-i"},"max_bytes":100,"keep":1})";
  // Lives until the end of the test, so its port is still taken when the last case starts the
  // program.
  PortHolder busy;
  struct Case {
    std::string what;
    std::optional<std::string> config;
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // The argument case also has an unreadable configuration but expects the message about
  // arguments, so these are checked first.
  const std::vector<Case> cases = {
      {"argument",
       "not json",
       {"serve"},
       2,
       "Este aplicativo nao recebe parametros; use scripts/Run.ps1 e config/config.json."},
      {"keep 0",
       R"({"receiver":{"token":"t","max_bytes":100,"keep":0}})",
       {},
       2,
       "receiver.token obrigatorio; max_bytes e keep devem ser positivos"},
      {"no token",
       R"({"receiver":{"max_bytes":100,"keep":1}})",
       {},
       2,
       "receiver.token obrigatorio; max_bytes e keep devem ser positivos"},
      {"no installations",
       R"({"receiver":{"token":"segredo-do-teste","max_bytes":100,"keep":1}})",
       {},
       2,
       "receiver.installations obrigatorio"},
      {"empty installations",
       R"({"receiver":{"token":"segredo-do-teste","installations":{},"max_bytes":100,"keep":1}})",
       {},
       2,
       "receiver.installations obrigatorio"},
      {"an installation with the operator's token",
       R"({"receiver":{"token":"segredo-do-teste","installations":{"i":"segredo-do-teste"},"max_bytes":100,"keep":1}})",
       {},
       2,
       "receiver.installations obrigatorio"},
      {"missing file", std::nullopt, {}, 1, "Configuracao Quintor"},
      {"not JSON", R"({"receiver":{"token":"segredo-do-teste" x}})", {}, 1, "Configuracao Quintor"},
      {"port taken",
       R"({"network":{"host":"127.0.0.1"},"ports":{"receiver":)" + std::to_string(busy.port) + "}," + good + "}",
       {},
       1,
       "receptor encerrado"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Child child = StartProgram(dir, c.config, c.args);
    EXPECT_EQ(Wait(child), c.status) << c.what;
    std::string err = Slurp(child.err_path);
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    // The configured secrets contain "segredo", so this one search shows that a refused start does
    // not print them, not even when the text around them is malformed.
    EXPECT_EQ(err.find("segredo"), std::string::npos) << c.what << ": " << err;
  }
}

TEST(ReceiverProgram, ServesOnTheAddressFormedFromHostAndPort) {
  int port;
  {
    // Used only to learn a free port. The holder closes at the end of this block, since the
    // program could not bind the port otherwise.
    PortHolder free_port;
    port = free_port.port;
  }
  TempDir dir;
  Child child = StartProgram(dir, R"({"network":{"host":"127.0.0.1"},"ports":{"receiver":)" + std::to_string(port) +
                                      R"(},"receiver":{"token":")" + kToken +
                                      R"(","installations":{"inst-1":"x"},"max_bytes":100,"keep":1}})");
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  Response r;
  // The program needs a moment to start listening. Until then connecting throws, the status stays
  // 0 and the loop tries again.
  Eventually([&] {
    try {
      r = Send(addr, "GET", "/status", "", "", kOperator);
    } catch (const std::exception&) {
    }
    return r.status != 0;
  });
  ::kill(child.pid, SIGTERM);
  ::waitpid(child.pid, nullptr, 0);
  // If no answer came, the status is still 0 and the message shows what the program wrote to
  // standard error.
  EXPECT_EQ(r.status, 200) << Slurp(child.err_path);
  EXPECT_EQ(r.body, "[]\n");
  // The path is relative to the folder the program was started in, which StartProgram set to
  // `dir`.
  EXPECT_TRUE(fs::is_directory(dir / "data"));  // the default folder under the component host
  EXPECT_EQ(Mode(dir / "data"), 0700);
}

}  // namespace
}  // namespace corvanel::receiver
