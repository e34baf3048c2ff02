// account.status and account.link_start: this gateway's own link to an account, as the
// scenario's "account" member sets it up:
//   {"linked": false, "users": [{"id": "u1"}], "site_origin": "https://site", "last_error": null,
//    "endpoint_id": "...",
//    "link": {"user_code": "abcd efgh", "user_id": "u1", "pending_polls": 1, "end": "text"}}
// account.link_start answers {user_code} and starts waiting (`pending` set); each
// account.status while it waits counts one poll, and after `pending_polls` polls the gateway is
// linked for `user_id` (added to `users`), or, with `end`, stops waiting with that text as
// `last_error`. Without a "link" member account.link_start fails with -32000. The state is
// kept in the gateway's store; the last link_start's `label` is kept beside it.
#include "gw/methods.hpp"

namespace palv::testkit::gw {

namespace {

json& account_state(Gateway& gw) {
  json& a = gw.state()["account"];
  if (!a.is_object()) {
    const json scenario = member_object(gw.link().scenario(), "account");
    a = json{{"linked", scenario.value("linked", false)},
             {"users", scenario.contains("users") ? scenario["users"] : json::array()},
             {"site_origin", scenario.contains("site_origin") ? scenario["site_origin"] : json()},
             {"pending", nullptr},
             {"last_error", scenario.contains("last_error") ? scenario["last_error"] : json()},
             {"polls", 0}};
    gw.state_changed();
  }
  return a;
}

// One poll of a waiting link: it ends once enough polls came.
void advance_link(Gateway& gw, json& a) {
  if (a["pending"].is_null()) return;
  const json link = member_object(member_object(gw.link().scenario(), "account"), "link");
  a["polls"] = a["polls"].get<int>() + 1;
  if (a["polls"].get<int>() < link.value("pending_polls", 1)) return;
  a["pending"] = nullptr;
  if (link.contains("end")) {
    a["last_error"] = link["end"];
  } else {
    a["linked"] = true;
    a["users"].push_back(json{{"id", link.value("user_id", "")}});
    a["last_error"] = nullptr;
  }
  gw.state_changed();
}

}  // namespace

namespace account_methods {

asio::awaitable<json> status(Call& call) {
  Gateway& gw = call.gw;
  json& a = account_state(gw);
  advance_link(gw, a);
  json result{{"linked", a["linked"]}, {"users", a["users"]}, {"site_origin", a["site_origin"]},
              {"pending", a["pending"]}, {"last_error", a["last_error"]}};
  const json scenario = member_object(gw.link().scenario(), "account");
  if (scenario.contains("endpoint_id")) result["endpoint_id"] = scenario["endpoint_id"];
  co_return result;
}

asio::awaitable<json> link_start(Call& call) {
  Gateway& gw = call.gw;
  const json link = member_object(member_object(gw.link().scenario(), "account"), "link");
  if (!link.contains("user_code")) throw failure(-32000, "could not reach the site to start a link");
  json& a = account_state(gw);
  a["pending"] = json{{"user_code", link["user_code"]}};
  a["polls"] = 0;
  a["label"] = call.params.contains("label") ? call.params["label"] : json();
  gw.state_changed();
  co_return json{{"user_code", link["user_code"]}};
}

}  // namespace account_methods

}  // namespace palv::testkit::gw
