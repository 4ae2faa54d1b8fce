// The signature header against the Standard Webhooks scheme's published
// example, and its sensitivity to every signed part.

#include <gtest/gtest.h>

#include <string>

#include "webhooks/signature.h"

namespace corvanel::webhooks {
namespace {

// The scheme's example secret "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw",
// decoded.
const std::string kSecret("\x31\xf2\x90\xf6\xbf\x06\x29\x8a\xab\x4f\x08\xd4\x3c\x3f\x08\x2c\xf6\x48\xa3\x62\xda\x2d\xa4\xb0",
                          24);

TEST(SignatureTest, KnownVector) {
  EXPECT_EQ(Sign(kSecret, "msg_p5jXN8AQM9LWM0D4loKWxJek", 1614265330, R"({"test": 2432232314})"),
            "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=");
}

TEST(SignatureTest, EveryPartIsSigned) {
  const std::string body = "{\"a\":1}";
  const std::string base = Sign(kSecret, "msg_1", 100, body);
  EXPECT_EQ(Sign(kSecret, "msg_1", 100, body), base);
  EXPECT_NE(Sign(kSecret, "msg_2", 100, body), base);
  EXPECT_NE(Sign(kSecret, "msg_1", 101, body), base);
  EXPECT_NE(Sign(kSecret, "msg_1", 100, "{\"a\":2}"), base);
  EXPECT_NE(Sign(kSecret.substr(1), "msg_1", 100, body), base);
  // A 32-byte digest is 44 Base64 characters with one "=".
  EXPECT_EQ(base.size(), 3u + 44u);
  EXPECT_EQ(base.back(), '=');
}

}  // namespace
}  // namespace corvanel::webhooks
