#include "push/endpoint.h"

#include <gtest/gtest.h>

#include "push/error.h"

namespace corvanel::push {
namespace {

TEST(ValidateEndpoint, Rules) {
  struct Case {
    std::string endpoint;
    const char* message;  // nullptr: accepted
  };
  const std::string longPath = "https://push.example.com/" + std::string(4096, 'a');
  const Case cases[] = {
      {"https://fcm.googleapis.com/fcm/send/abc:def", nullptr},
      {"HTTPS://updates.push.services.mozilla.com/wpush/v2/x", nullptr},
      {"https://203.0.113.7/push", nullptr},
      {"https://push.example.com:8443/x?y=1", nullptr},
      {longPath.substr(0, 4096), nullptr},
      {"http://push.example.com/x", "invalid HTTPS push endpoint"},
      {"https://user@push.example.com/x", "invalid HTTPS push endpoint"},
      {"https://user:pw@push.example.com/x", "invalid HTTPS push endpoint"},
      {"https://push.example.com/x#frag", "invalid HTTPS push endpoint"},
      {longPath.substr(0, 4097), "invalid HTTPS push endpoint"},
      {"https:///only-path", "invalid HTTPS push endpoint"},
      {"https://:443/x", "invalid HTTPS push endpoint"},
      {"not a url", "invalid HTTPS push endpoint"},
      {"https://bad host/x", "invalid HTTPS push endpoint"},
      {"https://10.1.2.3/x", "private push endpoint"},
      {"https://[fe80::1]/x", "private push endpoint"},
      {"https://127.0.0.1:8443/x", "private push endpoint"},
      {"https://[::ffff:192.168.1.1]/x", "private push endpoint"},
      {"https://0.0.0.0/x", "private push endpoint"},
      {"https://localhost/x", "local push endpoint"},
      {"https://localhost:9000/x", "local push endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint.substr(0, 60));
    if (!c.message) {
      EXPECT_NO_THROW(ValidateEndpoint(c.endpoint));
      continue;
    }
    try {
      ValidateEndpoint(c.endpoint);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(PublicIP, Classes) {
  struct Case {
    const char* ip;
    bool isPublic;
  };
  const Case cases[] = {
      {"8.8.8.8", true},          {"203.0.113.7", true},      {"2001:4860:4860::8888", true},
      {"172.32.0.1", true},       {"0.0.0.0", false},         {"::", false},
      {"255.255.255.255", false}, {"224.0.0.1", false},       {"239.255.255.250", false},
      {"ff02::1", false},         {"10.0.0.1", false},        {"172.16.5.4", false},
      {"172.31.255.255", false},  {"192.168.0.1", false},     {"fc00::1", false},
      {"fd12:3456::1", false},    {"127.0.0.1", false},       {"127.255.0.9", false},
      {"::1", false},             {"169.254.169.254", false}, {"fe80::1", false},
      {"::ffff:10.0.0.1", false}, {"::ffff:8.8.8.8", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    const auto ip = netutil::IP::Parse(c.ip);
    ASSERT_TRUE(ip);
    EXPECT_EQ(PublicIP(*ip), c.isPublic);
  }
}

}  // namespace
}  // namespace corvanel::push
