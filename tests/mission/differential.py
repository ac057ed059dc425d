#!/usr/bin/env python3
"""Compares nimbrel-mission-check with CPython on a corpus of real Python files.

For every file that decodes as UTF-8, the reference verdict is CPython's
ast.parse(..., feature_version=(3, 10)) followed by the validator's walk rules
written here in Python; ours is what nimbrel-mission-check prints. Verdicts are
"syntax" for a syntax error, "ok" for an accepted script, or the refusal text.

  differential.py CHECKER [--root DIR] [--sample N] [--show K] [--min-agreement F]
"""
import argparse
import ast
import os
import subprocess
import sys
import time

ALLOWED = {"arm", "disarm", "takeoff", "land", "goto", "move", "set_yaw", "wait", "get_position",
           "get_battery", "list_active", "get_state", "log", "print"}


def parenthesized(text, node):
    seg = ast.get_source_segment(text, node) or ""
    if not (seg.startswith("(") and seg.endswith(")")):
        return False
    depth = 0
    for i, ch in enumerate(seg):  # the first '(' must close at the very end
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
            if depth == 0:
                return i == len(seg) - 1
    return False


def version_310_errors(text, tree):
    """Syntax that 3.11's parser accepts under feature_version=(3, 10), plus
    the keyword checks the validator counts as syntax errors."""
    for node in ast.walk(tree):
        if isinstance(node, ast.Subscript):
            s = node.slice
            if isinstance(s, ast.Starred) or (
                isinstance(s, ast.Tuple) and any(isinstance(e, ast.Starred) for e in s.elts)
                and not parenthesized(text, s)):
                return True
        if isinstance(node, ast.arguments) and node.vararg is not None and isinstance(
                node.vararg.annotation, ast.Starred):
            return True
        if isinstance(node, (ast.Call, ast.ClassDef)):
            seen = set()
            for k in node.keywords:
                if k.arg is None:
                    continue
                if k.arg == "__debug__" or k.arg in seen:
                    return True
                seen.add(k.arg)
    return False


def walk_expr(n):
    if isinstance(n, ast.Call):
        if not isinstance(n.func, ast.Name):
            return "only direct mission API calls are allowed"
        if n.func.id not in ALLOWED:
            return f"function '{n.func.id}' is not allowed"
        for a in n.args:
            r = walk_expr(a)
            if r:
                return r
        for k in n.keywords:
            if k.arg is None:
                return "**kwargs are not allowed"
            r = walk_expr(k.value)
            if r:
                return r
        return None
    if isinstance(n, ast.Name):
        if isinstance(n.ctx, ast.Load) and n.id in ALLOWED:
            return None
        return f"name '{n.id}' is not allowed"
    if isinstance(n, ast.Constant):
        v = n.value
        if v is None or isinstance(v, (bool, int, float, str)):
            return None
        return "only strings, numbers, booleans and null are allowed"
    if isinstance(n, (ast.List, ast.Tuple)):
        for e in n.elts:
            r = walk_expr(e)
            if r:
                return r
        return None
    return f"{type(n).__name__} is not allowed in uploaded algorithms"


def reference(text):
    if "\0" in text:
        return "nul"
    try:
        tree = ast.parse(text, feature_version=(3, 10))
    except SyntaxError:
        return "syntax"
    except (ValueError, MemoryError, RecursionError):
        return "syntax"
    if version_310_errors(text, tree):
        return "syntax"
    for st in tree.body:
        if not isinstance(st, ast.Expr):
            return f"{type(st).__name__} is not allowed in uploaded algorithms"
        r = walk_expr(st.value)
        if r:
            return r
    return "ok"


def ours(checker, paths):
    out = {}
    for i in range(0, len(paths), 200):
        batch = paths[i:i + 200]
        proc = subprocess.run([checker, *batch], capture_output=True, text=True, errors="replace")
        if proc.returncode not in (0, 1):
            raise SystemExit(f"checker failed with {proc.returncode}: {proc.stderr[:500]}")
        lines = proc.stdout.splitlines()
        k = 0
        for p in batch:
            prefix = p + ": "
            # Messages may span several lines; a new file's line starts with its path.
            while k < len(lines) and not lines[k].startswith(prefix):
                k += 1
            msg = lines[k][len(prefix):] if k < len(lines) else "<missing>"
            k += 1
            if msg.startswith("syntax error: line "):
                out[p] = "syntax"
            elif msg == "script contains a NUL character":
                out[p] = "nul"
            else:
                out[p] = msg
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("checker")
    ap.add_argument("--root", default=None, help="corpus folder (default: this Python's library)")
    ap.add_argument("--sample", type=int, default=1, help="take every Nth file")
    ap.add_argument("--show", type=int, default=20)
    ap.add_argument("--min-agreement", type=float, default=None, help="fail below this fraction")
    ap.add_argument("--mutants", type=int, default=0,
                    help="also compare N mutated copies of corpus files (mostly syntax errors)")
    args = ap.parse_args()

    import sysconfig
    root = args.root or sysconfig.get_paths()["stdlib"]
    files = []
    for d, _, names in os.walk(root):
        for name in names:
            if name.endswith(".py"):
                files.append(os.path.join(d, name))
    files.sort()
    files = files[::args.sample]

    texts, skipped = {}, 0
    for p in files:
        try:
            with open(p, "rb") as f:
                texts[p] = f.read().decode("utf-8-sig")
        except (UnicodeDecodeError, OSError):
            skipped += 1
    paths = list(texts)
    tmp = None
    if args.mutants:
        import random
        import tempfile
        tmp = tempfile.TemporaryDirectory()
        rng = random.Random(1234)
        sources = [p for p in paths if 200 < len(texts[p]) < 60000]
        for i in range(args.mutants):
            text = texts[rng.choice(sources)]
            lines = text.split("\n")
            k = rng.randrange(len(lines))
            kind = rng.randrange(6)
            if kind == 0:  # delete one character
                j = rng.randrange(len(text))
                text = text[:j] + text[j + 1:]
            elif kind == 1:  # insert a token
                j = rng.randrange(len(text))
                text = text[:j] + rng.choice(["(", ")", ":", ",", " = ", "*", "**", "'", "\\", "if ", "lambda ",
                                              "not ", " for x in y", "@", "[", "}", "...", ";", "\t", "f'{", "0"]) + text[j:]
            elif kind == 2:  # re-indent a line
                lines[k] = rng.choice(["", " ", "  ", "\t", "        "]) + lines[k].lstrip()
                text = "\n".join(lines)
            elif kind == 3:  # cut the file short
                text = "\n".join(lines[:k])
            elif kind == 4:  # keep only one line
                text = lines[k].strip() + "\n"
            else:  # swap two adjacent lines
                if k + 1 < len(lines):
                    lines[k], lines[k + 1] = lines[k + 1], lines[k]
                text = "\n".join(lines)
            if "\0" in text:
                continue
            path = os.path.join(tmp.name, f"mutant_{i:05d}.py")
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            texts[path] = text
            paths.append(path)

    t0 = time.perf_counter()
    for p in paths:
        try:
            ast.parse(texts[p], feature_version=(3, 10))
        except (SyntaxError, ValueError, MemoryError, RecursionError):
            pass
    cpython_s = time.perf_counter() - t0
    expected = {p: reference(texts[p]) for p in paths}
    t0 = time.perf_counter()
    got = ours(args.checker, paths)
    ours_s = time.perf_counter() - t0

    agree = sum(1 for p in paths if expected[p] == got[p])
    syntax_ref = sum(1 for p in paths if expected[p] == "syntax")
    print(f"files: {len(paths)} compared, {skipped} skipped (not UTF-8); "
          f"{syntax_ref} are syntax errors for CPython")
    print(f"agreement: {agree}/{len(paths)}")
    print(f"time: CPython ast.parse {cpython_s:.2f}s, nimbrel-mission-check {ours_s:.2f}s "
          f"(including process start and file reading)")
    shown = 0
    for p in paths:
        if expected[p] != got[p] and shown < args.show:
            print(f"  DIFF {p}\n    cpython: {expected[p]}\n    ours:    {got[p]}")
            if tmp is not None and p.startswith(tmp.name):
                with open(os.path.join(os.environ.get("KEEP_MUTANTS", "/tmp"), os.path.basename(p)), "w") as f:
                    f.write(texts[p])
            shown += 1
    if args.min_agreement is not None and agree < args.min_agreement * len(paths):
        print(f"FAIL: agreement below {args.min_agreement:.3f}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
