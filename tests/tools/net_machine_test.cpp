// The reader of the machines the page names for the tools.
#include "tools/net_machine.hpp"

#include <gtest/gtest.h>

namespace palv::tools {
namespace {

using nlohmann::json;

// Two forms are accepted: an object, whose unknown keys are ignored, and an array holding host_id
// first, then name. Empty strings pass, since only presence and type matter.
TEST(NetMachineReader, FormsAndRefusals) {
  struct Case {
    const char* text;
    std::optional<NetMachine> read;
    const char* error;
  };
  // An empty object lacks both fields yet reports host_id, so that field is looked up first and
  // the first problem found is the only one reported.
  const Case cases[] = {
      {R"({"host_id":"p2p:ab","name":"desk","extra":1})", NetMachine{.name = "desk", .host_id = "p2p:ab"}, ""},
      {R"(["p2p:ab","desk"])", NetMachine{.name = "desk", .host_id = "p2p:ab"}, ""},
      {R"({"host_id":"","name":""})", NetMachine{.name = "", .host_id = ""}, ""},
      {R"({"hostId":"p2p:ab","name":"desk"})", std::nullopt, "missing field `host_id`"},
      {R"({})", std::nullopt, "missing field `host_id`"},
      {R"({"host_id":"p2p:ab"})", std::nullopt, "missing field `name`"},
      {R"({"host_id":3,"name":"desk"})", std::nullopt, "invalid type: integer `3`, expected a string"},
      {R"(["p2p:ab"])", std::nullopt, "invalid length 1, expected struct NetMachine with 2 elements"},
      {R"([])", std::nullopt, "invalid length 0, expected struct NetMachine with 2 elements"},
      {R"(["a","b","c"])", std::nullopt, "invalid length 3, expected struct NetMachine with 2 elements"},
      {R"(["a",null])", std::nullopt, "invalid type: null, expected a string"},
      {R"(null)", std::nullopt, "invalid type: null, expected struct NetMachine"},
      {R"("p2p:ab")", std::nullopt, "invalid type: string \"p2p:ab\", expected struct NetMachine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_net_machine(json::parse(c.text));
    // Tests whether a machine is expected, not what it holds, so the case with two empty strings
    // still takes this branch. A failed ASSERT in either branch leaves the whole test, and the
    // later cases don't run.
    if (c.read) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read.value(), *c.read);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace palv::tools
