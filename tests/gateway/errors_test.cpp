/*
 * Pins the two forms each gateway error takes: the compact JSON with a type field that tells the
 * kinds apart, and the sentence for display. Every case runs one error value through both
 * functions, so a changed field or wording shows up here.
 */
#include "gateway/errors.hpp"

#include <gtest/gtest.h>

#include "gateway/frames.hpp"

namespace palv::gateway {
namespace {

TEST(GwError, JsonAndDisplayTexts) {
  struct Case {
    GwError error;
    const char* json;
    const char* text;
  };
  // A missing version is null in the JSON but reads "unknown" in the sentence, on either side
  // independently. An empty transport message is kept as it is, which leaves the sentence ending
  // in a colon and a space.
  const Case cases[] = {
      {GwNotConnected{"local"}, R"({"host_id":"local","type":"not_connected"})", "not connected to host `local`"},
      {GwTransport{"connection lost"}, R"({"message":"connection lost","type":"transport"})",
       "transport error: connection lost"},
      {GwTransport{""}, R"({"message":"","type":"transport"})", "transport error: "},
      {GwRpc{-32601, "no such method"}, R"({"code":-32601,"message":"no such method","type":"rpc"})",
       "gateway error -32601: no such method"},
      {GwProtocolMismatch{1, 2}, R"({"client":1,"gateway":2,"type":"protocol_mismatch"})",
       "protocol mismatch: client speaks 1, gateway speaks 2"},
      {GwTimeout{"local", 8000}, R"({"host_id":"local","ms":8000,"type":"timeout"})",
       "request to host `local` timed out after 8000ms"},
      {GwIncompatible{"0.0.9", std::nullopt}, R"({"expected":null,"gateway":"0.0.9","type":"incompatible"})",
       "gateway is incompatible (gateway 0.0.9, app expects unknown)"},
      {GwIncompatible{std::nullopt, "0.1.1"}, R"({"expected":"0.1.1","gateway":null,"type":"incompatible"})",
       "gateway is incompatible (gateway unknown, app expects 0.1.1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(to_compact(gw_error_to_value(c.error)), c.json);
    EXPECT_EQ(gw_error_display(c.error), c.text);
  }
}

}  // namespace
}  // namespace palv::gateway
