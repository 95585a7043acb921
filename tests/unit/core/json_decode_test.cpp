/*
 * Tests json::Decode on Setting and on two local records. Decode returns an empty optional on
 * success and an error text otherwise. Each record lists its members through a static Fields()
 * tuple of json::field name and member-pointer pairs, which is how Decode finds where a member
 * goes. The table covers which documents are accepted; the other tests cover exact versus
 * case-folded names and nested strings, vectors, maps and shared pointers.
 */
#include "core/json_decode.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/settings.hpp"

namespace fg {
namespace {

// The smallest record, used as the map value type inside Rec.
struct Sub {
  std::string Name;
  static constexpr auto Fields() { return std::make_tuple(json::field("Name", &Sub::Name)); }
};

// Two fields whose names differ only in letter case, plus every kind of field.
struct Rec {
  // ID and Id collide when letter case is ignored, which is what ExactNameWinsOverCaseInsensitive
  // relies on.
  std::string ID;
  std::string Id;
  bool Flag = false;
  std::vector<std::string> List;
  std::map<std::string, std::shared_ptr<Sub>> Items;
  // Order matters: when a document name matches only without case, the first field in this tuple
  // receives the value.
  static constexpr auto Fields() {
    return std::make_tuple(json::field("ID", &Rec::ID), json::field("Id", &Rec::Id), json::field("Flag", &Rec::Flag),
                           json::field("List", &Rec::List), json::field("Items", &Rec::Items));
  }
};

// api and nodeId are checked only when ok is true.
struct SettingCase {
  std::string text;
  bool ok;
  std::string api;
  int32_t nodeId;
};

// Every row starts from Api "pre" and NodeID 5, so an expected "pre" or 5 shows the member was
// absent, null or ignored. NodeID accepts only integer literals in int32 range, so 7.0 and 1e3
// fail although their values are whole.
TEST(JsonDecode, SettingsTable) {
  const std::vector<SettingCase> cases = {
      {R"({"Api":"a","License":"l","NodeID":7,"Proxy":"p"})", true, "a", 7},
      {R"({"api":"a","NODEID":7})", true, "a", 7},                  // case-insensitive names
      {R"({"nodeid":7,"Comment":"ignored","Extra":{"x":[1]}})", true, "pre", 7},  // unknown members
      {R"({"Api":null,"NodeID":null})", true, "pre", 5},            // null keeps the field
      {"null", true, "pre", 5},                                      // a null document keeps all
      {R"({"NodeID":2147483647})", true, "pre", 2147483647},
      {R"({"NodeID":-2147483648})", true, "pre", -2147483648},
      {"{\"NodeID\":7} \n\t", true, "pre", 7},                        // trailing white space
      {R"({"Api":"a","api":"b"})", true, "b", 5},                    // members apply in document order
      {R"({"api":"b","Api":"a"})", true, "a", 5},
      {R"({"NodeID":"7"})", false, "", 0},                           // wrong type
      {R"({"NodeID":2147483648})", false, "", 0},                    // int32 range
      {R"({"NodeID":-2147483649})", false, "", 0},
      {R"({"NodeID":7.5})", false, "", 0},
      {R"({"NodeID":7.0})", false, "", 0},
      {R"({"NodeID":1e3})", false, "", 0},
      {R"({"NodeID":true})", false, "", 0},
      {R"({"Api":5})", false, "", 0},
      {R"({"Proxy":["x"]})", false, "", 0},
      {R"(["Api"])", false, "", 0},                                  // not an object
      {R"("text")", false, "", 0},
      {R"({"NodeID":7} x)", false, "", 0},                           // trailing garbage
      {R"({"NodeID":7}{"NodeID":8})", false, "", 0},
      {R"({"NodeID":7)", false, "", 0},
      {"", false, "", 0},                                            // empty text
      {"  \n", false, "", 0},
  };
  for (const auto& c : cases) {
    Setting s;
    s.Api = "pre";
    s.NodeID = 5;
    const auto err = json::Decode(c.text, s);
    // value_or("ok") lets the failure message show either Decode's error text or "ok".
    EXPECT_EQ(!err.has_value(), c.ok) << c.text << " -> " << err.value_or("ok");
    if (c.ok && !err) {
      EXPECT_EQ(s.Api, c.api) << c.text;
      EXPECT_EQ(s.NodeID, c.nodeId) << c.text;
    }
    // A failing decode must carry a non-empty message, so a caller always has something to report.
    if (err) {
      EXPECT_FALSE(err->empty()) << c.text;
    }
  }
}

// Exact spelling beats folding: "Id" lands in Id even though ID comes first in Fields().
TEST(JsonDecode, ExactNameWinsOverCaseInsensitive) {
  Rec r;
  ASSERT_FALSE(json::Decode(R"({"Id":"exact-Id","ID":"exact-ID"})", r));
  EXPECT_EQ(r.ID, "exact-ID");
  EXPECT_EQ(r.Id, "exact-Id");
  Rec folded;
  ASSERT_FALSE(json::Decode(R"({"id":"folded"})", folded));
  EXPECT_EQ(folded.ID, "folded");  // the first field whose name matches without case
  EXPECT_EQ(folded.Id, "");
}

TEST(JsonDecode, NestedKinds) {
  Rec r;
  ASSERT_FALSE(json::Decode(R"({"flag":true,"list":["a","b"],"items":{"x":{"name":"n"},"y":null}})", r));
  EXPECT_TRUE(r.Flag);
  EXPECT_EQ(r.List, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(r.Items.size(), 2u);
  ASSERT_TRUE(r.Items["x"]);
  EXPECT_EQ(r.Items["x"]->Name, "n");
  EXPECT_FALSE(r.Items["y"]);  // a null entry gives a name without a record

  // Each document has a type mismatch at a different depth: a string for a bool, a string for an
  // array, a number inside a string array, an array for a map, and a number for a nested record's
  // string. Each must yield an error.
  for (const char* bad : {R"({"Flag":"true"})", R"({"List":"a"})", R"({"List":[1]})", R"({"Items":[]})",
                          R"({"Items":{"x":{"Name":1}}})"}) {
    Rec b;
    EXPECT_TRUE(json::Decode(bad, b)) << bad;
  }
}

}  // namespace
}  // namespace fg
