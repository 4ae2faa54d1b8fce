#include "netutil/url.h"

#include <gtest/gtest.h>

namespace corvanel::netutil {
namespace {

TEST(ParseURL, SplitsEveryPart) {
  const URL u = ParseURL("HTTPS://user:pw@[fe80::1]:8443/a%20b/c?x=1&y#frag%21");
  EXPECT_EQ(u.Scheme, "https");
  ASSERT_TRUE(u.User.has_value());
  EXPECT_EQ(*u.User, "user:pw");
  EXPECT_EQ(u.Host, "[fe80::1]:8443");
  EXPECT_EQ(u.Hostname(), "fe80::1");
  EXPECT_EQ(u.Port(), "8443");
  EXPECT_EQ(u.Path, "/a b/c");
  EXPECT_EQ(u.RawPath, "/a%20b/c");
  EXPECT_EQ(u.RawQuery, "x=1&y");
  EXPECT_TRUE(u.HasQuery());
  EXPECT_TRUE(u.HasFragment);
  EXPECT_EQ(u.Fragment, "frag!");
}

TEST(ParseURL, PresenceOfQueryFragmentAndUser) {
  struct Case {
    const char* raw;
    bool query, force, fragment, user;
    const char* host;
    const char* path;
  };
  const Case cases[] = {
      {"http://h", false, false, false, false, "h", ""},
      {"http://h/", false, false, false, false, "h", "/"},
      {"http://h/?", true, true, false, false, "h", "/"},
      {"http://h?", true, true, false, false, "h", ""},
      {"http://h/#", false, false, true, false, "h", "/"},
      {"http://@h", false, false, false, true, "h", ""},
      {"http://a@b@h:1", false, false, false, true, "h:1", ""},
      {"http://h:", false, false, false, false, "h:", ""},
      {"//h/p", false, false, false, false, "h", "/p"},
      {"/just/path", false, false, false, false, "", "/just/path"},
      {"", false, false, false, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const URL u = ParseURL(c.raw);
    EXPECT_EQ(u.HasQuery(), c.query);
    EXPECT_EQ(u.ForceQuery, c.force);
    EXPECT_EQ(u.HasFragment, c.fragment);
    EXPECT_EQ(u.User.has_value(), c.user);
    EXPECT_EQ(u.Host, c.host);
    EXPECT_EQ(u.Path, c.path);
  }
}

TEST(ParseURL, OpaqueAndSchemeEdges) {
  // "scheme:rest" without "//" has no host.
  URL u = ParseURL("https:example.com");
  EXPECT_EQ(u.Scheme, "https");
  EXPECT_EQ(u.Opaque, "example.com");
  EXPECT_EQ(u.Host, "");
  u = ParseURL("localhost:8080");
  EXPECT_EQ(u.Scheme, "localhost");
  EXPECT_EQ(u.Opaque, "8080");
  // A digit first means no scheme at all.
  u = ParseURL("1http/x");
  EXPECT_EQ(u.Scheme, "");
  EXPECT_EQ(u.Path, "1http/x");
}

TEST(ParseURL, Rejects) {
  const char* bad[] = {
      "http://a b/",            // space in host
      "http://h\x01/",          // control character
      "http://h/\x7f",          // DEL anywhere
      "http://h/#a\nb",         // control character in the fragment
      "http://h:80a/",          // non-numeric port
      "http://[::1]:x/",        // non-numeric port after brackets
      "http://[::1/",           // missing bracket
      "http://us er@h/",        // bad user information
      "http://h/%zz",           // bad escape in the path
      "http://h/%4",            // truncated escape
      "http://h%00/",           // escaped control character in the host
      "http://%41b/",           // escaped ASCII in the host
      "http://h/#%g0",          // bad escape in the fragment
      ":foo",                   // missing scheme
      "192.168.0.1:8080/x",     // colon in the first path segment
  };
  for (const char* raw : bad) {
    SCOPED_TRACE(raw);
    EXPECT_THROW(ParseURL(raw), URLError);
  }
}

TEST(ParseURL, ErrorText) {
  try {
    ParseURL("http://a b");
    FAIL();
  } catch (const URLError& e) {
    EXPECT_STREQ(e.what(), "parse \"http://a b\": invalid character \" \" in host name");
  }
}

TEST(ParseURL, HostnameAndPort) {
  struct Case {
    const char* raw;
    const char* hostname;
    const char* port;
  };
  const Case cases[] = {
      {"http://h", "h", ""},
      {"http://h:80", "h", "80"},
      {"http://:80", "", "80"},
      {"http://[::1]", "::1", ""},
      {"http://[::1]:443/x", "::1", "443"},
      {"http://caf%C3%A9.br:1", "café.br", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const URL u = ParseURL(c.raw);
    EXPECT_EQ(u.Hostname(), c.hostname);
    EXPECT_EQ(u.Port(), c.port);
  }
}

}  // namespace
}  // namespace corvanel::netutil
