#!/usr/bin/env python3
"""Stages again what examples/stage.sh staged, as a second scripts/run-node does.

Usage: stage_test.py STAGE_SH BUILD_DIR   (with the CC and CFLAGS of the staging)
- A run with nothing changed writes no staged file.
- A staged file changed by hand is replaced by a new file with the built
  content, and the others stay as they were: a node running from the stage
  keeps the files it opened.
- Two runs at once, made to stage again, both succeed and leave a program
  that runs.
Exit status 0 when all hold, 1 with the first that does not.
"""
import os
import subprocess
import sys

STAMP = ".staged-from"


def snapshot(stage):
    """Each staged file's inode, modification time and size, by its path."""
    out = {}
    for root, _, files in os.walk(stage):
        for name in files:
            path = os.path.join(root, name)
            st = os.stat(path)
            out[os.path.relpath(path, stage)] = (st.st_ino, st.st_mtime_ns, st.st_size)
    return out


def without_stamp(files):
    return {k: v for k, v in files.items() if k != STAMP}


def changed(before, after):
    return sorted(k for k in before.keys() | after.keys() if before.get(k) != after.get(k))


def main():
    stage_sh, build = sys.argv[1], sys.argv[2]
    stage = os.path.join(build, "stage")
    source = os.path.dirname(os.path.dirname(os.path.abspath(stage_sh)))

    def stage_once():
        return subprocess.Popen([stage_sh, build], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)

    def check(ok, what):
        if not ok:
            print("FAILED: " + what)
            sys.exit(1)

    def finish(run):
        out = run.communicate()[0]
        check(run.returncode == 0, "a staging failed (exit %d): %s" % (run.returncode, out))

    before = snapshot(stage)
    finish(stage_once())
    rewritten = changed(before, snapshot(stage))
    check(not rewritten, "a run with nothing changed rewrote " + ", ".join(rewritten))
    print("nothing changed: nothing rewritten")

    header = os.path.join(stage, "include", "libravo.h")
    with open(header, "a") as f:
        f.write("/* changed by hand */\n")
    finish(stage_once())
    after = snapshot(stage)
    with open(header) as staged, open(os.path.join(source, "library", "libravo.h")) as built:
        check(staged.read() == built.read(), "the changed header was not staged again")
    check(changed(without_stamp(before), without_stamp(after)) == ["include/libravo.h"] and
          after["include/libravo.h"][0] != before["include/libravo.h"][0],
          "a staged file changed by hand was not replaced alone, by a new file: %s" %
          changed(before, after))
    print("a changed file: replaced alone, by a new file")

    before = after
    if STAMP in before:
        os.remove(os.path.join(stage, STAMP))
    runs = [stage_once(), stage_once()]
    for run in runs:
        finish(run)
    rewritten = changed(without_stamp(before), without_stamp(snapshot(stage)))
    check(not rewritten, "two runs at once rewrote " + ", ".join(rewritten))
    program = subprocess.run([os.path.join(stage, "bin", "ravo_node"), "--help"],
                             capture_output=True, text=True)
    check(program.returncode == 0, "the staged program does not run: " + program.stderr)
    print("two runs at once: both succeed, and the program runs")


if __name__ == "__main__":
    main()
