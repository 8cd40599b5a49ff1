#pragma once

namespace tavrin_core::domain::config {

// How a caller's user sets a run, so that the texts telling them what to
// change name something that exists: the flags of the `tavrin` command
// (`--timeout`, `--mode`, `--permit-prompts`), or the settings of tavrin.toml
// and the TAVRIN_ variables, which are all a program that runs harnesses in
// its own process has to offer. A text whose flag has no setting leaves that
// advice out for `setting`.
enum class Knob { flag, setting };

}  // namespace tavrin_core::domain::config
