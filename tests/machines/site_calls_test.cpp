// The approval code's form, the site's error texts and the removal's machine id.
#include "machines/commands.hpp"
#include "account/site_api.hpp"
#include "machines/site_calls.hpp"

#include <gtest/gtest.h>

namespace palv::machines {
namespace {

// Pins how a typed approval code is normalised before it is sent. A code of the wrong length is
// neither padded nor refused here; it comes out without a dash.
TEST(ApprovalCode, FormsTable) {
  // ASCII letters are upper-cased, whatever is not an ASCII letter or digit is dropped, and a dash
  // goes in after the fourth character only when exactly eight remain. "AB-CD-EF-G1" shrinks to
  // ABCDEFG1 and becomes ABCD-EFG1, while seven or nine characters stay undashed.
  const std::pair<const char*, const char*> cases[] = {
      {"abcd-efgh", "ABCD-EFGH"}, {" ab cd ef gh ", "ABCD-EFGH"}, {"AB-CD-EF-G1", "ABCD-EFG1"},
      {"abcdefg", "ABCDEFG"},     {"abcdefghi", "ABCDEFGHI"},    {"--!?", ""},
      {"\u00c4bcd-efgh1", "BCDE-FGH1"},
  };
  for (const auto& [typed, sent] : cases) EXPECT_EQ(format_approval_code(typed), sent) << typed;
}

TEST(SiteErrorText, Table) {
  // The texts keep the host and port of this address but not its scheme or path.
  const std::string origin = "https://site.example:8443/base/";
  struct Case {
    int status;
    const char* body;
    const char* text;
  };
  // A 401 ignores the body. Otherwise a string "error" comes before "message", and null counts as
  // absent. A blank "error" does not fall back to "message", and neither does a repeated key: both
  // give the status line.
  const Case cases[] = {
      {401, R"({"error":"expired"})", "site.example:8443 did not accept this device's session; sign in again"},
      {400, R"({"error":"bad code","message":"m"})", "bad code"},
      {400, R"({"error":null,"message":"use the message"})", "use the message"},
      {400, R"({"error":"   ","message":"m"})", "site.example:8443 answered 400 Bad Request"},
      {403, R"({"message":" spaced "})", " spaced "},
      {500, "", "site.example:8443 answered 500 Internal Server Error"},
      {500, "<html>", "site.example:8443 answered 500 Internal Server Error"},
      {409, R"({"error":"a","error":"b"})", "site.example:8443 answered 409 Conflict"},
      {409, R"({"error":5})", "site.example:8443 answered 409 Conflict"},
      {404, R"({"error":"no such machine"})", "no such machine"},
      {599, "", "site.example:8443 answered 599 <unknown status code>"},
  };
  for (const Case& c : cases) {
    HttpResponse reply{.status = c.status, .headers = {}, .body = c.body};
    EXPECT_EQ(account::site_error_text(reply, origin), c.text) << c.status << " " << c.body;
  }
}

TEST(RemovedMachineId, Table) {
  // Outer spaces go first, then one lower-case "p2p:" and nothing more, so "p2p:p2p:abc" keeps its
  // second prefix and "p2p: abc" its inner space.
  const std::pair<const char*, const char*> cases[] = {
      {" p2p:abc ", "abc"}, {"p2p:p2p:abc", "p2p:abc"}, {"P2P:abc", "P2P:abc"}, {"p2p: abc", " abc"},
      {"   ", ""},          {"abc", "abc"},
  };
  for (const auto& [id, sent] : cases) EXPECT_EQ(machine_id_of(id), sent) << id;
}

}  // namespace
}  // namespace palv::machines
