// The real environment: its members are set and work, and a test can
// replace one member of a copy while the others stay real.

#include "env/env.h"

#include <gtest/gtest.h>

#include <array>

namespace corvanel::env {
namespace {

using namespace std::chrono_literals;

TEST(Env, DefaultIsRealAndACopyTakesReplacements) {
  Env e = Env::Default();
  ASSERT_TRUE(e.now && e.random && e.resolve && e.run);

  const Time before = std::chrono::system_clock::now();
  EXPECT_GE(e.now(), before);

  std::array<std::uint8_t, 32> a{}, b{};
  e.random(a);
  e.random(b);
  EXPECT_NE(a, b) << "two draws of 256 bits never repeat";
  EXPECT_NE(a, (std::array<std::uint8_t, 32>{}));

  EXPECT_EQ(e.run("printf", {"%s", "ok"}, std::chrono::steady_clock::now() + 5s), "ok");

  const Time fixed = Time{} + 1000h;
  Env fake = e;
  fake.now = [fixed] { return fixed; };
  EXPECT_EQ(fake.now(), fixed);
  EXPECT_NE(Env::Default().now(), fixed);
}

TEST(Env, TheDefaultResolverResolvesAddressLiterals) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (const std::string host : {"127.0.0.1", "::1"}) {
    const auto ips = Env::Default().resolve(host, {}, deadline);
    ASSERT_EQ(ips.size(), 1u) << host;
    EXPECT_EQ(ips[0].String(), host);
  }
}

}  // namespace
}  // namespace corvanel::env
