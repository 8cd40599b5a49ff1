"""Another user's side of a race: changes a name that quorvel's runs use,
as fast as it goes, while the script repeats those runs.

racer.py exchange OURS THEIRS
    exchanges the entries OURS and THEIRS (renameat2 with RENAME_EXCHANGE)
    again and again, so that each stands at either name in turn;
racer.py flip NAME LEADS_TO
    makes NAME a link to LEADS_TO and removes it again, leaving the name
    free for a run between two flips and the link in its way between two
    others.

It never pauses: a run's check and its write are microseconds apart, and
only a racer that is always at work lands between them often enough. A
racer that yields to the runs on a busy machine does not make them faster
there, only lets them slip through untouched; the race's bound is its
count of runs and its time (races.sh), not the racer's pace.

It runs until it is killed, until the script that started it is gone (a
script killed at its time limit leaves no racer spinning behind it), or for
ten minutes at most.
"""
import ctypes
import os
import sys
import time

AT_FDCWD, RENAME_EXCHANGE = -100, 2
# How many changes between two looks at the clock and the parent.
BATCH = 200


def exchange(ours, theirs):
    libc = ctypes.CDLL(None, use_errno=True)
    ours, theirs = os.fsencode(ours), os.fsencode(theirs)

    def step():
        libc.renameat2(AT_FDCWD, ours, AT_FDCWD, theirs, RENAME_EXCHANGE)

    return step


def flip(name, leads_to):
    def step():
        try:
            os.symlink(leads_to, name)
        except OSError:
            pass
        try:
            os.unlink(name)
        except OSError:
            pass

    return step


def main():
    kind, first, second = sys.argv[1:4]
    step = {"exchange": exchange, "flip": flip}[kind](first, second)
    parent = os.getppid()
    give_up = time.monotonic() + 600
    while os.getppid() == parent and time.monotonic() < give_up:
        for _ in range(BATCH):
            step()


main()
