"""Checks that the deployment guide quotes the files of deploy/ as they are,
so that what an administrator copies from it is what the tests exercise.

    doc_quotes_check.py doc/deploying.md deploy/

A quote is a line "<!-- quote deploy/NAME -->" followed by a fenced block:
the block must be the file, line for line. Every file of deploy/ must be
quoted or linked ("deploy/NAME").
"""
import os
import re
import sys

doc_path, deploy = sys.argv[1], sys.argv[2]
doc = open(doc_path, encoding="utf-8").read().split("\n")
failures = []
quoted = set()
for number, line in enumerate(doc):
    match = re.fullmatch(r"<!-- quote deploy/([\w.-]+) -->", line.strip())
    if not match:
        continue
    name = match.group(1)
    quoted.add(name)
    start = number + 1
    if start >= len(doc) or not doc[start].startswith("```"):
        failures.append(f"line {number + 1}: no fenced block after the quote of {name}")
        continue
    end = start + 1
    while end < len(doc) and doc[end] != "```":
        end += 1
    block = doc[start + 1:end]
    path = os.path.join(deploy, name)
    if not os.path.isfile(path):
        failures.append(f"line {number + 1}: quotes {name}, which deploy/ lacks")
        continue
    lines = open(path, encoding="utf-8", newline="").read().replace("\r\n", "\n").rstrip("\n").split("\n")
    if block != lines:
        failures.append(f"line {number + 1}: the quote of {name} differs from the file")
text = "\n".join(doc)
for name in sorted(os.listdir(deploy)):
    if name not in quoted and f"deploy/{name}" not in text:
        failures.append(f"deploy/{name} is neither quoted nor linked")
for failure in failures:
    print(f"{doc_path}: {failure}")
sys.exit(1 if failures else 0)
