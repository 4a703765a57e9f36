"""Tests of the scxseries package as a whole: its version and its help.

Run: /usr/bin/python3 -m unittest discover -s tools
"""

import contextlib
import io
import os
import re
import unittest

import scxseries
from scxseries import __main__ as cli

HERE = os.path.dirname(os.path.abspath(__file__))
CMAKELISTS = os.path.join(HERE, os.pardir, "CMakeLists.txt")


class PackageTest(unittest.TestCase):
    def test_version_is_the_project_version(self):
        with open(CMAKELISTS, encoding="utf-8") as f:
            m = re.search(r"^project\(scxbatch VERSION ([0-9.]+)", f.read(),
                          re.MULTILINE)
        self.assertIsNotNone(m, "no project version in CMakeLists.txt")
        self.assertEqual(scxseries.__version__, m.group(1))

    def test_help_of_the_command_and_of_every_subcommand(self):
        for argv in [["-h"]] + [[name, "-h"] for name in cli.SUBCOMMANDS]:
            with self.subTest(argv=argv):
                out = io.StringIO()
                with contextlib.redirect_stdout(out), \
                        self.assertRaises(SystemExit) as cm:
                    cli.main(argv)
                self.assertEqual(cm.exception.code, 0)
                self.assertTrue(out.getvalue().startswith(
                    "usage: scxseries " + " ".join(argv[:-1])))


class ConsoleEncodingTest(unittest.TestCase):
    """A Windows console redirected to a file encodes in cp1252, which has
    no Greek letters, superscripts or Å: every subcommand still runs and
    writes its table, byte for byte as under UTF-8."""

    def test_cp1252_standard_output(self):
        import subprocess
        import sys
        import tempfile
        import scxtest
        with tempfile.TemporaryDirectory() as d:
            cells = os.path.join(d, "cells.txt")
            with open(cells, "w", encoding="utf-8") as f:
                f.write(scxtest.EXAMPLE_CELLS)
            pressure = os.path.join(HERE, os.pardir, "examples",
                                    "pressure-synthetic.txt")
            # A dataset whose name cp1252 cannot write, and a message
            # about it on standard error.
            work = os.path.join(d, "\u03b11", "struct", "tmp")
            os.makedirs(os.path.join(work, "\u03b11.res"))
            open(os.path.join(work, "\u03b11.ins"), "w").close()
            runs = [["plot", cells, "--fit", "-o", os.path.join(d, "p.png")],
                    ["expansion", cells, "--fit", "2"],
                    ["compression", pressure],
                    ["refinements", "-d", d],
                    ["geometry", "-d", d, "--bond", "Cu1-N1"],
                    ["report", "-d", d, "--cells", cells,
                     "-o", os.path.join(d, "r.html")]]
            for argv in runs:
                with self.subTest(argv=argv[0]):
                    out = {}
                    for encoding in ("utf-8", "cp1252"):
                        env = dict(os.environ, PYTHONIOENCODING=encoding)
                        done = subprocess.run(
                            [sys.executable, os.path.join(HERE, "scxseries")]
                            + argv, env=env, capture_output=True)
                        self.assertNotIn(b"Traceback", done.stderr)
                        self.assertNotIn(b"Error", done.stderr)
                        out[encoding] = (done.returncode, done.stdout)
                    self.assertEqual(out["cp1252"], out["utf-8"])
                    # A table was written (the page goes to its file).
                    self.assertTrue(out["cp1252"][1] or argv[0] == "report")


if __name__ == "__main__":
    unittest.main()
