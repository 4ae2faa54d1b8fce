#include "quintor.h"

#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "runner.h"
#include "test_support.h"

namespace corvanel::app {
namespace {

using testing::Env;
using testing::EnvGuard;
using testing::TempDir;

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ReadQuintorOperation, ValidatesInOrderWithTheOperationMessages) {
  struct Case {
    std::string file;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({})", ""},
      {R"({"execution": null})", ""},
      {R"({"execution": {"action": "version"}})", ""},
      {R"({"execution": {"ACTION": "version", "Confirm": false}})", ""},
      {R"({"execution": {"action": "version", "acton": "x"}})", "execution invalida: json: unknown field \"acton\""},
      {R"({"execution": {"action": 3}})",
       "execution invalida: json: cannot unmarshal number into field execution.action of type string"},
      {R"({"execution": {"action": "dance"}})", "execution.action desconhecida: dance"},
      {R"({"execution": {"action": ""}})", "execution.action desconhecida: "},
      {R"({"execution": {"action": "restore"}})", "execution.source obrigatorio para restore"},
      {R"({"execution": {"action": "restore", "source": "b.zip"}})",
       "esta operacao exige execution.confirm=true; confira destino e backup"},
      {R"({"execution": {"action": "restore", "source": "b.zip", "confirm": true}})", ""},
      {R"({"execution": {"action": "decrypt", "source": "a", "destination": "b"}})",
       "decrypt exige source, destination e passphrase_file"},
      {R"({"execution": {"action": "mail_test"}})", "mail_test exige email"},
      {R"({"execution": {"action": "admin_create", "email": "a@b", "name": "A", "establishment": "E", "slug": "e"}})",
       "admin_create exige email, name, establishment, slug e password_file"},
      {R"({"execution": {"action": "admin_reset_password", "email": "a@b"}})",
       "admin_reset_password exige email e password_file"},
      {R"({"execution": {"action": "admin_reset_2fa", "email": "a@b"}})",
       "esta operacao exige execution.confirm=true; confira destino e backup"},
      {R"({"execution": {"action": "admin_reset_2fa", "confirm": true}})", "admin_reset_2fa exige email"},
      {R"({"execution": {"action": "uploads_preview"}})", ""},
      {R"({"execution": {"action": "uploads_prune"}})",
       "esta operacao exige execution.confirm=true; confira destino e backup"},
      {R"({"execution": {"action": "service_remove"}})",
       "esta operacao exige execution.confirm=true; confira destino e backup"},
      {R"({"execution": {"action": "service_status"}})", ""},
      {R"({"service": {"name": "Corvanel Quintor"}, "execution": {"action": "version"}})", "service.name invalido"},
      {R"({"service": {"name": ")" + std::string(65, 'a') + R"("}})", "service.name invalido"},
      {R"({"service": {"name": "a.b_c-D9"}})", ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.Write("op.json", c.file);
    EXPECT_EQ(ErrorOf([&] { ReadQuintorOperation(path); }), c.error) << c.file;
  }
}

TEST(ReadQuintorOperation, DefaultsAndDecodedFields) {
  TempDir dir;
  auto f = ReadQuintorOperation(dir.Write("a.json", R"({"execution": null})"));
  EXPECT_EQ(f.Operation.Action, "serve");
  EXPECT_EQ(f.Service.Name, "CorvanelQuintor");
  EXPECT_EQ(f.Service.Display, "Corvanel (Quintor)");

  f = ReadQuintorOperation(dir.Write("b.json", R"({"service": {"name": "Svc", "display": "Mine"},
      "execution": {"action": "backup", "destination": "-odd name"}, "extra": {"ignored": true}})"));
  EXPECT_EQ(f.Service.Name, "Svc");
  EXPECT_EQ(f.Service.Display, "Mine");
  EXPECT_EQ(f.Operation.Destination, "-odd name");
}

TEST(ReadQuintorOperation, SyntaxErrorsNeverQuoteTheFile) {
  TempDir dir;
  std::string err = ErrorOf([&] {
    ReadQuintorOperation(dir.Write("s.json", "{\"environment\": {\"CORVANEL_SMTP_PASSWORD\": \"hunter2secret}"));
  });
  EXPECT_NE(err, "");
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
  EXPECT_NE(ErrorOf([&] { ReadQuintorOperation(dir.path() + "/missing.json"); }), "");
}

TEST(ReadOperationSecret, SizeLimitsAndLineEnds) {
  struct Case {
    std::string content;
    std::string want;   // the secret when accepted
    std::string error;  // the message when refused
  };
  const std::vector<Case> cases = {
      {std::string(4096, 'x'), std::string(4096, 'x'), ""},
      {std::string(4097, 'x'), "", "arquivo privado invalido ou acima de 4096 bytes"},
      {"\r\n\n\r", "", "arquivo privado vazio"},
      {"", "", "arquivo privado vazio"},
      {"senha com espaço \r\n", "senha com espaço ", ""},
      {"a\nb\n\n", "a\nb", ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.Write("secret", c.content);
    std::string got;
    std::string err = ErrorOf([&] { got = ReadOperationSecret(path); });
    EXPECT_EQ(err, c.error) << c.content.size();
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(ErrorOf([&] { ReadOperationSecret(dir.path() + "/none"); }),
            "nao foi possivel abrir o arquivo privado da operacao");
}

TEST(RunnerArguments, EachValueIsOneElement) {
  struct Case {
    QuintorOperation op;
    std::vector<std::string> want;
  };
  auto op = [](std::string action) {
    QuintorOperation o;
    o.Action = std::move(action);
    return o;
  };
  QuintorOperation backup = op("backup");
  backup.Destination = "-D:/backups x";
  QuintorOperation restore = op("restore");
  restore.Source = "b 1.zip";
  restore.Uploads = "up";
  QuintorOperation create = op("admin_create");
  create.Email = "a@b.c";
  create.Name = "Ana Maria";
  create.Establishment = "Bar do Zé";
  create.Slug = "bar";
  QuintorOperation mail = op("mail_test");
  mail.Email = "x@y.z";

  const std::vector<Case> cases = {
      {op("serve"), {"serve"}},
      {op("migrate"), {"migrate"}},
      {op("backup"), {"backup", "-zip"}},
      {backup, {"backup", "-zip", "--", "-D:/backups x"}},
      {restore, {"restore", "--", "b 1.zip", "up"}},
      {mail, {"mail", "test", "-to", "x@y.z"}},
      {op("remote_test"), {"remote", "test"}},
      {create, {"admin", "create", "-email", "a@b.c", "-name", "Ana Maria", "-establishment", "Bar do Zé", "-slug", "bar"}},
      {op("uploads_prune"), {"uploads", "prune"}},
      {op("uploads_preview"), {"uploads", "prune", "-dry-run"}},
  };
  for (const auto& c : cases) EXPECT_EQ(RunnerArguments(c.op), c.want) << c.op.Action;
}

class DecryptQuintorTest : public ::testing::Test {
 protected:
  TempDir dir;
  QuintorOperation op;
  std::ostringstream out;

  void SetUp() override {
    op.Action = "decrypt";
    op.Source = dir.Write("in.enc", "cipher");
    op.Destination = dir.path() + "/plain.db";
    op.PassphraseFile = dir.Write("pass", "correct horse\r\n");
  }
};

TEST_F(DecryptQuintorTest, WritesOwnerOnlyDestinationAndPrintsItsName) {
  DecryptQuintor(op, [](std::istream& in, std::ostream& o, const std::string& pass) {
    EXPECT_EQ(pass, "correct horse");
    o << "plain:" << in.rdbuf();
  }, out);
  EXPECT_EQ(out.str(), "Backup descriptografado: plain.db\n");
  std::ifstream f(op.Destination);
  std::string content((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(content, "plain:cipher");
  struct stat st {};
  ::stat(op.Destination.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DecryptQuintorTest, FailureLeavesNoDestinationAndExistingOneUntouched) {
  auto fail = [](std::istream&, std::ostream& o, const std::string&) {
    o << "partial";
    throw std::runtime_error("senha incorreta");
  };
  EXPECT_EQ(ErrorOf([&] { DecryptQuintor(op, fail, out); }), "senha incorreta");
  EXPECT_FALSE(std::filesystem::exists(op.Destination));

  dir.Write("plain.db", "keep me");
  bool called = false;
  EXPECT_NE(ErrorOf([&] {
              DecryptQuintor(op, [&](std::istream&, std::ostream&, const std::string&) { called = true; }, out);
            }),
            "");
  EXPECT_FALSE(called);
  std::ifstream f(op.Destination);
  std::string content((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(content, "keep me");
  EXPECT_EQ(out.str(), "");
}

TEST(RunQuintor, AdminPasswordIsPutBackOnEveryWayOut) {
  EnvGuard guard;
  TempDir dir;
  std::string pass = dir.Write("pw", "s3cret-password\n");
  std::string file = dir.Write("op.json", R"({"database": {"path": ")" + dir.path() + R"(/x.db"},
      "ports": {"api": 18080, "tls": 18443},
      "execution": {"action": "admin_reset_password", "email": "a@b.c", "password_file": ")" + pass +
                                               R"(", "confirm": true}})");
  ::setenv("CORVANEL_ADMIN_PASSWORD", "earlier", 1);
  // The admin command itself fails here; the variable must still come back.
  EXPECT_NE(ErrorOf([&] { RunQuintor(file); }), "");
  // LoadQuintor cleared inherited CORVANEL_ variables, so "earlier" is gone
  // and the hand-over restores the state it found: unset.
  EXPECT_EQ(Env("CORVANEL_ADMIN_PASSWORD"), "<unset>");

  std::string file2 = dir.Write("op2.json", R"({"database": {"path": ")" + dir.path() + R"(/x.db"}, "ports": {"api": 18080, "tls": 18443},
      "environment": {"CORVANEL_ADMIN_PASSWORD": "from-file"},
      "execution": {"action": "admin_reset_password", "email": "a@b.c", "password_file": ")" + pass +
                                                R"(", "confirm": true}})");
  EXPECT_NE(ErrorOf([&] { RunQuintor(file2); }), "");
  EXPECT_EQ(Env("CORVANEL_ADMIN_PASSWORD"), "from-file");
}

}  // namespace
}  // namespace corvanel::app
