#include "mail/address.h"

#include <gtest/gtest.h>

namespace corvanel::mail {
namespace {

TEST(ParseAddress, Accepts) {
  struct Case {
    const char* in;
    const char* name;
    const char* addr;
  };
  const Case cases[] = {
      {"a@b.com", "", "a@b.com"},
      {"  first.last@example.com\t", "", "first.last@example.com"},
      {"<a@b.com>", "", "a@b.com"},
      {"Casa Nova <pedidos@casa.com.br>", "Casa Nova", "pedidos@casa.com.br"},
      {"Casa<pedidos@casa.com.br>", "Casa", "pedidos@casa.com.br"},
      {"\"Silva, Ana\" <ana@x.io>", "Silva, Ana", "ana@x.io"},
      {"\"Ana \\\"A\\\"\" <ana@x.io>", "Ana \"A\"", "ana@x.io"},
      {"Joã o.Bar <j@x.io>", "Joã o.Bar", "j@x.io"},
      {"\"quoted local\"@x.io", "", "quoted local@x.io"},
      {"user@[192.168.0.1]", "", "user@[192.168.0.1]"},
      {"José <josé@café.br>", "José", "josé@café.br"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Address a = ParseAddress(c.in);
    EXPECT_EQ(a.Name, c.name);
    EXPECT_EQ(a.Address, c.addr);
  }
}

TEST(ParseAddress, Rejects) {
  const char* bad[] = {
      "",
      "   ",
      "plainname",
      "Full Name",
      "a@",
      "@b.com",
      "a..b@c.com",
      ".a@c.com",
      "a.@c.com",
      "a@b.com, c@d.com",
      "a@b.com c@d.com",
      "Name <a@b.com",
      "Name <a@b.com> x",
      "Name <>",
      "\"\"@x.io",
      "\"unclosed@x.io",
      "a b@c.com",
      "user@[not-an-ip]",
      "grupo: a@b.com;",
      "a@b.com (comment)",
      "\xff@x.io",
  };
  for (const char* in : bad) {
    SCOPED_TRACE(in);
    EXPECT_THROW(ParseAddress(in), AddressError);
  }
}

}  // namespace
}  // namespace corvanel::mail
