#!/usr/bin/env python3
"""Validation throughput: nimbrel-mission-check against CPython's ast.parse on
the same files (this Python's library). Usage: throughput.py CHECKER [--repeat N]"""
import argparse
import ast
import os
import subprocess
import sysconfig
import time

ap = argparse.ArgumentParser()
ap.add_argument("checker")
ap.add_argument("--repeat", type=int, default=3)
args = ap.parse_args()

files = []
for d, _, names in os.walk(sysconfig.get_paths()["stdlib"]):
    files += [os.path.join(d, n) for n in names if n.endswith(".py")]
files.sort()
texts = {}
for p in files:
    try:
        with open(p, "rb") as f:
            texts[p] = f.read().decode("utf-8-sig")
    except UnicodeDecodeError:
        pass
paths = list(texts)
size = sum(len(t.encode()) for t in texts.values())


def cpython():
    t0 = time.perf_counter()
    for p in paths:
        try:
            ast.parse(texts[p], feature_version=(3, 10))
        except (SyntaxError, ValueError, MemoryError, RecursionError):
            pass
    return time.perf_counter() - t0


def ours():
    t0 = time.perf_counter()
    for i in range(0, len(paths), 500):
        subprocess.run([args.checker, *paths[i:i + 500]], stdout=subprocess.DEVNULL, check=False)
    return time.perf_counter() - t0


c = min(cpython() for _ in range(args.repeat))
o = min(ours() for _ in range(args.repeat))
print(f"{len(paths)} files, {size / 1e6:.1f} MB")
print(f"CPython ast.parse: {c:.2f} s ({size / 1e6 / c:.1f} MB/s)")
print(f"nimbrel-mission-check: {o:.2f} s ({size / 1e6 / o:.1f} MB/s), including process start and file reads")
print(f"ratio: {c / o:.1f}x")
