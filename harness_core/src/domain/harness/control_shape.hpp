#pragma once

namespace tavrin_core::domain::harness {

// How the runner controls a harness's live turn: claude-code's control
// requests on its standard input, codex's app server, opencode's and crush's
// HTTP servers, the ACP dialogue of goose and copilot. The other harnesses
// have none.
enum class ControlShape { claude_control_request, codex_app_server, opencode_http, acp_cancel, crush_http };

}  // namespace tavrin_core::domain::harness
