#include "platform/wireless.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvanel::platform {
namespace {

using std::chrono::steady_clock;
using testing::HasSubstr;

steady_clock::time_point Soon() { return steady_clock::now() + std::chrono::seconds(10); }

TEST(RunCommand, PassesArgumentsWithoutAShellAndReturnsTheOutput) {
  EXPECT_EQ(RunCommand("printf", {"%s|", "a b", "$(id); x", "*"}, Soon()), "a b|$(id); x|*|");
  EXPECT_THAT(RunCommand("env", {}, Soon()), HasSubstr("LC_ALL=C.UTF-8\n"));
  EXPECT_EQ(RunCommand("printf", {"Conte\\372do"}, Soon()), "Conte\xEF\xBF\xBD" "do");
}

TEST(RunCommand, FailsOnExitStatusMissingProgramAndTimeLimit) {
  const auto message = [](const std::string& program, const std::vector<std::string>& args,
                          steady_clock::time_point deadline) {
    try {
      RunCommand(program, args, deadline);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message("false", {}, Soon()), "false: exit status 1");
  EXPECT_THAT(message("corvanel-no-such-program", {}, Soon()), HasSubstr("corvanel-no-such-program: "));
  EXPECT_EQ(message("sleep", {"30"}, steady_clock::now() + std::chrono::milliseconds(100)),
            "sleep: time limit exceeded");
}

TEST(DecodeLocalOutput, KeepsUTF8AndReplacesStrayBytes) {
  EXPECT_EQ(DecodeLocalOutput(""), "");
  EXPECT_EQ(DecodeLocalOutput("Conteúdo da Chave"), "Conteúdo da Chave");
  EXPECT_EQ(DecodeLocalOutput("a\xA3" "b\xC3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(KeyValue, MatchesKeysIgnoringCaseAndKeepsColonsInValues) {
  const std::string out = "    Name : Wi-Fi\r\n    SSID : Bar: do Zé\r\n    BSSID : aa:bb\r\nno colon here\n";
  EXPECT_EQ(KeyValue(out, {"ssid"}), "Bar: do Zé");
  EXPECT_EQ(KeyValue(out, {"Missing", "NAME"}), "Wi-Fi");
  EXPECT_EQ(KeyValue(out, {"Key Content"}), "");
}

// A fake nmcli: answers each subcommand from a table and records the calls.
struct FakeNmcli {
  std::map<std::string, std::string> answers;  // "active" and "profile"
  std::vector<std::vector<std::string>> calls;
  std::vector<steady_clock::time_point> deadlines;

  CommandRunner Runner() {
    return [this](const std::string& program, const std::vector<std::string>& args, steady_clock::time_point d) {
      EXPECT_EQ(program, "nmcli");
      calls.push_back(args);
      deadlines.push_back(d);
      const std::string which = args.back() == "--active" ? "active" : "profile";
      const auto it = answers.find(which);
      if (it == answers.end()) throw std::runtime_error("nmcli: exit status 10");
      return it->second;
    };
  }
};

constexpr const char* kActive =
    "6c1a1f86-5e6e-4f71-a0b1-2f3a9e0d7c11:802-3-ethernet\n"
    "0b6f2c1e-7d2a-4a8e-9a55-1c2d3e4f5a6b:802-11-wireless\n";

TEST(DetectWifi, ReadsTheActiveProfilesNameAndKey) {
  FakeNmcli nm;
  nm.answers["active"] = kActive;
  nm.answers["profile"] =
      "802-11-wireless.ssid:Bar: do Zé\n802-11-wireless.mode:infrastructure\n"
      "802-11-wireless-security.key-mgmt:wpa-psk\n802-11-wireless-security.psk:s3nha forte\n";
  const WifiNetwork net = DetectWifi(nm.Runner());
  EXPECT_EQ(net.SSID, "Bar: do Zé");
  EXPECT_EQ(net.Password, "s3nha forte");
  ASSERT_EQ(nm.calls.size(), 2u);
  EXPECT_EQ(nm.calls[1].back(), "0b6f2c1e-7d2a-4a8e-9a55-1c2d3e4f5a6b");
  EXPECT_EQ(nm.calls[1][nm.calls[1].size() - 2], "uuid");
  EXPECT_EQ(nm.calls[1][0], "-s");
  EXPECT_EQ(nm.deadlines[0], nm.deadlines[1]);  // one limit for both commands
  EXPECT_LE(nm.deadlines[0], steady_clock::now() + std::chrono::seconds(3));
}

TEST(DetectWifi, NamesWhatIsMissing) {
  const std::string profileNoKey = "802-11-wireless.ssid:Casa\n802-11-wireless-security.key-mgmt:wpa-psk\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> answers;
    const char* message;
  } cases[] = {
      {"nmcli fails", {}, "Wi-Fi local indisponível"},
      {"wired only", {{"active", "6c1a1f86-5e6e-4f71-a0b1-2f3a9e0d7c11:802-3-ethernet\n"}}, "Nenhum Wi-Fi conectado"},
      {"odd uuid", {{"active", "--help:802-11-wireless\n"}}, "Nenhum Wi-Fi conectado"},
      {"profile fails", {{"active", kActive}}, "Perfil Wi-Fi indisponível"},
      {"no ssid", {{"active", kActive}, {"profile", "802-11-wireless.mode:ap\n"}}, "Nenhum Wi-Fi conectado"},
      {"no key", {{"active", kActive}, {"profile", profileNoKey}}, "Senha do Wi-Fi indisponível"},
      {"hidden key",
       {{"active", kActive}, {"profile", profileNoKey + "802-11-wireless-security.psk:<hidden>\n"}},
       "Senha do Wi-Fi indisponível"},
  };
  for (const Case& c : cases) {
    FakeNmcli nm;
    nm.answers = c.answers;
    try {
      DetectWifi(nm.Runner());
      ADD_FAILURE() << c.name << ": no error";
    } catch (const WifiError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvanel::platform
