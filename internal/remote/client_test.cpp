/*
 * Runs the client against a FakeReceiver on real sockets and checks three things: the requests
 * that arrive, the error text that is thrown and the files left on disk. TestClient records the
 * waits between attempts instead of sleeping, so retry sequences finish at once and can be
 * compared with the configured backoffs. ErrorOf turns a thrown exception into text, and
 * ParseUpload reads a received upload back into its fields. The receiver keeps its requests until
 * Clear, so a test that counts them clears it between steps. LogCapture replaces the default
 * logger, so at most one should be alive at a time.
 */
#include "remote/client.h"

#include <sys/socket.h>

#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/envelope.h"
#include "config/config.h"
#include "env/system.h"
#include "httpd/http.h"
#include "logging/logging.h"
#include "remote/testing_test.h"

namespace corvanel::remote {
namespace {

using namespace std::chrono_literals;
using testing::FakeReceiver;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::Sha256Hex;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WriteFile;

const std::string kID = "0123456789abcdef0123456789abcdef";
const std::string kBackupName = "corvanel-backup-20261030-030000.zip";

// Collects log lines while alive.
class LogCapture : public logging::Writer {
 public:
  // The new logger writes into this object, so the object has to outlive every log call made while
  // it is the default.
  LogCapture() { logging::SetDefault(logging::NewLogger(*this, "text", std::make_shared<logging::LevelVar>())); }
  // The destructor body runs before the members are destroyed, so the default logger is replaced
  // while mu_ and text_ still exist.
  ~LogCapture() override { logging::SetDefault(nullptr); }
  // Reports the full length and leaves the error code alone, so a logger never sees a short or
  // failed write.
  std::size_t Write(std::string_view data, std::error_code&) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return data.size();
  }
  // Returns a copy made under the lock, so a test can search it while other threads still log.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A client of `base` whose waits are recorded instead of waited.
struct TestClient {
  Client client;
  // Holds one entry per wait, so three failed attempts leave two entries.
  std::vector<std::chrono::nanoseconds> waits;

  explicit TestClient(const std::string& base, const std::string& passphrase = "") {
    client.Config.BaseURL = base;
    client.Config.Token = "tok-secret";
    client.Config.BackupPassphrase = passphrase;
    client.InstallationID = kID;
    // The lambda keeps this object's address. A copied or moved TestClient would still record into
    // the waits of the first one, so use it where it was built.
    client.Sleep = [this](std::stop_token, std::chrono::nanoseconds d) { waits.push_back(d); };
    client.Now = env::SystemNow;
    client.Random = env::SystemRandom;
  }
};

// The error text of `f`, empty when it succeeds.
template <class F>
std::string ErrorOf(F&& f) {
  // An empty result means that nothing was thrown. Exceptions not derived from std::exception pass
  // through and fail the test.
  try {
    f();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// An upload body parsed by the server's own multipart reader.
struct Upload {
  // The body as received, kept because the order of the parts can only be checked there.
  std::string raw;
  std::string installationID, sha256, createdAt, fileName, data;
};

// Rebuilds a POST request from the received content type, which carries the boundary, and the
// received body. Without a "file" part, fileName and data stay empty. The file's bytes are copied
// out because the request ends with this function.
Upload ParseUpload(const testing::Received& got) {
  Upload u;
  u.raw = got.body;
  httpd::Request r;
  r.method = "POST";
  r.header.Set("Content-Type", got.contentType);
  r.body = httpd::Body::FromString(got.body);
  r.ParseMultipartForm(64 << 20);
  u.installationID = r.PostFormValue("installation_id");
  u.sha256 = r.PostFormValue("sha256");
  u.createdAt = r.PostFormValue("created_at");
  if (const httpd::FormFile* f = r.Multipart()->File("file")) {
    u.fileName = f->filename;
    u.data = f->ReadAll();
  }
  return u;
}

TEST(Client, PostsToTheEndpointPathsOfTheBaseURL) {
  FakeReceiver recv;
  TempDir dir;
  const std::string backup = dir.Path(kBackupName);
  // 300003 bytes with an ending of their own, so a truncated upload differs from the file.
  WriteFile(backup, std::string(300000, 'z') + "end");

  struct Case {
    std::string base, heartbeatPath, backupPath;
  };
  for (const Case& c : std::vector<Case>{{recv.URL("/prefix/"), "/prefix/heartbeat", "/prefix/backup"},
                                         {recv.URL(), "/heartbeat", "/backup"},
                                         {recv.URL("/a/b//"), "/a/b/heartbeat", "/a/b/backup"}}) {
    // Without this the count of two requests below would include those of the previous base URL.
    recv.Clear();
    TestClient tc(c.base);
    // Differs from the default of five minutes (300 s), so the 90 decoded later can only come from
    // the configuration.
    tc.client.Config.HeartbeatInterval = 90s;
    tc.client.SendHeartbeat({}, Heartbeat{});
    tc.client.UploadBackup({}, backup);
    auto got = recv.Requests();
    ASSERT_EQ(got.size(), 2u) << c.base;
    EXPECT_EQ(got[0].path, c.heartbeatPath);
    EXPECT_EQ(got[1].path, c.backupPath);
    for (const auto& g : got) EXPECT_EQ(g.authorization, "Bearer tok-secret");
  }

  // The heartbeat: our identifier, now as sent_at, the interval in seconds.
  auto got = recv.Requests();
  // These are the requests of the last case, "/a/b//", still held by the receiver after the loop.
  EXPECT_EQ(got[0].contentType, "application/json");
  const Heartbeat h = DecodeHeartbeat(got[0].body);
  EXPECT_EQ(h.InstallationID, kID);
  EXPECT_FALSE(h.SentAt.IsZero());
  EXPECT_EQ(h.HeartbeatIntervalS, 90);

  // The upload: streamed without a declared length, fields in order.
  EXPECT_EQ(got[1].contentLength, -1);
  EXPECT_THAT(got[1].contentType, StartsWith("multipart/form-data; boundary="));
  const Upload u = ParseUpload(got[1]);
  EXPECT_EQ(u.installationID, kID);
  EXPECT_EQ(u.sha256, Sha256Hex(ReadFile(backup)));
  // The pattern leaves no room for a fraction or an offset, so created_at has to be in whole
  // seconds and end in Z.
  EXPECT_TRUE(std::regex_match(u.createdAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << u.createdAt;
  EXPECT_EQ(u.fileName, kBackupName);
  EXPECT_EQ(u.data, ReadFile(backup));
  // The quotes are part of the search text, so name="file" is not found inside
  // filename="corvanel-backup-...".
  const auto at = [&](const char* name) { return u.raw.find(std::string("name=\"") + name + "\""); };
  EXPECT_LT(at("installation_id"), at("sha256"));
  EXPECT_LT(at("sha256"), at("created_at"));
  EXPECT_LT(at("created_at"), at("file"));

  // A record that carries its own identifier and sent_at keeps them.
  recv.Clear();
  Heartbeat own;
  own.InstallationID = "other";
  own.SentAt = *ParseInstant("2026-10-30T03:00:07.5Z");
  // The temporary client lives until the end of this statement, which is as long as its recording
  // Sleep needs it.
  TestClient(recv.URL()).client.SendHeartbeat({}, own);
  const Heartbeat sent = DecodeHeartbeat(recv.Requests().at(0).body);
  EXPECT_EQ(sent.InstallationID, "other");
  EXPECT_EQ(FormatInstant(sent.SentAt), "2026-10-30T03:00:07.5Z");
}

TEST(Client, InvalidBaseURLSendsNothing) {
  FakeReceiver recv;
  TempDir dir;
  WriteFile(dir.Path(kBackupName), "zip");
  const std::string host = recv.URL().substr(7);
  // Wrong scheme, missing host, no authority part, a space and a control character in the path,
  // and no scheme. Literals are wrapped in std::string because the braced list needs a single
  // element type.
  for (const std::string& base : {"ftp://" + host + "/", std::string("http:///x"), std::string("http://"),
                                  "mailto:x@" + host, "http://" + host + "/a b\x7f", std::string("//") + host}) {
    TestClient tc(base);
    EXPECT_EQ(ErrorOf([&] { tc.client.SendHeartbeat({}, {}); }), "URL remota inválida") << base;
    EXPECT_EQ(ErrorOf([&] { tc.client.UploadBackup({}, dir.Path(kBackupName)); }), "URL remota inválida") << base;
    // A bad URL is final: it goes through no retry and therefore no wait.
    EXPECT_TRUE(tc.waits.empty());
  }
  EXPECT_TRUE(recv.Requests().empty());
}

TEST(Client, AnswersDecideSuccessRetriesAndWarnings) {
  FakeReceiver recv;
  TempDir dir;
  WriteFile(dir.Path(kBackupName), "zip");
  // One request sequence: the answers queued at the receiver, then the error text (empty for
  // success), the number of requests and the waits expected from the client.
  struct Case {
    bool upload;
    std::vector<testing::Answer> answers;
    std::string error;
    std::size_t attempts;
    std::vector<std::chrono::nanoseconds> waits;
  };
  // Three 503 answers give three requests but only two waits, 5 s and 30 s, so the third backoff
  // goes unused. With 429 and then 200 there is one wait of 5 s and no error. A 409 counts as
  // success for the upload and as a final failure for the heartbeat.
  const std::vector<Case> cases{
      {true, {{409}}, "", 1, {}},
      {false, {{409}}, "servidor remoto: HTTP 409", 1, {}},
      {false, {{503}, {503}, {503}}, "servidor remoto: HTTP 503", 3, {5s, 30s}},
      {true, {{503}, {503}, {503}}, "servidor remoto: HTTP 503", 3, {5s, 30s}},
      {false, {{429}, {200}}, "", 2, {5s}},
      {false, {{401}}, "servidor remoto: HTTP 401", 1, {}},
      {false, {{302}}, "servidor remoto: HTTP 302", 1, {}},
      {true, {{201}}, "servidor remoto: HTTP 201", 1, {}},
      {true, {{413}}, "servidor remoto: HTTP 413", 1, {}},
      {false, {{200, 1 << 20}}, "", 1, {}},  // a long answer is cut short, not a failure
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    recv.Clear();
    recv.Queue(c.answers);
    LogCapture logs;
    TestClient tc(recv.URL());
    const std::string err = ErrorOf([&] {
      if (c.upload) {
        tc.client.UploadBackup({}, dir.Path(kBackupName));
      } else {
        tc.client.SendHeartbeat({}, {});
      }
    });
    EXPECT_EQ(err, c.error) << "case " << i;
    EXPECT_EQ(recv.Requests().size(), c.attempts) << "case " << i;
    EXPECT_EQ(tc.waits, c.waits) << "case " << i;
    // One warning per retried failure, the last attempt's included.
    const std::string endpoint = c.upload ? "backup" : "heartbeat";
    // A success after n attempts had n - 1 failures: 429 then 200 gives 2 - 1 = 1 warning. Three
    // failed attempts give three warnings, and an error that ends the loop at the first attempt,
    // such as 401, gives none.
    const std::size_t retried = c.error.empty() ? c.attempts - 1 : (c.attempts == 3 ? 3 : 0);
    const std::string text = logs.Text();
    // Runs to 3 whatever the case expects, so surplus warnings are noticed as well as absent ones.
    for (std::size_t n = 1; n <= 3; ++n) {
      const bool want = n <= retried;
      EXPECT_EQ(text.find("tentativa remota falhou\" endpoint=" + endpoint + " tentativa=" + std::to_string(n)) !=
                    std::string::npos,
                want)
          << "case " << i << " attempt " << n << "\n"
          << text;
    }
  }
}

TEST(Client, TransportFailureKeepsNoCause) {
  std::string url;
  {
    FakeReceiver gone;
    url = gone.URL("/secret-path/");
  }  // nothing listens there any more
  TestClient tc(url);
  LogCapture logs;
  EXPECT_EQ(ErrorOf([&] { tc.client.SendHeartbeat({}, {}); }), "falha de transporte remoto");
  // An attempt without any answer is retried on the same schedule as a 503.
  EXPECT_EQ(tc.waits, (std::vector<std::chrono::nanoseconds>{5s, 30s}));
  EXPECT_THAT(logs.Text(), HasSubstr("tentativa=3"));
  // Both the URL's path and the token "tok-secret" contain this word, so one search covers the
  // two.
  EXPECT_EQ(logs.Text().find("secret"), std::string::npos);
}

TEST(Client, StopEndsTheWaitAndTheUpload) {
  FakeReceiver recv;
  TempDir dir;
  WriteFile(dir.Path(kBackupName), "zip");
  recv.Queue({{503}, {503}, {503}});
  // A stop request cannot be withdrawn, so the same source later serves as the one that is already
  // stopped.
  std::stop_source source;
  TestClient tc(recv.URL());
  // The second wait (30 s) is a real one, cut short by a stop request.
  tc.client.Sleep = [&](std::stop_token stop, std::chrono::nanoseconds d) {
    // The first wait returns at once, which lets the second attempt run. In the second, the helper
    // thread requests the stop after 20 ms while SleepContext waits. The thread is joined when the
    // exception leaves the lambda, so its reference to source stays valid.
    tc.waits.push_back(d);
    if (tc.waits.size() < 2) return;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(20ms);
      source.request_stop();
    });
    SleepContext(stop, d);
  };
  EXPECT_EQ(ErrorOf([&] { tc.client.SendHeartbeat(source.get_token(), {}); }), "context canceled");
  // The stop came during the second wait, so the third attempt was not made although its answer
  // was queued.
  EXPECT_EQ(recv.Requests().size(), 2u);

  // Stopped before it starts: nothing is read, written or sent.
  recv.Clear();
  // The passphrase matters here: with it an upload that got going would create the .enc file
  // checked below.
  TestClient enc(recv.URL(), "a passphrase of twelve");
  EXPECT_EQ(ErrorOf([&] { enc.client.UploadBackup(source.get_token(), dir.Path(kBackupName)); }), "context canceled");
  EXPECT_FALSE(testing::fs::exists(dir.Path(kBackupName + ".enc")));
  EXPECT_TRUE(recv.Requests().empty());
}

// An upload is not held to the heartbeat's time limit: it goes on as long
// as its bytes keep flowing, and ends once they stall.
TEST(Client, UploadsMayOutlastTheHeartbeatLimitWhileTheyFlow) {
  FakeReceiver recv;
  TempDir dir;
  const std::string content(300000, 'b');
  WriteFile(dir.Path(kBackupName), content);
  TestClient tc(recv.URL());
  // Well below the second or so that the paced upload needs, so an upload held to this limit would
  // fail.
  tc.client.HeartbeatLimit = 500ms;
  tc.client.UploadLimit = 180s;
  // On loopback the socket buffers take the whole body at once, so the
  // client sees no progress while the receiver drains them: any flow counts.
  tc.client.LowSpeedBytes = 1;
  tc.client.LowSpeedTime = 2s;

  recv.Pace(32768, 100ms);  // about 320 KB/s: some 1 s for the whole body
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf([&] { tc.client.UploadBackup({}, dir.Path(kBackupName)); }), "");
  // 300000 bytes in pieces of 32768 take ten steps of 100 ms. The bound of 700 ms leaves room for
  // timing yet lies above the heartbeat's 500 ms, which proves the upload outlasted it.
  EXPECT_GT(std::chrono::steady_clock::now() - started, 700ms);
  ASSERT_EQ(recv.Requests().size(), 1u);
  EXPECT_EQ(ParseUpload(recv.Requests()[0]).data, content);

  // A heartbeat whose answer takes longer than its limit fails.
  recv.Clear();
  // The answer is held back for 1000 ms, twice the heartbeat's limit.
  recv.Pace(0, 0ms, 1000ms);
  EXPECT_EQ(ErrorOf([&] { tc.client.SendHeartbeat({}, {}); }), "falha de transporte remoto");

  // An upload that stops flowing ends long before its overall limit.
  recv.Clear();
  // The pause of 3 s between pieces is longer than the LowSpeedTime of 2 s, so there are whole
  // windows without progress.
  recv.Pace(16384, 3000ms);
  tc.client.Backoffs.clear();
  const auto stalled = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf([&] { tc.client.UploadBackup({}, dir.Path(kBackupName)); }), "falha de transporte remoto");
  EXPECT_LT(std::chrono::steady_clock::now() - stalled, 90s) << "three attempts, each cut long before its 180 s";
}

TEST(Client, EncryptedUploadSendsTheEnvelopeAndRemovesItsCopy) {
  FakeReceiver recv;
  TempDir dir;
  const std::string backup = dir.Path(kBackupName);
  std::string content;
  // Writes the numbers 0 to 96 over and over, 569070 bytes in all. Unlike a run of one letter,
  // this can reveal pieces that were swapped or shifted.
  for (int i = 0; i < 300000; ++i) content += std::to_string(i % 97);  // spans several envelope chunks
  WriteFile(backup, content);
  const std::string passphrase = "correct horse battery";
  TestClient tc(recv.URL(), passphrase);

  tc.client.UploadBackup({}, backup);
  EXPECT_FALSE(testing::fs::exists(backup + ".enc"));
  EXPECT_EQ(ReadFile(backup), content);  // the local backup stays as it was
  const Upload u = ParseUpload(recv.Requests().at(0));
  EXPECT_EQ(u.fileName, kBackupName + ".enc");
  // The digest covers the envelope as sent, not the plain backup, so a receiver can check it
  // without the passphrase.
  EXPECT_EQ(u.sha256, Sha256Hex(u.data));
  std::istringstream in(u.data);
  std::ostringstream plain;
  backup::Decrypt(in, plain, passphrase);
  EXPECT_EQ(plain.str(), content);

  // A refused upload removes its copy too.
  recv.Queue({{400}});
  EXPECT_EQ(ErrorOf([&] { tc.client.UploadBackup({}, backup); }), "servidor remoto: HTTP 400");
  EXPECT_FALSE(testing::fs::exists(backup + ".enc"));

  // A file already holding the name fails the upload and stays untouched.
  recv.Clear();
  WriteFile(backup + ".enc", "keep me");
  // Caught by hand instead of through ErrorOf because the error code is compared, and the message
  // text depends on the system.
  try {
    tc.client.UploadBackup({}, backup);
    ADD_FAILURE() << "upload over an existing .enc file";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
  }
  EXPECT_EQ(ReadFile(backup + ".enc"), "keep me");
  EXPECT_TRUE(recv.Requests().empty());
}

TEST(InstallationID, ReadsTheFileOrCreatesIt) {
  struct Case {
    std::string content, want;  // want empty: invalid
  };
  // Upper case and surrounding white space are accepted, and the case is kept. The invalid ones
  // have 30 digits, 34 digits, 32 characters ending in g, and nothing at all.
  for (const Case& c : std::vector<Case>{
           {"0123456789ABCDEF0123456789ABCDEF  \n", "0123456789ABCDEF0123456789ABCDEF"},
           {" \t0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
           {"0123456789abcdef0123456789abcd\n", ""},
           {"0123456789abcdef0123456789abcdefab\n", ""},
           {"0123456789abcdef0123456789abcdeg\n", ""},
           {"", ""},
       }) {
    TempDir dir;
    WriteFile(dir.Path("installation.id"), c.content);
    // For invalid content the call throws before the comparison is made. If it returned instead,
    // err would be empty and the next check would fail.
    const std::string err = ErrorOf([&] { EXPECT_EQ(InstallationID(dir.Path(), env::SystemRandom), c.want); });
    EXPECT_EQ(err, c.want.empty() ? "installation.id inválido" : "") << c.content;
  }

  // Missing, with its folder: both are created, owner-only.
  TempDir dir;
  const std::string folder = dir.Path("data");
  const std::string id = InstallationID(folder, env::SystemRandom);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_EQ(ReadFile(folder + "/installation.id"), id + "\n");
  EXPECT_EQ(testing::ModeOf(folder + "/installation.id"), 0600u);
  EXPECT_EQ(testing::ModeOf(folder), 0700u);
  // A second call has to read the stored identifier, since a newly drawn one would differ.
  EXPECT_EQ(InstallationID(folder, env::SystemRandom), id);
  // A single entry shows that the temporary file used for publishing is gone.
  EXPECT_EQ(std::distance(testing::fs::directory_iterator(folder), testing::fs::directory_iterator()), 1);
}

TEST(NewClient, OnlyWhenEnabledWithTheIdentifierBesideTheDatabase) {
  TempDir dir;
  config::Config cfg;
  cfg.DB = dir.Path("db/corvanel.db");
  // White space alone counts as no URL, even with a token set.
  cfg.RemoteURL = " \t ";
  cfg.RemoteToken = "tok";
  EXPECT_EQ(NewClient(cfg, env::SystemNow, env::SystemRandom), nullptr);
  // A disabled client must leave the disk alone: neither the folder nor an identifier is created.
  EXPECT_FALSE(testing::fs::exists(dir.Path("db")));

  cfg.RemoteURL = "https://receiver.example/recv/";
  // This and the next two values differ from the defaults of the remote settings, so a value that
  // was not carried over would show.
  cfg.RemoteInterval = 2min;
  cfg.BackupHour = 6;
  cfg.BackupPassphrase = "twelve chars!";
  auto client = NewClient(cfg, env::SystemNow, env::SystemRandom);
  ASSERT_NE(client, nullptr);
  // NewClient has created the file by now, so this call reads it. Equal identifiers prove that it
  // lies in the database's folder.
  EXPECT_EQ(client->InstallationID, InstallationID(dir.Path("db"), env::SystemRandom));
  EXPECT_EQ(client->Config.BaseURL, cfg.RemoteURL);
  EXPECT_EQ(client->Config.Token, "tok");
  EXPECT_EQ(client->Config.HeartbeatInterval, 2min);
  EXPECT_EQ(client->Config.BackupHour, 6);
  EXPECT_EQ(client->Config.BackupPassphrase, "twelve chars!");
  EXPECT_EQ(client->Backoffs, (std::vector<std::chrono::nanoseconds>{5s, 30s, 2min}));

  // The other half of the condition: a valid URL without a token does not enable the client
  // either.
  cfg.RemoteToken = "";
  EXPECT_EQ(NewClient(cfg, env::SystemNow, env::SystemRandom), nullptr);
}

}  // namespace
}  // namespace corvanel::remote
