"""Runs a command as the foreground job of a terminal of its own.

at_terminal.py SCREEN READY ACTION COMMAND...

Makes a pseudo-terminal with `stty tostop` set and, as a shell at it would,
starts COMMAND in a process group of its own as its foreground job, with the
terminal as its standard streams and SIGINT, SIGQUIT, SIGTERM, SIGHUP and
the job-control signals at their defaults. What the terminal shows goes to
the file SCREEN. Once a file matching the glob READY exists, ACTION is done:
`ctrl-c` types Ctrl-C, `hang-up` closes the terminal (the shell, which the
kernel tells, passes SIGHUP on to its job, as shells do); with `none`
nothing is done. Prints how the job ended: "exit N", "signal NAME", or
"hung" when it had not ended 60 s after the start (it is killed then).
"""
import glob
import os
import pty
import select
import signal
import sys
import termios
import time

JOB_SIGNALS = (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP, signal.SIGTSTP, signal.SIGTTIN,
               signal.SIGTTOU)


def ending(status):
    if os.WIFSIGNALED(status):
        return "signal " + signal.Signals(os.WTERMSIG(status)).name.removeprefix("SIG")
    return f"exit {os.WEXITSTATUS(status)}"


def shell(command, report):
    """The session's leader, at the terminal: starts the job, then writes
    its process id and, once it has ended, how, to `report`."""
    attributes = termios.tcgetattr(0)
    attributes[3] |= termios.TOSTOP
    termios.tcsetattr(0, termios.TCSANOW, attributes)
    job = os.fork()
    if job == 0:
        os.setpgid(0, 0)
        signal.signal(signal.SIGTTOU, signal.SIG_IGN)
        os.tcsetpgrp(0, os.getpid())
        for number in JOB_SIGNALS:
            signal.signal(number, signal.SIG_DFL)
        try:
            os.execvp(command[0], command)
        finally:
            os._exit(127)
    try:
        os.setpgid(job, job)
    except OSError:
        pass  # the job did it first
    os.write(report, f"{job}\n".encode())
    signal.signal(signal.SIGHUP, lambda *_: os.killpg(job, signal.SIGHUP))
    _, status = os.waitpid(job, 0)
    os.write(report, (ending(status) + "\n").encode())
    os._exit(0)


def main():
    screen, ready, action, *command = sys.argv[1:]
    report_read, report_write = os.pipe()
    leader, terminal = pty.fork()
    if leader == 0:
        os.close(report_read)
        shell(command, report_write)
    os.close(report_write)
    give_up = time.monotonic() + 60
    acted = action == "none"
    told = b""
    with open(screen, "wb") as shown:
        while told.count(b"\n") < 2:
            watched = [report_read] + ([terminal] if terminal >= 0 else [])
            readable, _, _ = select.select(watched, [], [], 0.05)
            if terminal in readable:
                try:
                    data = os.read(terminal, 65536)
                except OSError:
                    data = b""  # the terminal's other side is closed
                shown.write(data)
                if not data:
                    os.close(terminal)
                    terminal = -1
            if report_read in readable:
                got = os.read(report_read, 100)
                if not got:
                    break
                told += got
            if not acted and glob.glob(ready):
                acted = True
                if action == "ctrl-c":
                    os.write(terminal, b"\x03")
                elif action == "hang-up":
                    os.close(terminal)
                    terminal = -1
            if time.monotonic() > give_up:
                lines = told.split(b"\n")
                if lines[0]:
                    os.killpg(int(lines[0]), signal.SIGKILL)
                os.kill(leader, signal.SIGKILL)
                print("hung")
                break
    os.waitpid(leader, 0)
    lines = told.split(b"\n")
    if len(lines) > 2:
        print(lines[1].decode())


main()
