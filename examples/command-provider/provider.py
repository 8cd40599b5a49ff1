#!/usr/bin/env python3
"""A deterministic `command` provider: a model for scripting your own.

quorvel starts this program once for every request of a run. It writes ONE
JSON object on ONE line to the program's standard input, then closes it. The
program must print ONE JSON object on standard output and exit with code 0.
Anything written to standard error is shown only when the program fails (exits
with another code), so use it for diagnostics. Nothing survives between
requests: every request carries the whole conversation so far.

Every request has `op`, naming what is asked, and `messages`, the transcript
as a list of {"role": "user" | "assistant" | "system", "content": ...}:

  op          other members                        reply members (* = required)
  respond     skill {name, path, instructions},    message*, done, usage, events
              session?
  user        persona, session?                    message*, stop, usage
              (part of the protocol, but `quorvel run` never asks it)
  supervisor  task, persona, done_when?, worktree, completion*, message, reason,
              history_name, notes?, turn, session? usage
  judge       kind ("boolean" | "numeric"),        value* (true/false, or a
              criterion, min?/max? (numeric only), number for "numeric"),
              evidence? {worktree?, history_files, reason, usage
              artifacts?}
  assess      prompt                               text*, usage

A member marked ? may be absent: read it with a default. `quorvel run` leaves
out `done_when` when the run has none, `artifacts` when it names none, `min`
and `max` from a boolean judgement, and `notes` always (it delivers no notes
to a supervisor); it always sends `session`, and `evidence` with its
`worktree`, which the protocol lets a request go without.

`usage` is optional everywhere: {"input_tokens", "output_tokens",
"cache_read_tokens", "cache_write_tokens", "cost_usd"}, each optional. The
report's `usage` adds up the worker's, the supervisor's and the assessment's;
each judge's verdict keeps its own. `events` lists the tools the agent used, each
{"kind", "name"?, "input"?, "output"?, "index"?, "tool_call_id"?}.

The supervisor decides after each worker turn: {"completion": true, "reason":
...} ends the task, {"completion": false, "message": ...} sends the worker its
next message. {"completion": false} without a message is asked again, at most
three times in all, and then the run settles on the work done; an answer
without `completion` fails the run. `turn` says how the worker's last turn
went: {"outcome": "taken"}, or {"outcome": "lost", "cause": ...} (and
"harness" when one ran) for a turn that failed; a `command` worker that fails
gives the cause "protocol".

A worker reply with "done": true ends the conversation at once, without asking
the supervisor; a `done_when` criterion is still judged at the end.

`skill.path` is the worker's folder: "." (the directory quorvel runs in), or
the configured skill's folder. Every request's program starts in the directory
quorvel runs in, so look at the worker's files through `skill.path`,
`worktree` (supervisor) or `evidence.worktree` (judge).

This example plays every party for one toy task: write a line to hello.txt.
Its agent gets the line's capitals wrong on the first try, so the run shows
the supervisor sending it back once.
"""

import json
import os
import re
import sys

FILE_NAME = "hello.txt"


def quoted_line(text):
    """The first text between double quotes in `text`, or None."""
    match = re.search(r'"([^"]+)"', text)
    return match.group(1) if match else None


def file_in(directory):
    return os.path.join(directory, FILE_NAME)


def read_file(directory):
    try:
        with open(file_in(directory), encoding="utf-8") as handle:
            return handle.read()
    except OSError:
        return None


def wanted_line(messages):
    """The line the task asks for: the task is the first user message."""
    return quoted_line(messages[0]["content"]) if messages else None


def respond(request):
    """The worker: writes the line the latest user message quotes."""
    directory = request["skill"]["path"]  # the agent's working directory
    messages = request["messages"]
    line = quoted_line(messages[-1]["content"]) or wanted_line(messages) or "hello"
    first_turn = len(messages) == 1
    if first_turn:
        line = line.lower()  # a sloppy first draft, for the supervisor to catch
    with open(file_in(directory), "w", encoding="utf-8") as handle:
        handle.write(line + "\n")
    return {
        "message": f"I wrote {line!r} to {FILE_NAME}.",
        # The tools the agent used appear in the report's transcript.
        "events": [
            {"kind": "tool_call", "name": "write_file", "index": 0, "tool_call_id": "w1",
             "input": {"path": FILE_NAME, "text": line + "\n"}},
            {"kind": "tool_result", "name": "write_file", "index": 1, "tool_call_id": "w1",
             "output": "ok"},
        ],
    }


def supervise(request):
    """The supervisor: done when the file holds exactly the wanted line."""
    want = quoted_line(request["task"])
    held = read_file(request["worktree"])
    if held == f"{want}\n":
        return {"completion": True, "reason": f"{FILE_NAME} holds the requested line."}
    return {
        "completion": False,
        "message": f'{FILE_NAME} holds {held!r}; please make it exactly "{want}".',
        "reason": "the line does not match yet",
    }


def judge(request):
    """A judge: checks the file for boolean criteria, counts turns for numeric ones."""
    messages = request["messages"]
    if request["kind"] == "numeric":
        turns = sum(1 for message in messages if message["role"] == "assistant")
        score = max(request["min"], request["max"] - (turns - 1))
        return {"value": score, "reason": f"the agent needed {turns} turn(s)"}
    # Judges are given the worker's directory as evidence, when there is one.
    directory = request.get("evidence", {}).get("worktree", ".")
    held = read_file(directory)
    criterion = request["criterion"]
    if "line break" in criterion:
        passed = held is not None and held.endswith("\n")
    else:
        passed = held == f"{wanted_line(messages)}\n"
    return {"value": passed, "reason": f"{FILE_NAME} holds {held!r}"}


def play_user(request):
    """The simulated user, when a run asks for one: agrees and stops."""
    return {"message": "Thanks, that is all.", "stop": True}


def assess(request):
    turns = sum(1 for message in request["messages"] if message["role"] == "assistant")
    return {"text": f"Nothing is left: {FILE_NAME} is written, after {turns} turn(s)."}


HANDLERS = {
    "respond": respond,
    "supervisor": supervise,
    "judge": judge,
    "user": play_user,
    "assess": assess,
}


def main():
    request = json.loads(sys.stdin.readline())
    handler = HANDLERS.get(request["op"])
    if handler is None:
        # A non-zero exit fails the request; standard error says why.
        print(f"unknown op {request['op']!r}", file=sys.stderr)
        return 2
    print(json.dumps(handler(request)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
