#!/usr/bin/python3
"""Mutation testing: does the test suite notice a small fault in src/ or in
the companion, tools/scxseries?

Plants one simple fault at a time into the C++ sources (a flipped comparison
or logic operator, an integer constant one off, a negated condition, a
dropped statement), rebuilds a release build with the tests, runs ctest, and
reports each fault that no test noticed (a survivor) and the score. With
--python the faults go into the companion's modules instead (found in the
syntax tree: a comparison, `and`/`or`, an integer, a negated `if`/`while`
condition, a statement replaced by `pass`) and the Python suite judges
them, the test module named after the file first and stopping at the first
failure.

The faults go into a copy of the working tree kept beside the build
(BUILD_DIR/tree), refreshed from the working tree at every start, so the
checkout itself is never changed and one can go on editing it meanwhile; the
copy's file is restored after each fault, also on an interruption. Faults
are drawn with a fixed seed, so a run can be repeated; a fault is named
FILE:LINE:COLUMN:KIND and can be run again by that name (--only).

A fault that does not compile is left out of the score, and so is one that
compiles to the same object code as before (in a part of the file that the
platform leaves out, for instance); a fault under which the suite hangs
counts as caught when ctest's per-test timeout or the run's own limit ends
it.

Usage:
  scripts/mutate.py [-n COUNT] [--seed S] [--files GLOB,...] [--only ID ...]
                    [--list] [--build-dir DIR] [--timeout SECONDS] [-j N]
                    [--python]
A developer's tool, not part of CI: each fault costs a rebuild and a ctest
run (half a minute to a minute on two shared cores), so 150 faults take about
two hours; run it under nice. A Python fault costs no build and is mostly
caught in seconds; a survivor costs the whole Python suite (a minute and a
half).
"""

import argparse
import ast
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# Sources that the Linux build compiles; the Windows files cannot be tested here.
DEFAULT_FILES = ["src/*.cpp", "src/*.h", "src/platform/*_posix.cpp", "src/platform/console_status.cpp"]
# The companion's modules (the entry point only starts it).
PYTHON_FILES = ["tools/scxseries/*.py"]
PYTHON_SKIP = ("tools/scxseries/__main__.py", "tools/scxseries/__init__.py")
PYTHON = "/usr/bin/python3"


@dataclass
class Mutant:
    path: str     # relative to the tree, e.g. "src/text.cpp"
    line: int     # from 1
    col: int      # from 1, where the change starts
    kind: str     # rel, logic, const, negate, drop
    old: str      # the text replaced ...
    new: str      # ... and its replacement, at (line, col)

    @property
    def ident(self):
        return f"{self.path}:{self.line}:{self.col}:{self.kind}"

    def describe(self):
        if self.kind == "drop":
            return f"dropped `{self.old.strip()}`" + (f" (now `{self.new}`)" if self.new else "")
        return f"`{self.old}` -> `{self.new}`"


# ---------------------------------------------------------------- finding faults

def code_mask(text):
    """Per character: True where it is code, False inside comments, string and
    character literals and preprocessor lines."""
    mask = [True] * len(text)
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            i += 1
            continue
        if line_start and c == "#":
            j = text.find("\n", i)
            j = n if j < 0 else j
            for k in range(i, j):
                mask[k] = False
            i = j
            continue
        line_start = c == "\n"
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            d = text.index("(", i)
            delim = ")" + text[i + 2:d] + '"'
            j = text.find(delim, d)
            j = n if j < 0 else j + len(delim)
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
        else:
            i += 1
            continue
        for k in range(i, j):
            mask[k] = False
        i = j
    return mask


REL = {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "=="}
REL_RE = re.compile(r"(?<= )(<=|>=|==|!=|<|>)(?= )")
LOGIC_RE = re.compile(r"(?<= )(&&|\|\|)(?= )")
INT_RE = re.compile(r"(?<![\w.'])(0[xX][0-9A-Fa-f]+|\d+)([uUlL]*)(?![\w.'])")
COND_RE = re.compile(r"\b(if|while) \(")
# A whole line that is one statement with an effect: an assignment, an
# increment or a call; declarations (two names in a row) do not match.
DECL_RE = re.compile(r"^\s*(const\s+)?[\w:<>]+[\s&*]+\w+\s*=[^=]")
STMT_RE = re.compile(
    r"^(\+\+|--)?(::)?[A-Za-z_][\w:]*(\.|->|\[[^\]]*\]|\w|::)*"
    r"(\s*([-+*/|&^]|<<|>>)?=\s*.+|\+\+|--|\(.*\))\s*;$")
JUMP_RE = re.compile(r"^(break|continue|return);$")
NOT_STATEMENTS = ("return", "case", "default", "using", "namespace", "template", "static_assert", "typedef")


def matching_paren(code, open_at):
    depth = 0
    for k in range(open_at, len(code)):
        if code[k] == "(":
            depth += 1
        elif code[k] == ")":
            depth -= 1
            if depth == 0:
                return k
    return -1


def mutants_of(rel_path, text):
    mask = code_mask(text)
    out = []
    offset = 0
    for number, line in enumerate(text.split("\n"), start=1):
        lmask = mask[offset:offset + len(line)]
        offset += len(line) + 1
        # The line with everything that is not code blanked out.
        code = "".join(ch if m else " " for ch, m in zip(line, lmask))
        if not code.strip() or "static_assert" in code:
            continue

        def add(kind, col, old, new):
            out.append(Mutant(rel_path, number, col + 1, kind, old, new))

        for m in REL_RE.finditer(code):
            add("rel", m.start(), m.group(1), REL[m.group(1)])
        for m in LOGIC_RE.finditer(code):
            add("logic", m.start(), m.group(1), "||" if m.group(1) == "&&" else "&&")
        for m in INT_RE.finditer(code):
            digits, suffix = m.group(1), m.group(2)
            value = int(digits, 16) if digits[:2].lower() == "0x" else int(digits)
            if digits.startswith("0") and len(digits) > 1 and digits[:2].lower() != "0x":
                continue  # octal
            for v in ([value + 1, value - 1] if value > 0 else [value + 1]):
                text_v = hex(v) if digits[:2].lower() == "0x" else str(v)
                add("const", m.start(), digits + suffix, text_v + suffix)
        for m in COND_RE.finditer(code):
            open_at = m.end() - 1
            close = matching_paren(code, open_at)
            if close < 0:
                continue
            cond = line[open_at + 1:close]
            if DECL_RE.match(cond) or ";" in cond:
                continue  # a declaration or an initialiser: no value to negate
            add("negate", open_at + 1, cond, "!(" + cond + ")")
        stripped = code.strip()
        if (STMT_RE.match(stripped) or JUMP_RE.match(stripped)) and not stripped.startswith(NOT_STATEMENTS) \
                and stripped.count("(") == stripped.count(")"):
            indent = len(line) - len(line.lstrip())
            add("drop", indent, line[indent:], "")
    return out


PY_REL = {ast.Lt: "<", ast.LtE: "<=", ast.Gt: ">", ast.GtE: ">=", ast.Eq: "==", ast.NotEq: "!="}


def python_mutants_of(rel_path, text):
    """The faults of a Python module, found in its syntax tree; each
    changes one place on one line."""
    lines = text.split("\n")
    out = []
    docstrings = set()
    tree = ast.parse(text)
    for node in ast.walk(tree):
        body = getattr(node, "body", None)
        if isinstance(body, list) and body and isinstance(body[0], ast.Expr) \
                and isinstance(body[0].value, ast.Constant) and isinstance(body[0].value.value, str):
            docstrings.add(id(body[0]))

    def add(kind, line, col, old, new):
        out.append(Mutant(rel_path, line, col + 1, kind, old, new))

    def between(a, b, word):
        """The column of word between the end of node a and the start of
        node b on one line, or None."""
        if a.end_lineno != b.lineno:
            return None
        segment = lines[a.end_lineno - 1][a.end_col_offset:b.col_offset]
        m = re.search(r"(?<![=<>!])" + re.escape(word) + r"(?![=<>])" if not word.isalpha()
                      else r"\b" + word + r"\b", segment)
        return None if m is None else a.end_col_offset + m.start()

    for node in ast.walk(tree):
        if isinstance(node, ast.Compare):
            left = node.left
            for op, right in zip(node.ops, node.comparators):
                word = PY_REL.get(type(op))
                col = between(left, right, word) if word else None
                if col is not None:
                    add("rel", left.end_lineno, col, word, REL[word])
                left = right
        elif isinstance(node, ast.BoolOp):
            word = "and" if isinstance(node.op, ast.And) else "or"
            for a, b in zip(node.values, node.values[1:]):
                col = between(a, b, word)
                if col is not None:
                    add("logic", a.end_lineno, col, word, "or" if word == "and" else "and")
        elif isinstance(node, ast.Constant) and type(node.value) is int and node.lineno == node.end_lineno:
            written = lines[node.lineno - 1][node.col_offset:node.end_col_offset]
            if not written.isdigit():
                continue
            for v in ([node.value + 1, node.value - 1] if node.value > 0 else [node.value + 1]):
                add("const", node.lineno, node.col_offset, written, str(v))
        elif isinstance(node, (ast.If, ast.While)) and node.test.lineno == node.test.end_lineno:
            t = node.test
            cond = lines[t.lineno - 1][t.col_offset:t.end_col_offset]
            add("negate", t.lineno, t.col_offset, cond, "not (" + cond + ")")
        if isinstance(node, (ast.Expr, ast.Assign, ast.AugAssign, ast.Return, ast.Break, ast.Continue)) \
                and node.lineno == node.end_lineno and id(node) not in docstrings:
            line = lines[node.lineno - 1]
            add("drop", node.lineno, node.col_offset, line[node.col_offset:], "pass")
    return out


def apply(text, mu):
    lines = text.split("\n")
    line = lines[mu.line - 1]
    col = mu.col - 1
    if mu.kind == "drop":
        new_line = line[:col] + mu.new
    else:
        assert line[col:col + len(mu.old)] == mu.old, (mu.ident, line)
        new_line = line[:col] + mu.new + line[col + len(mu.old):]
    lines[mu.line - 1] = new_line
    return "\n".join(lines)


def all_mutants(tree, globs):
    found = []
    seen = set()
    for pattern in globs:
        for p in sorted(tree.glob(pattern)):
            rel = p.relative_to(tree).as_posix()
            if rel in seen or not p.is_file():
                continue
            seen.add(rel)
            if rel.endswith(".py"):
                if rel not in PYTHON_SKIP:
                    found.extend(python_mutants_of(rel, p.read_text(encoding="utf-8")))
            else:
                found.extend(mutants_of(rel, p.read_text(encoding="utf-8")))
    return found


def draw(candidates, count, seed):
    """count faults, each of a kind drawn first, so that the many constants
    do not crowd out the other kinds."""
    rng = random.Random(seed)
    by_kind = {}
    for mu in candidates:
        by_kind.setdefault(mu.kind, []).append(mu)
    chosen = []
    while len(chosen) < count and by_kind:
        kind = rng.choice(sorted(by_kind))
        pool = by_kind[kind]
        chosen.append(pool.pop(rng.randrange(len(pool))))
        if not pool:
            del by_kind[kind]
    return chosen


# ---------------------------------------------------------------- the copy and the build

def tracked_files():
    out = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=ROOT, check=True,
                         capture_output=True).stdout
    return [f for f in out.decode().split("\0") if f and (ROOT / f).is_file()]


def sync_tree(tree):
    """Makes tree a copy of the working tree's files, writing only what
    differs, so that an unchanged file keeps its time and is not rebuilt."""
    files = tracked_files()
    wanted = set(files)
    for rel in files:
        src, dst = ROOT / rel, tree / rel
        data = src.read_bytes()
        if dst.is_file() and dst.read_bytes() == data:
            continue
        dst.parent.mkdir(parents=True, exist_ok=True)
        dst.write_bytes(data)
        shutil.copymode(src, dst)
    for p in sorted(tree.rglob("*"), reverse=True):
        rel = p.relative_to(tree).as_posix()
        if p.is_file() and rel not in wanted:
            p.unlink()


def reap(build):
    """Ends stray processes that run programs of this build (a test's child
    that outlived a killed test, in a session of its own)."""
    prefix = str(build.resolve()) + os.sep
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
        except OSError:
            continue
        if exe.startswith(prefix):
            try:
                os.kill(int(entry), signal.SIGKILL)
            except OSError:
                pass


def run_limited(cmd, limit, log, cwd=None):
    """Runs cmd in a process group of its own; returns its status, or None
    when it ran past limit seconds (the group is then killed)."""
    with open(log, "wb") as out:
        proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, start_new_session=True, cwd=cwd)
        try:
            return proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            return None
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()


class Runner:
    def __init__(self, build, jobs, test_timeout):
        self.build = build
        self.tree = build / "tree"
        self.jobs = jobs
        self.test_timeout = test_timeout
        self.suite_limit = None
        self.slow = []
        self.quick_timeout = None

    def prepare(self):
        self.tree.mkdir(parents=True, exist_ok=True)
        sync_tree(self.tree)
        subprocess.run(["cmake", "-S", str(self.tree), "-B", str(self.build / "out"), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DSCX_TESTS=ON"], check=True, stdout=subprocess.DEVNULL)

    def compile(self):
        return run_limited(["cmake", "--build", str(self.build / "out"), f"-j{self.jobs}"], 1800,
                           self.build / "build.log") == 0

    def test(self, limit, select=(), timeout=None):
        status = run_limited(["ctest", "--test-dir", str(self.build / "out"), f"-j{self.jobs}", "--stop-on-failure",
                              "--timeout", str(timeout or self.test_timeout), *select], limit,
                             self.build / "ctest.log")
        reap(self.build / "out")
        return status

    def suite(self):
        """ctest's status under a fault, None when it hung. The few slow tests
        run last, only when the quick ones pass: most faults are caught in
        seconds, and only a survivor pays for the whole suite."""
        if not self.slow:
            return self.test(self.suite_limit)
        names = "^(" + "|".join(re.escape(t) for t in self.slow) + ")$"
        status = self.test(self.suite_limit, ["-E", names], self.quick_timeout)
        if status != 0:
            return status
        return self.test(self.suite_limit, ["-R", names])

    def objects(self):
        """A digest of every object file of the build."""
        digest = hashlib.sha256()
        for p in sorted((self.build / "out").rglob("*.o")):
            digest.update(p.read_bytes())
        return digest.hexdigest()

    def baseline(self):
        if not self.compile():
            sys.exit(f"mutate: the unchanged tree does not build; see {self.build / 'build.log'}")
        self.unchanged = self.objects()
        start = time.monotonic()
        if self.test(None, timeout=3600) != 0:
            sys.exit(f"mutate: the unchanged tree fails its tests; see {self.build / 'ctest.log'}")
        took = time.monotonic() - start
        self.suite_limit = 3 * took + 120
        times = [(name, float(secs)) for name, secs in re.findall(r"Test +#\d+: (\S+) \.+ +Passed +([\d.]+) sec",
                                                                    (self.build / "ctest.log").read_text(errors="replace"))]
        # Tests that take a good part of the whole run.
        self.slow = [name for name, secs in times if secs > max(5.0, took / 10)]
        # A test hangs when it takes far longer than it did here; the quick
        # ones are given less time than the slow ones.
        self.quick_timeout = max([self.test_timeout] + [int(3 * secs) + 1 for name, secs in times
                                                        if name not in self.slow])
        self.test_timeout = max([self.test_timeout] + [int(3 * secs) + 1 for _, secs in times])
        return took

    def judge(self, mu):
        """caught, survived or no-compile."""
        path = self.tree / mu.path
        original = path.read_text(encoding="utf-8")
        try:
            path.write_text(apply(original, mu), encoding="utf-8")
            if not self.compile():
                return "no-compile"
            if self.objects() == self.unchanged:
                # The compiler made the same code: a change in a part that is
                # not compiled here, or one that no behaviour can show.
                return "same-code"
            status = self.suite()
            return "survived" if status == 0 else "caught"
        finally:
            path.write_text(original, encoding="utf-8")


class PythonRunner:
    """The companion's faults: no build; the Python suite of the copy,
    stopping at its first failure, with the test module named after the
    faulty file first (most faults fall there)."""

    def __init__(self, build):
        self.build = build
        self.tree = build / "tree"
        self.limit = None

    def prepare(self):
        self.tree.mkdir(parents=True, exist_ok=True)
        sync_tree(self.tree)

    def modules(self, first=None):
        names = sorted(p.stem for p in (self.tree / "tools").glob("test_*.py"))
        if first in names:
            names.remove(first)
            names.insert(0, first)
        return names

    def test(self, limit, first=None):
        status = run_limited([PYTHON, "-B", "-m", "unittest", "-f", *self.modules(first)], limit,
                             self.build / "unittest.log", cwd=self.tree / "tools")
        return status

    def baseline(self):
        start = time.monotonic()
        if self.test(3600) != 0:
            sys.exit(f"mutate: the unchanged tree fails its tests; see {self.build / 'unittest.log'}")
        took = time.monotonic() - start
        self.limit = 3 * took + 120
        self.slow = []
        return took

    def judge(self, mu):
        path = self.tree / mu.path
        original = path.read_text(encoding="utf-8")
        changed = apply(original, mu)
        try:
            before = ast.dump(ast.parse(original))
            after = ast.dump(ast.parse(changed))
        except SyntaxError:
            return "no-compile"
        if before == after:
            return "same-code"
        try:
            path.write_text(changed, encoding="utf-8")
            status = self.test(self.limit, "test_" + Path(mu.path).stem)
            return "survived" if status == 0 else "caught"
        finally:
            path.write_text(original, encoding="utf-8")


def interrupted(signum, frame):
    raise KeyboardInterrupt


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("-n", "--count", type=int, default=50, help="faults to plant (default 50)")
    ap.add_argument("--seed", type=int, default=1, help="seed of the drawing (default 1)")
    ap.add_argument("--files", default=",".join(DEFAULT_FILES),
                    help="comma-separated globs of the files to plant faults in, relative to the checkout")
    ap.add_argument("--only", nargs="+", metavar="ID", help="run just these faults (FILE:LINE:COLUMN:KIND)")
    ap.add_argument("--list", action="store_true", help="list the faults that would be planted, and stop")
    ap.add_argument("--build-dir", default="build-mutate", help="work directory (default build-mutate)")
    ap.add_argument("--timeout", type=int, default=60,
                    help="seconds per test before it counts as hanging, at least three times its time unchanged")
    ap.add_argument("-j", "--jobs", type=int, default=2)
    ap.add_argument("--python", action="store_true",
                    help="plant the faults in the companion (tools/scxseries) and judge them by the Python suite")
    args = ap.parse_args()

    build = (ROOT / args.build_dir).resolve()
    if args.python:
        runner = PythonRunner(build)
        if args.files == ",".join(DEFAULT_FILES):
            args.files = ",".join(PYTHON_FILES)
    else:
        runner = Runner(build, args.jobs, args.timeout)
    # An interruption becomes an exception, so that the planted fault is
    # taken out again on the way up.
    signal.signal(signal.SIGTERM, interrupted)
    runner.prepare()

    candidates = all_mutants(runner.tree, args.files.split(","))
    if args.only:
        # Several changes can start at one place (a constant one up and one
        # down): --only takes every one of them.
        wanted = set(args.only)
        missing = wanted - {mu.ident for mu in candidates}
        if missing:
            sys.exit("mutate: no such fault: " + ", ".join(sorted(missing)))
        chosen = [mu for mu in candidates if mu.ident in wanted]
    else:
        chosen = draw(candidates, args.count, args.seed)
        chosen.sort(key=lambda mu: (mu.path, mu.line, mu.col))
    if args.list:
        for mu in chosen:
            print(f"{mu.ident}  {mu.describe()}")
        print(f"{len(chosen)} of {len(candidates)} possible faults")
        return 0

    took = runner.baseline()
    print(f"mutate: {len(chosen)} faults of {len(candidates)} possible; the suite takes {took:.0f} s"
          + (f"; run last: {', '.join(runner.slow)}" if runner.slow else ""), flush=True)
    results = {"caught": [], "survived": [], "no-compile": [], "same-code": []}
    try:
        for k, mu in enumerate(chosen, start=1):
            verdict = runner.judge(mu)
            results[verdict].append(mu)
            print(f"[{k}/{len(chosen)}] {verdict:10} {mu.ident}  {mu.describe()}", flush=True)
    except KeyboardInterrupt:
        print("mutate: interrupted; the copy is restored", flush=True)
    finally:
        # Leave the copy as the working tree is.
        sync_tree(runner.tree)

    caught, survived = len(results["caught"]), len(results["survived"])
    print("\nSurvivors:", flush=True)
    for mu in results["survived"]:
        print(f"  {mu.ident}  {mu.describe()}")
    if caught + survived:
        print(f"\nScore: {caught} of {caught + survived} caught ({100 * caught / (caught + survived):.1f} %); "
              f"{len(results['no-compile'])} did not compile, {len(results['same-code'])} gave the same object code")
    return 0


if __name__ == "__main__":
    sys.exit(main())
