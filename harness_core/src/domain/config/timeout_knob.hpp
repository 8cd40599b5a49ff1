#pragma once

namespace tavrin_core::domain::config {

// What a user turns to change a run's time-out, so that the texts about it
// name something that exists: the `--timeout` flag of the `tavrin` command,
// or the `timeout` setting (tavrin.toml or TAVRIN_TIMEOUT), which is all a
// program that runs harnesses in its own process has to offer.
enum class TimeoutKnob { flag, setting };

}  // namespace tavrin_core::domain::config
