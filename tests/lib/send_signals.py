"""Runs a command as a terminal would and signals it once it is under way.

send_signals.py OUT ERR READY SIGNALS COMMAND...

Starts COMMAND in a process group of its own, with standard input on
/dev/null and its outputs in the files OUT and ERR, and with SIGINT, SIGQUIT,
SIGTERM and SIGHUP at their defaults (a shell's `cmd &` starts its command
with SIGINT and SIGQUIT ignored, and a program keeps what it inherits).
Once a file matching the glob READY exists, it sends the process each of
SIGNALS (a comma-separated list such as INT or INT,TERM) back to back, with
nothing in between, and waits for it. Prints how the process ended: "signal
NAME", "signal NAME core" when it dumped core, "exit N", or "early exit N" /
"early signal NAME" when it ended before READY appeared. Only the process it
started is ever signalled.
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


def main():
    out, err, ready, names, *command = sys.argv[1:]
    signals = [signal.Signals["SIG" + name] for name in names.split(",")]

    def defaults():
        for number in DEFAULTS:
            signal.signal(number, signal.SIG_DFL)

    with open(out, "wb") as stdout, open(err, "wb") as stderr:
        child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                 preexec_fn=defaults, process_group=0)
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
    for number in signals:
        os.kill(child.pid, number)
    _, status = os.waitpid(child.pid, 0)
    print(ending(status))


main()
