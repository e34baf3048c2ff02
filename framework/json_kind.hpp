#pragma once
// How a JSON value is named in the error texts of argument and record readers: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".

#include <string>

#include <nlohmann/json.hpp>

namespace palv::fw::detail {

std::string json_kind(const nlohmann::json& value);

}  // namespace palv::fw::detail
