#pragma once
// A command's answer as the dispatcher sends it: the JSON result or the JSON error value,
// already serialised (so that records with a fixed member order, and results passed through
// from a gateway as text, reach the page as they are).

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace palv::shell {

struct Reply {
  bool ok = true;
  std::string json_text;  // one JSON value

  static Reply value(const nlohmann::json& v) { return {true, dump_json(v)}; }
  static Reply value(const nlohmann::ordered_json& v) { return {true, dump_json(v)}; }
  static Reply value_text(std::string text) { return {true, std::move(text)}; }
  static Reply error(const nlohmann::json& v) { return {false, dump_json(v)}; }
  static Reply error_text(std::string text) { return {false, std::move(text)}; }
  // A plain-sentence error.
  static Reply message(std::string_view text) { return error(nlohmann::json(text)); }
};

}  // namespace palv::shell
