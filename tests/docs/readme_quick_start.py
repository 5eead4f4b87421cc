#!/usr/bin/env python3
"""Runs the README's quick start as a reader would, against one build.

usage: readme_quick_start.py SOURCE_DIR BUILD_DIR

The commands and programs of each part of "Quick start" (command line, C,
C++, Python) are taken from the README as they stand and run in a fresh
directory in which examples/, include/ and build/ lead to the source tree
and to the build, so that every path the README names resolves. Each part
must run cleanly, and what it writes must be what tallow_fit and
tallow_apply give for the bundled example set.
"""
import os
import re
import subprocess
import sys
import tempfile

source, build = (os.path.abspath(a) for a in sys.argv[1:3])
readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
failures = []


def quick_start_parts():
    """{part title: [(language, body), ...]} of the README's Quick start."""
    start = readme.index("\n## Quick start\n")
    end = readme.find("\n## ", start + 1)
    text = readme[start:end if end >= 0 else len(readme)]
    parts = {}
    for chunk in re.split(r"^### ", text, flags=re.M)[1:]:
        title, _, body = chunk.partition("\n")
        parts[title.strip()] = re.findall(r"^```(\w*)\n(.*?)^```", body, re.S | re.M)
    return parts


def run(command, cwd):
    return subprocess.run(command, cwd=cwd, shell=True, executable="/bin/sh", text=True,
                          capture_output=True, timeout=120)


def check(ok, what):
    if not ok:
        failures.append(what)


def shell_lines(body):
    """The commands of a sh block, without `make` (the build is there already)."""
    return [line for line in body.splitlines()
            if line.strip() and not line.lstrip().startswith(("make", "#"))]


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


parts = quick_start_parts()
check(set(parts) >= {"Command line", "C", "C++", "Python"},
      f"Quick start parts: {sorted(parts)}")
with tempfile.TemporaryDirectory() as work:
    os.symlink(os.path.join(source, "examples"), os.path.join(work, "examples"))
    os.symlink(os.path.join(source, "include"), os.path.join(work, "include"))
    os.symlink(build, os.path.join(work, "build"))
    expected = run("build/bin/tallow_fit examples/train.dat expected.mod 10", work)
    check(expected.returncode == 0, f"tallow_fit: {expected.stderr}")
    model = file_bytes(os.path.join(work, "expected.mod"))
    predictions = run("build/bin/tallow_apply --predictions - examples/train.dat expected.mod",
                      work).stdout.split()

    # Command line: the report shown is the one printed, and every way of
    # reading the set gives the same model.
    blocks = parts.get("Command line", [])
    commands = [line for lang, body in blocks if lang == "sh" for line in shell_lines(body)]
    shown = [body for lang, body in blocks if lang == ""]
    check(len(shown) == 1 and shown[0] == expected.stdout,
          f"the report shown is not what tallow_fit prints: {shown} against {expected.stdout!r}")
    for command in commands:
        r = run(command, work)
        check(r.returncode == 0, f"{command}: status {r.returncode}: {r.stderr}")
        if " rule.mod " in command + " " and "tallow_fit" in command:
            check(file_bytes(os.path.join(work, "rule.mod")) == model,
                  f"{command}: another model than tallow_fit's")

    # C: built by the README's first command line; it reads the set and the
    # model and prints example 0's decision value as tallow_apply does.
    def program(part, file_name, language):
        blocks = parts.get(part, [])
        code = [body for lang, body in blocks if lang == language]
        lines = [line for lang, body in blocks if lang == "sh" for line in shell_lines(body)]
        check(len(code) == 1 and lines, f"{part}: no program or no build line")
        if len(code) != 1 or not lines:
            return None
        with open(os.path.join(work, file_name), "w", encoding="utf-8") as f:
            f.write(code[0])
        built = run(lines[0].split("#")[0], work)
        check(built.returncode == 0, f"{part}: {lines[0]}: {built.stderr}")
        return built.returncode == 0

    with open(os.path.join(work, "rule.mod"), "wb") as f:
        f.write(model)
    if program("C", "first.c", "c"):
        r = run("./first", work)
        check(r.returncode == 0, f"C program: status {r.returncode}: {r.stderr}")
        check("300 examples (text), highest feature 60" in r.stdout, f"C program: {r.stdout!r}")
        value = re.search(r"decision value (\S+)", r.stdout)
        check(value is not None and predictions and value.group(1) == predictions[0],
              f"C program: {r.stdout!r}, tallow_apply: {predictions[:1]}")

    os.remove(os.path.join(work, "rule.mod"))
    if program("C++", "first.cc", "cpp"):
        r = run("./first", work)
        check(r.returncode == 0, f"C++ program: status {r.returncode}: {r.stderr}")
        check(os.path.exists(os.path.join(work, "rule.mod")) and
              file_bytes(os.path.join(work, "rule.mod")) == model,
              "C++ program: another model than tallow_fit's")

    # Python: the script is saved as the run line names it.
    os.remove(os.path.join(work, "rule.mod"))
    blocks = parts.get("Python", [])
    script = [body for lang, body in blocks if lang == "python"]
    lines = [line for lang, body in blocks if lang == "sh" for line in shell_lines(body)]
    check(len(script) == 1 and len(lines) == 1, "Python: no script or no run line")
    if len(script) == 1 and len(lines) == 1:
        name = lines[0].split()[-1]
        with open(os.path.join(work, name), "w", encoding="utf-8") as f:
            f.write(script[0])
        r = run(lines[0], work)
        check(r.returncode == 0, f"Python: status {r.returncode}: {r.stderr}")
        check(os.path.exists(os.path.join(work, "rule.mod")) and
              file_bytes(os.path.join(work, "rule.mod")) == model,
              "Python: another model than tallow_fit's")

for failure in failures:
    print("README quick start:", failure, file=sys.stderr)
sys.exit(1 if failures else 0)
