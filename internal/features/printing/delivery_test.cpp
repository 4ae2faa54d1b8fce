// The printer address policy and one delivery against fake printers on
// loopback. Private ranges are checked only through the pure policy and an
// injected resolver; nothing here dials anything but 127.0.0.1 or ::1.

#include "features/printing/delivery.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <thread>

#include "testing/fake_printer.h"

namespace corvanel::web::printing {
namespace {

using namespace std::chrono_literals;
using testing::FakePrinter;

// Tests addresses first and deliveries after: printerAddrAllowed and printerAddress are called
// directly with literals and made-up resolvers, then deliverPrint runs against FakePrinter
// servers, and its code and partial flag are compared. The limits are short, so the cases that
// must time out end quickly, except where a stop has to be the only way out. The parse result is
// dereferenced unchecked here, so ip is only for literals known to parse.
netutil::IP ip(const char* text) { return *netutil::IP::Parse(text); }

// The two 300 ms limits are what the cases that never read or never close wait out in full.
const PrintTimeouts kShort{1s, 300ms, 300ms};
const netutil::OwnListeners kNone;  // no listener of this program in the way

env::Resolver fixedResolver(std::vector<const char*> answer) {
  // Ignores the name, the stop and the deadline. The list is captured by value because the
  // function outlives the parameter, and its pointers must stay valid as long, as those of string
  // literals do.
  return [answer](const std::string&, std::stop_token, std::chrono::steady_clock::time_point) {
    std::vector<netutil::IP> out;
    for (const char* a : answer) out.push_back(ip(a));
    return out;
  };
}

TEST(PrinterAddress, Policy) {
  for (const char* allowed : {"192.168.0.50", "10.1.2.3", "172.31.255.1", "172.16.0.1", "127.0.0.1", "127.5.5.5",
                              "::1", "fd00::10", "fc00::1", "::ffff:192.168.1.9"}) {
    EXPECT_TRUE(printerAddrAllowed(ip(allowed))) << allowed;
  }
  for (const char* refused : {"172.32.0.1", "172.15.255.255", "169.254.1.1", "8.8.8.8", "0.0.0.0", "::", "fe80::1",
                              "ff02::1", "224.0.0.1", "2001:db8::1", "::ffff:8.8.8.8"}) {
    EXPECT_FALSE(printerAddrAllowed(ip(refused))) << refused;
  }
}

TEST(PrinterAddress, LiteralsNamesAndTheResolverLimit) {
  // Fails the test when called, which proves that literal addresses are settled without a lookup.
  const env::Resolver never = [](const std::string& h, std::stop_token, auto) -> std::vector<netutil::IP> {
    ADD_FAILURE() << "resolved " << h;
    return {};
  };
  std::stop_source stop;
  // The IPv4-mapped form compares equal to the plain 10.0.0.7.
  EXPECT_EQ(printerAddress(never, stop.get_token(), "::ffff:10.0.0.7"), std::vector{ip("10.0.0.7")});
  for (const char* blocked : {"172.32.0.1", "169.254.1.1", "8.8.8.8", "fe80::1%eth0", "::", "::ffff:8.8.8.8"}) {
    EXPECT_THROW(printerAddress(never, stop.get_token(), blocked), PrinterOutsideNetwork) << blocked;
  }
  // Both addresses come back, in the order the resolver gave them, which is the order deliverPrint
  // dials.
  EXPECT_EQ(printerAddress(fixedResolver({"192.168.0.9", "fd00::9"}), stop.get_token(), "cozinha.local"),
            (std::vector{ip("192.168.0.9"), ip("fd00::9")}));
  EXPECT_THROW(printerAddress(fixedResolver({"192.168.0.9", "8.8.4.4"}), stop.get_token(), "mista.local"),
               PrinterOutsideNetwork);
  EXPECT_THROW(printerAddress(fixedResolver({}), stop.get_token(), "vazia.local"), PrinterNameNotFound);

  // A resolver that takes 3 seconds is given up after 2.
  std::chrono::steady_clock::duration given{};
  const env::Resolver slow = [&](const std::string&, std::stop_token, std::chrono::steady_clock::time_point deadline) {
    given = deadline - std::chrono::steady_clock::now();
    // Wakes 10 ms after the deadline, or after 3 seconds if the deadline were further away, and
    // then returns an allowed address. Only the clock check after the call can turn that answer
    // down.
    std::this_thread::sleep_until(std::min(deadline + 10ms, std::chrono::steady_clock::now() + 3s));
    return std::vector{ip("192.168.0.9")};
  };
  EXPECT_THROW(printerAddress(slow, stop.get_token(), "lenta.local"), PrinterNameNotFound);
  EXPECT_LE(given, 2s);
  // The same late answer seen from a delivery, which costs the test another two seconds.
  EXPECT_EQ(deliverPrint(slow, kNone, stop.get_token(), "lenta.local", 9100, "x", true, kShort).code, "resolve");
  EXPECT_EQ(deliverPrint(never, kNone, stop.get_token(), "8.8.8.8", 9100, "x", true, kShort).code, "blocked");
}

// A printer stored with this program's own port is never dialled: the
// delivery fails as blocked, by address or by name, and the listener gets
// nothing; the same listener on a port the program does not use prints.
TEST(DeliverPrint, NeverDialsTheProgramsOwnListener) {
  FakePrinter server;  // stands in for the program's own HTTP listener
  // Declares the port the fake server really listens on as one of the program's own.
  const auto own = netutil::OwnListeners::Of({":" + std::to_string(server.Port())}, {});
  std::stop_source stop;
  // The literal goes straight to the check, while the name first passes through the resolver.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    const DeliveryResult r =
        deliverPrint(fixedResolver({"127.0.0.1"}), own, stop.get_token(), host, server.Port(), "x", false, kShort);
    EXPECT_EQ(r.code, "blocked") << host;
    EXPECT_FALSE(r.partial) << host;
  }
  // Zero connections shows that the refusal comes before dialling, not after a connection is
  // opened and dropped.
  EXPECT_EQ(server.Connections(), 0);
  // With port 1 as the program's own, the same server accepts the job, so the refusal above came
  // from the port and not from the loopback address.
  const auto elsewhere = netutil::OwnListeners::Of({":1"}, {});
  EXPECT_TRUE(deliverPrint(fixedResolver({}), elsewhere, stop.get_token(), "127.0.0.1", server.Port(), "x", true,
                           kShort).ok());
}

TEST(DeliverPrint, OutcomesAgainstFakePrinters) {
  struct Case {
    const char* name;
    FakePrinter::Mode mode;
    bool confirm;
    std::size_t size;
    const char* code;
    bool partial;
  };
  // The 16 << 20 cases send 16,777,216 bytes, meant to be more than the socket buffers hold. With
  // 2000 bytes the sending could finish into the buffers, and a printer that never reads would not
  // be noticed while writing.
  const std::vector<Case> cases = {
      {"confirming printer", FakePrinter::Mode::Confirm, true, 2000, "", false},
      {"never closes", FakePrinter::Mode::NeverClose, true, 2000, "unconfirmed", true},
      {"never closes, confirmation off", FakePrinter::Mode::NeverClose, false, 2000, "", false},
      {"never reads", FakePrinter::Mode::NeverRead, true, 16 << 20, "write_timeout", true},
      {"resets", FakePrinter::Mode::Reset, true, 16 << 20, "dropped", true},
  };
  std::stop_source stop;
  for (const Case& c : cases) {
    FakePrinter printer(c.mode);
    const std::string bytes(c.size, 'A');
    // An empty resolver is enough, because the host is a literal address and is not looked up.
    DeliveryResult r = deliverPrint(fixedResolver({}), kNone, stop.get_token(), "127.0.0.1", printer.Port(), bytes,
                                    c.confirm, kShort);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.partial, c.partial) << c.name;
    if (c.code == std::string_view("")) {
      // Polls for up to 200 × 5 ms = 1 second, since without confirmation the delivery can return
      // before the fake printer has read everything.
      for (int i = 0; i < 200 && (printer.Received().empty() || printer.Received()[0].size() < c.size); ++i) {
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_EQ(printer.Received().at(0), bytes) << c.name;
    }
  }
  FakePrinter::ClosedPort closed;
  DeliveryResult refused =
      deliverPrint(fixedResolver({}), kNone, stop.get_token(), "127.0.0.1", closed.port, "x", true, kShort);
  EXPECT_EQ(refused.code, "refused");
  // No connection was made, so nothing can have been printed.
  EXPECT_FALSE(refused.partial);
}

TEST(DeliverPrint, StopEndsABlockedDeliveryAtOnce) {
  FakePrinter printer(FakePrinter::Mode::NeverClose);
  std::stop_source stop;
  // Stopped once the printer has the bytes and the delivery waits for its
  // confirmation.
  std::thread stopper([&] {
    // Waits at most 1000 × 5 ms = 5 seconds and then stops the delivery anyway, so a failure here
    // does not hold the test for the full 60 second limits.
    for (int i = 0; i < 1000; ++i) {
      const std::vector<std::string> got = printer.Received();
      if (!got.empty() && got[0] == "abc") break;
      std::this_thread::sleep_for(5ms);
    }
    stop.request_stop();
  });
  // With 60 seconds for writing and confirming, only the stop can end this soon; running into a
  // limit would give "unconfirmed" instead of "cancelled".
  DeliveryResult r = deliverPrint(fixedResolver({}), kNone, stop.get_token(), "127.0.0.1", printer.Port(), "abc",
                                  true, PrintTimeouts{1s, 60s, 60s});
  // The thread has to be joined before it is destroyed, or the program terminates.
  stopper.join();
  EXPECT_EQ(r.code, "cancelled");
  EXPECT_TRUE(r.partial);
}

TEST(DeliverPrint, IPv6Loopback) {
  if (!testing::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  FakePrinter printer(FakePrinter::Mode::Confirm, "::1");
  std::stop_source stop;
  EXPECT_TRUE(
      deliverPrint(fixedResolver({}), kNone, stop.get_token(), "::1", printer.Port(), "v6", true, kShort).ok());
  EXPECT_EQ(printer.Received().at(0), "v6");
}

TEST(PrintErrorMessages, EveryCodeHasItsMessage) {
  // The list is written out by hand, so a new code must be added here to be covered; at() throws
  // when a message is missing.
  for (const char* code : {"blocked", "resolve", "refused", "timeout", "unreachable", "connect", "write_timeout",
                           "dropped", "unconfirmed", "cancelled", "document"}) {
    EXPECT_FALSE(printErrorMessages().at(code).empty()) << code;
  }
}

}  // namespace
}  // namespace corvanel::web::printing
