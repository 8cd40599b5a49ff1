#pragma once

#include <string>
#include <vector>

#include "domain/harness/argv_request.hpp"

namespace tavrin_core::domain::harness {

// Each harness's command line for `request`, the program first. A builder
// never fails: whether the harness supports the mode, delivery, resume or
// fork is checked before it runs, and an unsupported value still yields the
// arguments its rules give (codex in `edit` adds no sandbox argument).
std::vector<std::string> claude_code_argv(const ArgvRequest& request);
std::vector<std::string> codex_argv(const ArgvRequest& request);
std::vector<std::string> opencode_argv(const ArgvRequest& request);
std::vector<std::string> goose_argv(const ArgvRequest& request);
std::vector<std::string> qwen_argv(const ArgvRequest& request);
std::vector<std::string> crush_argv(const ArgvRequest& request);
std::vector<std::string> copilot_argv(const ArgvRequest& request);
std::vector<std::string> cursor_argv(const ArgvRequest& request);

}  // namespace tavrin_core::domain::harness
