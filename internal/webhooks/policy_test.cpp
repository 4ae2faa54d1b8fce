// The destination policy: which addresses an endpoint may reach, the
// authorised networks, and the check of an address when it is saved.

#include "webhooks/policy.h"

#include <gtest/gtest.h>

namespace corvanel::webhooks {
namespace {

// Written out again because the originals are private to policy.cpp. A change of wording there has
// to be repeated here on purpose.
const char* const kReserved = "faixa reservada que nunca recebe webhooks.";
const char* const kHTTPS = "fora da rede local o destino precisa usar https://.";
const char* const kLAN = "endereço da rede local; marque “Permitir rede local” no destino.";
const char* const kNetworks = "fora das redes autorizadas do estabelecimento (Cadastros › Redes).";

// Goes through ParseLAN, so the cases hold the same prefixes real settings would give. A mistyped
// network is skipped silently and leaves a shorter list, which may change what a case proves.
std::vector<netutil::IPNet> Nets(std::vector<std::string> texts) { return ParseLAN(texts); }

// Each row sets one address against one policy; neighbouring rows often differ in a single
// setting, to show which rule decides.
TEST(Policy, CheckTable) {
  struct Case {
    const char* addr;
    // Filled by position: HTTPS, AllowLAN, then the networks. {false, true, …} is an http
    // destination with the local network allowed.
    Policy policy;
    const char* reason;   // nullptr: allowed
    const char* shownAs;  // the refused address as reported
  };
  const Case cases[] = {
      {"8.8.8.8", {true, false, {}}, nullptr, ""},
      {"8.8.8.8", {false, true, Nets({"8.0.0.0/8"})}, kHTTPS, "8.8.8.8"},
      {"2001:4860:4860::8888", {true, false, {}}, nullptr, ""},
      {"192.168.0.10", {false, true, Nets({"192.168.0.0/24"})}, nullptr, ""},
      {"192.168.0.10", {true, true, Nets({"192.168.0.0/24"})}, nullptr, ""},
      {"192.168.0.10", {false, true, Nets({"192.0.0.0/7"})}, kNetworks, "192.168.0.10"},
      {"192.168.0.10", {true, false, Nets({"192.168.0.0/24"})}, kLAN, "192.168.0.10"},
      {"127.0.0.1", {true, true, Nets({"127.0.0.1"})}, nullptr, ""},
      {"127.0.0.1", {true, true, Nets({"0.0.0.0/0"})}, kNetworks, "127.0.0.1"},
      {"::1", {true, true, Nets({"::1"})}, nullptr, ""},
      {"100.64.0.1", {true, false, {}}, kLAN, "100.64.0.1"},
      {"2001:db8::1", {true, false, {}}, kLAN, "2001:db8::1"},
      {"fe80::1", {false, true, Nets({"fe80::/10"})}, kNetworks, "fe80::1"},
      {"fe80::1", {false, true, Nets({"fe80::/64"})}, nullptr, ""},
      {"169.254.169.254", {true, true, Nets({"169.254.0.0/16"})}, kReserved, "169.254.169.254"},
      {"::ffff:169.254.169.254", {true, true, Nets({"169.254.0.0/16"})}, kReserved, "169.254.169.254"},
      {"::ffff:192.168.0.10", {false, true, Nets({"192.168.0.0/24"})}, nullptr, ""},
      {"0.0.0.0", {true, true, Nets({"0.0.0.0/8"})}, kReserved, "0.0.0.0"},
      {"::", {true, true, {}}, kReserved, "::"},
      {"224.0.0.1", {true, true, Nets({"224.0.0.0/8"})}, kReserved, "224.0.0.1"},
      {"255.255.255.255", {true, true, {}}, kReserved, "255.255.255.255"},
      {"ff02::1", {true, true, {}}, kReserved, "ff02::1"},
      {"fd00:ec2::254", {true, true, Nets({"fd00::/8"})}, kReserved, "fd00:ec2::254"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    // Parse returns an optional that is dereferenced unchecked, so every address in the table must
    // be well formed.
    const auto refusal = c.policy.Check(*netutil::IP::Parse(c.addr));
    if (c.reason == nullptr) {
      // The message after << is evaluated only when the expectation fails, that is, when there is
      // a refusal to read from.
      EXPECT_FALSE(refusal) << refusal->what();
      continue;
    }
    // ASSERT, because the lines below read through `refusal`.
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->Reason, c.reason);
    EXPECT_EQ(refusal->Addr.String(), c.shownAs);
    // Checks the full wording as well as the parts, since WithoutAddress finds the address by that
    // wording.
    EXPECT_EQ(std::string(refusal->what()), std::string("Endereço bloqueado (") + c.shownAs + "): " + c.reason);
  }
}

TEST(Policy, Public) {
  for (const char* a : {"8.8.8.8", "1.1.1.1", "2001:4860:4860::8888", "::ffff:8.8.4.4"}) {
    EXPECT_TRUE(Public(*netutil::IP::Parse(a))) << a;
  }
  for (const char* a : {"10.1.2.3", "172.16.0.1", "192.168.1.1", "127.0.0.1", "169.254.1.1", "100.64.0.1",
                        "192.0.2.1", "198.18.0.1", "203.0.113.9", "255.255.255.255", "::1", "::", "64:ff9b::1",
                        "2002::1", "2001:db8::1", "fc00::1", "fe80::1", "ff02::1", "::1.2.3.4"}) {
    EXPECT_FALSE(Public(*netutil::IP::Parse(a))) << a;
  }
}

// Eight texts go in and five networks come out, in the same order; "junk", the /33 and the empty
// text vanish without an error.
TEST(Policy, ParseLAN) {
  const auto nets = ParseLAN({" 192.168.1.7/24 ", "10.0.0.5", "::ffff:10.1.2.3", "fd00::1", "fd00:1::/48", "junk",
                              "10.0.0.0/33", ""});
  std::vector<std::string> got;
  for (const auto& n : nets) got.push_back(n.String());
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.0/24", "10.0.0.5/32", "10.1.2.3/32", "fd00::1/128",
                                           "fd00:1::/48"}));
}

// Each row gives a URL with its settings and either the address returned or the exact message
// thrown. As the first failed check decides the message, a row also fixes the order of the checks.
TEST(Policy, ValidateURL) {
  const auto home = Nets({"192.168.0.0/24"});
  const auto loop = Nets({"127.0.0.1"});
  const auto link = Nets({"169.254.0.0/16"});
  const std::vector<netutil::IPNet> none;
  const std::string example = "Endereço inválido. Exemplo: https://erp.exemplo.com.br/webhooks/corvanel";
  const std::string spaces = "Endereço inválido: use até 2048 caracteres, sem espaços.";
  const std::string port = "Porta inválida no endereço.";
  const std::string refused = "Este destino não pode receber webhooks (";
  struct Case {
    std::string url;
    bool allowLAN;
    // A reference, so rows can share the lists above. Lists made inside a row also last as long as
    // `cases`, because brace initialisation of the struct extends the life of a temporary bound to
    // the member.
    const std::vector<netutil::IPNet>& lan;
    std::string want;  // the normalised address, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"  HTTPS://Hooks.Example.com/in?x=1  ", false, none, "https://Hooks.Example.com/in?x=1", true},
      {"https://internal.example/in", false, none, "https://internal.example/in", true},  // checked when dialled
      {" \t", false, none, "Informe o endereço do destino.", false},
      {"https://a.example/" + std::string(2030, 'a'), false, none, "https://a.example/" + std::string(2030, 'a'), true},
      {"https://a.example/" + std::string(2031, 'a'), false, none, spaces, false},
      {"https://a.example/a b", false, none, spaces, false},
      {"https://a.example/a\u00a0b", false, none, spaces, false},
      {"https://a.example/a\u0085b", false, none, spaces, false},
      {"https://a.example/a\x7f", false, none, spaces, false},
      {"hooks.example.com/in", false, none, example, false},
      {"https://:443/in", false, none, example, false},
      {"https:opaque", false, none, example, false},
      {"ftp://a.example/in", false, none, "O endereço precisa começar com https:// (ou http:// na rede local).", false},
      {"https://u:p@a.example/in", false, none,
       "Não coloque usuário e senha no endereço: a assinatura já autentica o envio.", false},
      {"https://a.example/in#x", false, none, "O endereço não pode ter # (fragmento).", false},
      {"https://a.example/in#", false, none, "O endereço não pode ter # (fragmento).", false},
      {"https://a.example:0/in", false, none, port, false},
      {"https://a.example:70000/in", false, none, port, false},
      {"https://a.example:8443/in", false, none, "https://a.example:8443/in", true},
      {"http://a.example/in", false, none,
       "Endereço http:// só é aceito na rede local: marque “Permitir rede local” ou use https://.", false},
      {"http://192.168.0.10/hook", true, home, "http://192.168.0.10/hook", true},
      {"http://192.168.0.10/hook", true, Nets({"192.0.0.0/7"}),
       refused + "192.168.0.10): fora das redes autorizadas do estabelecimento (Cadastros › Redes).", false},
      {"https://127.0.0.1/in", true, loop, "https://127.0.0.1/in", true},
      {"https://localhost/in", true, loop, "https://localhost/in", true},
      {"https://App.Localhost./in", true, loop, "https://App.Localhost./in", true},
      {"https://localhost/in", true, home,
       refused + "127.0.0.1): fora das redes autorizadas do estabelecimento (Cadastros › Redes).", false},
      {"https://app.localhost/in", false, none,
       refused + "127.0.0.1): endereço da rede local; marque “Permitir rede local” no destino.", false},
      {"https://169.254.169.254/latest", true, link,
       refused + "169.254.169.254): faixa reservada que nunca recebe webhooks.", false},
      {"https://[::ffff:169.254.169.254]/latest", true, link,
       refused + "169.254.169.254): faixa reservada que nunca recebe webhooks.", false},
      {"http://8.8.8.8/in", true, none,
       refused + "8.8.8.8): fora da rede local o destino precisa usar https://.", false},
      {"https://[fe80::1%25eth0]/in", true, Nets({"fe80::/64"}), "https://[fe80::1%25eth0]/in", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      // The listeners argument is left at its default, so a refusal here comes from the text
      // checks or the policy.
      const std::string got = ValidateURL(c.url, c.allowLAN, c.lan);
      // Reached only when nothing was thrown, so a row that expects an error fails here even
      // before the texts are compared.
      EXPECT_TRUE(c.ok) << "accepted as " << got;
      EXPECT_EQ(got, c.want);
    } catch (const ErrURL& e) {
      EXPECT_FALSE(c.ok) << e.what();
      // One side is a std::string, so the characters are compared, not the pointers.
      EXPECT_EQ(e.what(), c.want);
    }
  }
}

// Every spelling of an address that the resolver and libcurl read as one is
// checked as that address when the destination is saved, like its usual
// dotted form: loopback spelled "127.1" or "2130706433" is local, refused
// without the local network and outside the authorised networks.
TEST(Policy, ValidateURLReadsEverySpellingOfAnAddress) {
  const std::string local = "Este destino não pode receber webhooks (127.0.0.1): endereço da rede local; marque "
                            "“Permitir rede local” no destino.";
  const std::string outside = "Este destino não pode receber webhooks (127.0.0.1): fora das redes autorizadas do "
                              "estabelecimento (Cadastros › Redes).";
  // /8 is the widest IPv4 network that still authorises anything, so this also tests that limit
  // from the accepted side.
  const auto loop = Nets({"127.0.0.0/8"});
  const auto home = Nets({"192.168.0.0/24"});
  for (const char* host : {"127.1", "127.0.1", "2130706433", "0x7f000001", "0X7F000001", "017700000001",
                           "0177.0.0.1", "0x7f.0.0.1", "127.000.000.001", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]"}) {
    const std::string url = "https://" + std::string(host) + "/in";
    SCOPED_TRACE(url);
    try {
      ValidateURL(url, false, {});
      // ADD_FAILURE records the failure and carries on, so the second check still runs for the
      // same spelling.
      ADD_FAILURE() << "accepted without the local network";
    } catch (const ErrURL& e) {
      EXPECT_EQ(e.what(), local);
    }
    try {
      // Same URL, but with the local network allowed and a list without loopback. The different
      // message proves that the number was read as an address and compared with the networks.
      ValidateURL(url, true, home);
      ADD_FAILURE() << "accepted outside the authorised networks";
    } catch (const ErrURL& e) {
      EXPECT_EQ(e.what(), outside);
    }
    // With loopback authorised it is a destination like 127.0.0.1, kept as typed.
    EXPECT_EQ(ValidateURL(url, true, loop), url);
  }
  // Other ranges spelled the same way.
  EXPECT_THROW(ValidateURL("https://0/in", true, loop), ErrURL);           // 0.0.0.0
  // a9 is 169 and fe is 254. The network around it is authorised, so only the refused ranges can
  // stop it.
  EXPECT_THROW(ValidateURL("https://0xa9fea9fe/in", true, Nets({"169.254.0.0/16"})), ErrURL);  // 169.254.169.254
  // 192 × 16777216 + 168 × 65536 + 10 gives this number. It lies inside `home`, which also makes
  // http acceptable.
  EXPECT_EQ(ValidateURL("http://3232235530/in", true, home), "http://3232235530/in");  // 192.168.0.10
  // Allowing the local network lets http through the scheme check, but the address turns out to be
  // public, and for those Check demands https.
  EXPECT_THROW(ValidateURL("http://134744072/in", true, home), ErrURL);  // 8.8.8.8 over http
  // Names stay names, checked when dialled.
  for (const char* name : {"https://127.0.0.1.nip.io/in", "https://0x7f000001.example/in", "https://cafe/in"}) {
    // Each looks partly like an address: dotted digits at the start, a 0x label, or only hex
    // letters. None is a complete one, so they pass even with the local network off.
    EXPECT_EQ(ValidateURL(name, false, {}), name);
  }
}

// This program's own listeners never receive webhooks: their port on
// loopback, on the unspecified address or on any address of this machine is
// refused, with the port the scheme implies when none is written; another
// port here, or the same port on another device, stays a destination.
TEST(Policy, ValidateURLRefusesTheProgramsOwnListeners) {
  const netutil::OwnListeners own = netutil::OwnListeners::Of(
      {":8080", "192.168.0.10:8443", ":80"},
      [] { return std::vector{*netutil::IP::Parse("192.168.0.10"), *netutil::IP::Parse("fd00::10")}; });
  // Authorises every address used in the table; a refusal can then come only from the listener
  // check.
  const auto lan = Nets({"127.0.0.0/8", "::1/128", "192.168.0.0/24", "fd00::/64"});
  const std::string ownPort = "): porta do próprio Corvanel neste computador.";
  struct Case {
    const char* url;
    const char* refusedAs;  // the address in the refusal, or nullptr when accepted
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/hook", "127.0.0.1"},
      {"http://127.1:8080/hook", "127.0.0.1"},
      {"http://2130706433:8080/hook", "127.0.0.1"},
      {"http://localhost:8080/hook", "127.0.0.1"},
      {"http://[::1]:8080/hook", "::1"},
      {"http://192.168.0.10:8080/hook", "192.168.0.10"},
      {"http://3232235530:8080/hook", "192.168.0.10"},
      {"http://[fd00::10]:8080/hook", "fd00::10"},
      {"https://192.168.0.10:8443/hook", "192.168.0.10"},
      {"http://192.168.0.10/hook", "192.168.0.10"},  // port 80, a listener here
      {"http://127.0.0.1:9000/hook", nullptr},
      {"https://192.168.0.10/hook", nullptr},  // port 443: none of ours
      {"http://192.168.0.20:8080/hook", nullptr},
      {"http://192.168.0.20/hook", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      const std::string got = ValidateURL(c.url, true, lan, own);
      EXPECT_EQ(c.refusedAs, nullptr) << "accepted as " << got;
    } catch (const ErrURL& e) {
      // Must stop the test when null, because the next line builds a std::string from the pointer.
      ASSERT_NE(c.refusedAs, nullptr) << e.what();
      EXPECT_EQ(e.what(), "Este destino não pode receber webhooks (" + std::string(c.refusedAs) + ownPort);
    }
  }
  // The policy speaks first: an address it refuses is refused for its reason.
  try {
    // Both refusals would apply: 8080 on loopback is a listener, and the local network is off. The
    // text expected below is the policy's.
    ValidateURL("https://127.0.0.1:8080/hook", false, {}, own);
    ADD_FAILURE() << "accepted";
  } catch (const ErrURL& e) {
    EXPECT_NE(std::string(e.what()).find("Permitir rede local"), std::string::npos) << e.what();
  }
}

// Covers the rewritten form and the texts that must come back untouched, among them an empty one
// and one whose bracket is never closed.
TEST(WithoutAddress, LeavesOnlyTheReason) {
  // An empty pair of brackets still counts as a refusal and is removed. "(sem fim" has no "): "
  // after it, so there is no telling where the reason starts and the text stays whole.
  const std::pair<std::string, std::string> cases[] = {
      {"Endereço bloqueado (10.0.0.1): endereço da rede local.", "Endereço bloqueado: endereço da rede local."},
      {"Endereço bloqueado (2001:db8::1): fora da rede local o destino precisa usar https://.",
       "Endereço bloqueado: fora da rede local o destino precisa usar https://."},
      {"Endereço bloqueado (): endereço de conexão ilegível.", "Endereço bloqueado: endereço de conexão ilegível."},
      {"O destino respondeu HTTP 500.", "O destino respondeu HTTP 500."},
      {"Endereço bloqueado (sem fim", "Endereço bloqueado (sem fim"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(WithoutAddress(in), want) << in;
  // Uses a real BlockedError instead of a typed text, so a change to the constructor's wording
  // fails here if WithoutAddress does not follow.
  EXPECT_EQ(WithoutAddress(BlockedError(*netutil::IP::Parse("192.168.1.5"), "x").what()), "Endereço bloqueado: x");
}

}  // namespace
}  // namespace corvanel::webhooks
