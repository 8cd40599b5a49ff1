#pragma once

#include <string>

#include "json/value.hpp"
#include "json/writer.hpp"

namespace tavrin_test {

using platform::json::Value;

// A result with every required member; `harness` names it twice.
inline Value result(const std::string& harness, const std::string& status = "ok")
{
    return Value{{"harness", harness}, {"harness_id", harness}, {"bin", "/bin/" + harness},
                 {"available", true},  {"status", status},       {"command", Value::array()},
                 {"output_format", "json"}, {"usage", Value::object()}, {"stdout", ""}, {"stderr", ""}};
}

// A report with every required member and `results`.
inline Value report(Value results = Value::array())
{
    return Value{{"schema_version", "0.11"},  {"tavrin_version", "0.24.0"}, {"prompt", "p"},
                 {"fork", false},             {"permission_mode", "default"}, {"bypass_permissions", false},
                 {"dry_run", false},          {"config_files", Value::array()}, {"results", std::move(results)}};
}

inline std::string text(const Value& value)
{
    return platform::json::dump(value);
}

}  // namespace tavrin_test
