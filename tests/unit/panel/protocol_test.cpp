#include "panel/protocol.hpp"

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "panel/records.hpp"

namespace fg::panel {
namespace {

TEST(Envelope, ExactBytes) {
  setting().NodeID = 7;
  setting().License = "test";
  EXPECT_EQ(Envelope("GetConfig"),
            R"({"Action":"GetConfig","NodeID":7,"Token":"098f6bcd4621d373cade4e832627b4f6","Version":"1.0.4"})");
  setting().NodeID = -2147483648;
  EXPECT_TRUE(Envelope("UpdateRules").starts_with(R"({"Action":"UpdateRules","NodeID":-2147483648,"Token":")"));
}

using RulesReply = Reply<RuleMap>;

TEST(Classify, OrderOfTests) {
  struct Case {
    const char* name;
    CurlResult in;
    RulesReply::Kind want;
    std::string text;
  };
  const Case cases[] = {
      {"204 wins over a read error", {204, "", "read failed"}, RulesReply::NoContent, ""},
      {"503 carries the panel's text, even cut short", {503, "node disabled", "unexpected EOF"},
       RulesReply::PanelError, "node disabled"},
      {"transport error", {0, "", "dial tcp: connection refused"}, RulesReply::RequestError,
       "dial tcp: connection refused"},
      {"empty body", {200, "", std::nullopt}, RulesReply::Invalid, "unexpected end of JSON input"},
      {"not one JSON value", {200, "{} {}", std::nullopt}, RulesReply::Invalid, ""},
      {"wrong member type", {200, R"({"1":{"Listen":80}})", std::nullopt}, RulesReply::Invalid, ""},
      {"other status is accepted", {500, R"({"1":{"Protocol":"tcp"}})", std::nullopt}, RulesReply::Accepted, ""},
      {"null is an empty map", {200, "null", std::nullopt}, RulesReply::Accepted, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Classify<RuleMap>(c.in);
    EXPECT_EQ(r.kind, c.want);
    if (!c.text.empty()) {
      EXPECT_EQ(r.text, c.text);
    }
    if (r.kind == RulesReply::Invalid) {
      EXPECT_TRUE(r.value.empty());  // nothing partly decoded is kept
    }
  }
}

TEST(Classify, NoContentIsNotSpecialForNodeConfig) {
  EXPECT_EQ(Classify<NodeConfig>({204, "", std::nullopt}, false).kind, Reply<NodeConfig>::Invalid);
  EXPECT_EQ(Classify<NodeConfig>({500, R"({"PostUp":["true"]})", std::nullopt}, false).kind,
            Reply<NodeConfig>::Accepted);
}

TEST(Decode, NodeConfigMembers) {
  const auto r = Classify<NodeConfig>({200, R"({
    "nat": {"a": {"cidr": "10.0.0.0/24", "IP": "203.0.113.1", "fullcone": true, "Comment": 1}, "gone": null},
    "LISTEN": [{"type": "https", "address": ":443"}],
    "PostUp": ["echo up"], "PostDown": null, "Extra": {"x": [1, 2]}
  })", std::nullopt});
  ASSERT_EQ(r.kind, Reply<NodeConfig>::Accepted) << r.text;
  const NodeConfig& c = r.value;
  ASSERT_EQ(c.NAT.size(), 2u);
  ASSERT_TRUE(c.NAT.at("a"));
  EXPECT_EQ(c.NAT.at("a")->Cidr, "10.0.0.0/24");
  EXPECT_EQ(c.NAT.at("a")->IP, "203.0.113.1");
  EXPECT_TRUE(c.NAT.at("a")->FullCone);
  EXPECT_EQ(c.NAT.at("gone"), nullptr);  // a name without an entry
  ASSERT_EQ(c.Listen.size(), 1u);
  EXPECT_EQ(c.Listen[0].Type, "https");
  EXPECT_EQ(c.Listen[0].Address, ":443");
  EXPECT_EQ(c.PostUp, std::vector<std::string>{"echo up"});
  EXPECT_TRUE(c.PostDown.empty());
}

TEST(Decode, WrongTypesInvalidateTheWholeReply) {
  for (const char* body : {R"({"NAT": []})", R"({"NAT": {"a": {"IP": 1}}})", R"({"NAT": {"a": {"FullCone": "true"}}})",
                           R"({"Listen": {}})", R"({"PostUp": [1]})", R"([])", R"("text")"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Classify<NodeConfig>({200, body, std::nullopt}, false).kind, Reply<NodeConfig>::Invalid);
  }
}

}  // namespace
}  // namespace fg::panel
