#include "relay/host_match.hpp"

#include <gtest/gtest.h>

#include <string>

#include "host/rule.hpp"

namespace fg::relay {
namespace {

TEST(ScanHostLine, FindsTheFirstHostLine) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  const std::string big(kHostPeekSize, 'x');
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", "example.com"},
      {"GET / HTTP/1.1\nHost: example.com\n\n", "example.com"},               // bare LF
      {"GET / HTTP/1.1\r\nhost: example.com\r\n", "example.com"},             // lower-case name
      {"GET / HTTP/1.1\r\nHOST: example.com\r\n", "example.com"},
      {"GET / HTTP/1.1\r\nHost:example.com\r\n", "example.com"},              // no blank
      {"GET / HTTP/1.1\r\nHost: \t example.com \t\r\n", "example.com"},       // blanks around
      {"GET / HTTP/1.1\r\nHost: a b\r\n", "a b"},                             // inner blank kept
      {"GET / HTTP/1.1\r\nHost: one\r\nHost: two\r\n", "one"},                // first wins
      {"GET / HTTP/1.1\r\nX-Host: no\r\nHost: yes\r\n", "yes"},
      {"GET / HTTP/1.1\r\nHostname: no\r\n", ""},
      {"GET / HTTP/1.1\r\nHost : no\r\n", ""},
      {"POST / HTTP/1.1\r\nA: b\r\n\r\nHost: body\r\n", "body"},              // body lines count
      {"Host: first-line", "first-line"},                                     // no line end
      {"GET / HTTP/1.1\r\n", ""},
      {"GET / HTTP/1.1\r\nHost:   \r\nHost: later\r\n", ""},                  // empty value wins
      {"", ""},
      {"Host:", ""},
      {"\r\n\r\nHost: x\r\n", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(ScanHostLine(c.bytes), c.want) << c.bytes;
}

TEST(ParseHostToName, StripsPortAndLowerCases) {
  struct Case {
    std::string host;
    std::string want;
  };
  const Case cases[] = {
      {"Example.COM:8080", "example.com"}, {"example.com", "example.com"}, {"a:b:c", "a:b"},
      {"", ""}, {":80", ""}, {"ÉCOLE.example", "école.example"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseHostToName(c.host), c.want) << c.host;
}

TEST(HostLineRouting, OnlyTheFirstReadIsExamined) {
  // The relay scans at most one read of kHostPeekSize bytes: a Host line beyond it is not seen.
  std::string request = "POST / HTTP/1.1\r\nX-Pad: " + std::string(kHostPeekSize, 'p') + "\r\nHost: late\r\n";
  EXPECT_EQ(ScanHostLine(std::string_view(request).substr(0, kHostPeekSize)), "");
  EXPECT_EQ(ScanHostLine(request), "late");
}

RulePtr MakeRule(const std::string& id) {
  return std::make_shared<Rule>(id, nullptr, RuleConfig{"nat", "http", id, "10.0.0.5:80"});
}

TEST(MatchHostRule, TriesTheNameThenItsParents) {
  ConcurrentMap<RulePtr> table;
  table.Store("example.com", MakeRule("example.com"));
  table.Store("b.example.com", MakeRule("b.example.com"));
  table.Store("com", MakeRule("com"));
  table.Store("localhost", MakeRule("localhost"));
  struct Case {
    std::string name;
    std::string want;  // rule ID, empty for none
  };
  const Case cases[] = {
      {"a.b.example.com", "b.example.com"},
      {"x.example.com", "example.com"},
      {"b.example.com", "b.example.com"},
      {"example.com", "example.com"},
      {"example.org", ""},
      {"other.com", ""},  // one dot: looked up in full only, never "com"
      {"com", "com"},
      {"localhost", "localhost"},
      {"a.localhost", ""},  // one dot again
      {"", ""},
      {"..example.com", "example.com"},
  };
  for (const Case& c : cases) {
    const RulePtr r = MatchHostRule(table, c.name);
    EXPECT_EQ(r ? r->ID : "", c.want) << c.name;
  }
}

}  // namespace
}  // namespace fg::relay
