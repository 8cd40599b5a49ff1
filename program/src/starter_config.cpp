#include "starter_config.hpp"

namespace quorvel::dispatch {

// Kept byte for byte, odd comment alignment included: users diff
// their files against `quorvel schema`, so the bytes must not drift.
constexpr std::string_view STARTER_CONFIG = R"yaml(# quorvel.yaml — drive a harness through a simulated-user loop to complete a
# task. Run with `quorvel run quorvel.yaml`. Flags and `QUORVEL_*` env vars
# override any field here (flags > env > file > defaults). See `quorvel schema`.
#
# Harness/model SELECTION lives in tavrin's own config files, not here:
#   - the agent side uses the discovered `tavrin.toml`;
#   - the judge / simulated user use `provider.judge_config` (default
#     `tavrin.judge.toml`).
# `quorvel init` scaffolds all three (it shells out to `tavrin init`).

# Which backend runs the harness (and judges / plays the simulated user).
provider:
  kind: tavrin                       # tavrin | command | split (glisk: a judge entry only)
  bin: tavrin                        # tavrin: the binary to shell out to
  judge_config: tavrin.judge.toml    # tavrin: judge/user `--config` file.
  #                                      # Its `mode` is the judge's posture: evaluator
  #                                      # calls layer quorvel's read-only defaults
  #                                      # UNDER it, so `mode = "auto"` there lets the
  #                                      # judge run a shell (docs/judges.md)
  # instructions: "Run the tests yourself."  # tavrin: appended to this judge's prompts
  # events: true                         # tavrin: record the judge's tool events
  #                                      # (default: on for a writable mode)
  # stream: true                         # tavrin: the agent binary publishes
  #                                      # NDJSON tool events as they happen, then a
  #                                      # terminal report (see docs/streaming.md)
  # control: true                        # tavrin: open an out-of-band turn-control
  #                                      # socket for the AGENT turn, so a separate
  #                                      # `tavrin interrupt` can redirect it in
  #                                      # flight. Default false. The report's
  #                                      # `control` block is the address; a harness
  #                                      # that cannot be controlled degrades to a
  #                                      # `control_unavailable` reason rather than
  #                                      # failing the run (see docs/control.md)
  # mock_harness: [claude-code]          # tavrin: run these harness ids against
  #                                      # tavrin's own deterministic MOCK_*
  #                                      # responder instead of a paid model, on BOTH
  #                                      # sides. For a free acceptance proof: only
  #                                      # the model is scripted. Each id must be
  #                                      # selected by that side's config, and the run
  #                                      # spawns `bin` (see docs/cli.md)
  # kind: command  ->  command: ["my-provider", "--flag"]
  # kind: split    ->  skill: {..provider..} plus the judge side as a LIST:
  #   judges:                              # one or more judges, every one run at the
  #     - kind: tavrin                 # same time against each worker turn; the
  #       judge_config: tavrin.judge.toml   # worker gets ONE combined message
  #       label: reviewer                  # optional name ([A-Za-z0-9_-]+, unique;
  #     - kind: command                    # defaults to the kind, then <kind>-2, …)
  #       command: ["my-judge", "--flag"]
  #     - kind: glisk                    # one `glisk lint` run over the worker's
  #       bin: glisk                     # tree per decision (needs glisk installed;
  #       config: glisk.yml              # optional `-c`, else glisk's own discovery)
  #       diff_base: origin/main           # optional `--diff --diff-base`: YOUR base
  #       args: []                         # extra `glisk lint` arguments
  #   `judge: {..provider..}` is the one-element shorthand for `judges: [..]`.
  #   Each judge's decision lands on the report's `judge_decisions` (docs/judges.md)
  #   allow_writable_judges: true          # let a panel of several judges hold one
  #                                        # whose mode can change the tree (refused
  #                                        # by default: judges run concurrently on
  #                                        # one worktree)

# System framing for the harness. `skill` and `system_prompt` are both optional
# and combine: `system_prompt` comes first, then the skill's SKILL.md body.
# skill: ./skills/my-skill    # a directory containing SKILL.md (its body is used)
system_prompt: |              # extra system-prompt text (used alone, or with a skill)
  You are a senior engineer. Complete the task and keep tests green.

task: "Describe the task to complete here."

user:                         # one unified supervisor call decides done or supplies the next message
  persona: |
    You are a demanding tech lead reviewing the work. Push for tests and edge
    cases; do not accept "done" until you have verified it.
  done_when: "the task is complete and all tests pass"
  max_turns: 12
  settle_on_noop: true        # false: reporting nothing IS this conversation's contract,
                              # so quiet repeated exchanges never settle it early
  artifacts: []               # files/directories every judge-side prompt names to read
                              # directly, e.g. [.plans/design.md, .plans]: work that may be
                              # gitignored, which git_status/git_diff never show. Relative
                              # paths resolve against the skill's working directory.
                              # Replaced by --artifact / QUORVEL_ARTIFACTS

session: quorvel             # caller-owned session name, threaded across turns

evals:                        # optional: score the finished transcript
  - criterion: "the code compiles and tests pass"
    kind: boolean
  - criterion: "the change is well-scoped and readable"
    kind: numeric
    scale: [1, 5]

assessment: null              # optional: free-text judgement of the finished transcript
# assessment: "Identify useful follow-up work that was left out of scope."
)yaml";

}  // namespace quorvel::dispatch
