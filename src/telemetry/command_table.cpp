/*
 * Lists three page commands, pairing each name with its argument specs and the handler in
 * settings.cpp that reads those arguments and settles the request.
 */
#include "telemetry/command_table.hpp"

#include "telemetry/settings.hpp"

namespace palv::telemetry {

namespace {

using enum commands::ArgType;
constexpr commands::ArgSpec report_error_args[] = {
    {"name", text}, {"message", text}, {"stack", text, true}, {"handled", boolean}};
// telemetry_set_command reads both with optional_arg, so either consent can be changed alone.
constexpr commands::ArgSpec telemetry_set_args[] = {{"crashReports", boolean, true}, {"usage", boolean, true}};

}  // namespace

commands::CommandTable telemetry_commands() {
  using commands::SyncBody;
  return {
      {"telemetry_report_error", report_error_args, SyncBody(&telemetry_report_error_command)},
      {"telemetry_set", telemetry_set_args, SyncBody(&telemetry_set_command)},
      {"telemetry_status", commands::no_args, SyncBody(&telemetry_status_command)},
  };
}

}  // namespace palv::telemetry
