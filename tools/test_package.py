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


if __name__ == "__main__":
    unittest.main()
