/*
 * Words a JSON value for error texts: scalars are shown with their content, arrays and objects by
 * kind alone.
 */
#include "framework/json_kind.hpp"

namespace palv::fw::detail {

std::string json_kind(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + value.dump() + "`";
    // dump() adds the quotes and escapes itself.
    case nlohmann::json::value_t::string: return "string " + value.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    // Binary and discarded values end up here.
    default: return "value";
  }
}

}  // namespace palv::fw::detail
