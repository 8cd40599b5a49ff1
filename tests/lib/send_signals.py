"""Runs a command as a terminal would and signals it once it is under way.

send_signals.py OUT ERR READY SIGNALS COMMAND...

Starts COMMAND in a process group of its own, with standard input on
/dev/null and its outputs in the files OUT and ERR, and with SIGINT, SIGQUIT,
SIGTERM and SIGHUP at their defaults (a shell's `cmd &` starts its command
with SIGINT and SIGQUIT ignored, and a program keeps what it inherits).
Once a file matching the glob READY exists, it sends the process each of
SIGNALS (a comma-separated list such as INT or INT,TERM) back to back, with
nothing in between, and waits for it. A signal written group:NAME goes to
the process's whole group instead, as a shell's `kill -9 %1` sends it; one
written named:NAME to every process of the process's session that goes by
its name, as `killall` sends it, kept to the session (the command then
starts a session of its own) so that nothing outside the test is touched.
Prints how the process ended: "signal NAME", "signal NAME core" when it
dumped core, "exit N", or "early exit N" / "early signal NAME" when it ended
before READY appeared. Nothing outside the process, its group and its
session is ever signalled.
"""
import glob
import os
import signal
import subprocess
import sys
import time

DEFAULTS = (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP)


def ending(status):
    if os.WIFSIGNALED(status):
        text = "signal " + signal.Signals(os.WTERMSIG(status)).name.removeprefix("SIG")
        return text + " core" if os.WCOREDUMP(status) else text
    return f"exit {os.WEXITSTATUS(status)}"


def named_alike(pid):
    """The processes of session `pid` that go by the name of process `pid`,
    the newest first: a process of that name that learns of another's end
    (a keeper of quorvel's) is gone before it could act on it."""
    with open(f"/proc/{pid}/comm") as f:
        name = f.read()
    alike = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read()
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        session = int(stat[stat.rindex(b")") + 2:].split()[3])
        if comm == name and session == pid:
            alike.append(int(entry))
    return sorted(alike, reverse=True)


def send(pid, spec):
    kind, _, name = spec.rpartition(":")
    number = signal.Signals["SIG" + name]
    if kind == "group":
        os.killpg(pid, number)
    elif kind == "named":
        for alike in named_alike(pid):
            try:
                os.kill(alike, number)
            except ProcessLookupError:
                pass
    else:
        os.kill(pid, number)


def main():
    out, err, ready, names, *command = sys.argv[1:]
    specs = names.split(",")
    for spec in specs:
        signal.Signals["SIG" + spec.rpartition(":")[2]]  # a mistyped name fails before the run
    own_session = any(spec.startswith("named:") for spec in specs)

    def defaults():
        for number in DEFAULTS:
            signal.signal(number, signal.SIG_DFL)

    with open(out, "wb") as stdout, open(err, "wb") as stderr:
        child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                 preexec_fn=defaults, start_new_session=own_session,
                                 process_group=None if own_session else 0)
    give_up = time.monotonic() + 120
    while not glob.glob(ready):
        pid, status = os.waitpid(child.pid, os.WNOHANG)
        if pid:
            print("early " + ending(status))
            return
        if time.monotonic() > give_up:
            child.kill()
            os.waitpid(child.pid, 0)
            print(f"early: {ready} never appeared")
            return
        time.sleep(0.02)
    for spec in specs:
        send(child.pid, spec)
    _, status = os.waitpid(child.pid, 0)
    print(ending(status))


main()
