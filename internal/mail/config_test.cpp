#include "mail/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

namespace corvanel::mail {
namespace {

Config Valid() {
  Config c;
  c.Host = "smtp.example.com";
  c.Port = 587;
  c.User = "user";
  c.Password = "segredo-super";
  c.From = "Casa <casa@example.com>";
  c.TLS = "starttls";
  return c;
}

TEST(MailConfig, Validate) {
  struct Case {
    const char* name;
    void (*edit)(Config&);
    const char* message;  // nullptr: valid
  };
  const Case cases[] = {
      {"valid", [](Config&) {}, nullptr},
      {"blank host turns mail off, nothing else checked",
       [](Config& c) { c.Host = " \t"; c.Port = -1; c.From = ""; c.TLS = "x"; }, nullptr},
      {"host with line feed", [](Config& c) { c.Host = "smtp\n.example.com"; }, "host ou porta SMTP inválidos"},
      {"host with carriage return", [](Config& c) { c.Host = "smtp\r"; }, "host ou porta SMTP inválidos"},
      {"port 0", [](Config& c) { c.Port = 0; }, "host ou porta SMTP inválidos"},
      {"port 65536", [](Config& c) { c.Port = 65536; }, "host ou porta SMTP inválidos"},
      {"port -1", [](Config& c) { c.Port = -1; }, "host ou porta SMTP inválidos"},
      {"port 65535", [](Config& c) { c.Port = 65535; }, nullptr},
      {"host before sender", [](Config& c) { c.Port = 0; c.From = ""; }, "host ou porta SMTP inválidos"},
      {"empty sender", [](Config& c) { c.From = ""; }, "remetente SMTP inválido"},
      {"two senders", [](Config& c) { c.From = "a@b.com, c@d.com"; }, "remetente SMTP inválido"},
      {"sender with line break", [](Config& c) { c.From = "a@b.com\r\nBcc: x@y.com"; }, "remetente SMTP inválido"},
      {"bare sender", [](Config& c) { c.From = "casa@example.com"; }, nullptr},
      {"sender before TLS", [](Config& c) { c.From = "x"; c.TLS = "ssl"; }, "remetente SMTP inválido"},
      {"upper-case mode", [](Config& c) { c.TLS = "STARTTLS"; }, "CORVANEL_SMTP_TLS deve ser starttls, tls ou none"},
      {"empty mode", [](Config& c) { c.TLS = ""; }, "CORVANEL_SMTP_TLS deve ser starttls, tls ou none"},
      {"implicit TLS", [](Config& c) { c.TLS = "tls"; }, nullptr},
      {"none with user", [](Config& c) { c.TLS = "none"; c.Password = ""; }, "autenticação SMTP exige TLS"},
      {"none with password only", [](Config& c) { c.TLS = "none"; c.User = ""; }, "autenticação SMTP exige TLS"},
      {"none without credentials", [](Config& c) { c.TLS = "none"; c.User = ""; c.Password = ""; }, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = Valid();
    tc.edit(c);
    if (tc.message == nullptr) {
      EXPECT_NO_THROW(c.Validate());
      continue;
    }
    try {
      c.Validate();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), tc.message);
    }
  }
}

TEST(MailConfig, PrintedFormsHideThePassword) {
  Config c = Valid();
  EXPECT_TRUE(c.Enabled());
  EXPECT_EQ(c.String(), "SMTP{Enabled:true TLS:starttls Password:***}");
  std::ostringstream os;
  os << c;
  EXPECT_EQ(os.str(), c.String());
  EXPECT_EQ(fmt::format("{}", c), c.String());

  Config off;
  off.TLS = "none";
  EXPECT_FALSE(off.Enabled());
  EXPECT_EQ(off.String(), "SMTP{Enabled:false TLS:none Password:***}");
}

}  // namespace
}  // namespace corvanel::mail
