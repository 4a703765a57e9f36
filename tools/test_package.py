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


class PrintableTest(unittest.TestCase):
    def test_bytes_that_are_not_utf8_are_written_as_hex(self):
        from scxseries.files import printable
        for name, shown in (("a\udc80b", "a\\x80b"), ("\udcff", "\\xff"),
                            ("\udc7f", "\\xdc7f"),
                            ("Å", "Å")):
            with self.subTest(name=name):
                self.assertEqual(printable(name), shown)


class ModuleGraphTest(unittest.TestCase):
    """Shared code lives below the subcommands: no subcommand imports
    another (the report alone shows them all), and NumPy, SciPy and
    Matplotlib are imported in packages.py only."""

    OUTSIDE = ("numpy", "scipy", "matplotlib", "gemmi")

    def imports(self, name):
        import ast
        path = os.path.join(HERE, "scxseries", name + ".py")
        with open(path, encoding="utf-8") as f:
            tree = ast.parse(f.read())
        found = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                found.update(a.name for a in node.names)
            elif isinstance(node, ast.ImportFrom) and node.module:
                found.add(node.module)
                if node.module == "scxseries":
                    found.update("scxseries." + a.name for a in node.names)
        return found

    def test_no_subcommand_imports_another(self):
        modules = [n[:-3] for n in os.listdir(os.path.join(HERE, "scxseries"))
                   if n.endswith(".py")]
        for name in modules:
            with self.subTest(module=name):
                found = self.imports(name)
                if name not in ("report", "__main__"):
                    self.assertEqual(
                        {m for m in found
                         if m.split(".")[-1] in cli.SUBCOMMANDS
                         and m.startswith("scxseries.")}, set())
                if name != "packages":
                    self.assertEqual(
                        {m for m in found
                         if m.split(".")[0] in self.OUTSIDE}, set())


    def test_the_report_renders_documents_not_printed_text(self):
        # The page is made from the subcommands' documents; a text
        # renderer called there would mean printed text read back.
        import ast
        path = os.path.join(HERE, "scxseries", "report.py")
        with open(path, encoding="utf-8") as f:
            tree = ast.parse(f.read())
        called = {node.func.attr for node in ast.walk(tree)
                  if isinstance(node, ast.Call)
                  and isinstance(node.func, ast.Attribute)}
        self.assertEqual(called & {"format_result", "format_table",
                                   "format_fits", "text", "to_csv"}, set())


class ImportCycleTest(unittest.TestCase):
    """scripts/include-cycles.py, which the test script runs before
    anything else: the package's modules import each other without a
    cycle, and a cycle made by any form of import is named."""

    SCRIPT = os.path.join(HERE, os.pardir, "scripts", "include-cycles.py")

    def check(self, *argv):
        import subprocess
        import sys
        done = subprocess.run([sys.executable, "-B", self.SCRIPT] + list(argv),
                              capture_output=True, text=True, timeout=120)
        return done.returncode, done.stdout, done.stderr

    def test_the_package_and_src_have_no_cycle(self):
        code, out, err = self.check()
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.endswith("no cycle\n"))
        self.assertIn("\nscxseries.report -> ", out)  # the package is there
        self.assertIn("\nshelx -> ", out)  # and so is src/

    def test_every_form_of_import_is_an_edge_and_a_cycle_is_named(self):
        import tempfile
        modules = {
            "__init__": "__version__ = '1'\n",
            # in a function, relative
            "a": "def f():\n    from . import b\n    return b\n",
            "b": "from .c import x\n",  # relative, from a module
            "c": "import pkg.d as d\nx = 1\n",  # import pkg.x
            "d": "from pkg import __version__, e\n",  # a module and a name
            "e": "from pkg.f import y\nimport os\n",  # from pkg.x import y
            "f": "from pkg import a\ny = 2\n",  # back to a
            "g": "import importlib\nimportlib.import_module('pkg.a')\n",
        }
        with tempfile.TemporaryDirectory() as d:
            package = os.path.join(d, "pkg")
            os.mkdir(package)
            os.mkdir(os.path.join(d, "src"))
            for name, text in modules.items():
                with open(os.path.join(package, name + ".py"), "w") as f:
                    f.write(text)
            code, out, err = self.check("--src", os.path.join(d, "src"),
                                        "--python", package)
            self.assertEqual(code, 1)
            self.assertEqual(out.splitlines(), [
                "pkg -> -", "pkg.a -> pkg.b", "pkg.b -> pkg.c",
                "pkg.c -> pkg.d", "pkg.d -> pkg pkg.e", "pkg.e -> pkg.f",
                "pkg.f -> pkg.a", "pkg.g -> -"])
            self.assertEqual(err, "cycle: pkg.a -> pkg.b -> pkg.c -> pkg.d "
                                  "-> pkg.e -> pkg.f -> pkg.a\n")
            # without the import in the function, no cycle
            with open(os.path.join(package, "a.py"), "w") as f:
                f.write("def f():\n    return 1\n")
            code, out, err = self.check("--src", os.path.join(d, "src"),
                                        "--python", package)
            self.assertEqual((code, err), (0, ""))
            self.assertIn("pkg.a -> -\n", out)
            self.assertTrue(out.endswith("no cycle\n"))


class LightHelpTest(unittest.TestCase):
    """The help imports none of the outside packages: it is there at once,
    the time of Python's own start and the standard library's argparse."""

    def test_help_imports_no_outside_package(self):
        import subprocess
        import sys
        program = os.path.join(HERE, "scxseries")
        # After the help, the outside packages that were imported.
        probe = ("import runpy, sys\n"
                 "sys.argv = [%r] + sys.argv[1:]\n"
                 "try:\n"
                 "    runpy.run_path(%r, run_name='__main__')\n"
                 "except SystemExit:\n"
                 "    pass\n"
                 "print(sorted(m for m in sys.modules if m.split('.')[0] in "
                 "%r))\n" % (program, program, ModuleGraphTest.OUTSIDE))
        for argv in [["-h"], ["--version"]] + [[name, "-h"]
                                               for name in cli.SUBCOMMANDS]:
            with self.subTest(argv=argv):
                r = subprocess.run([sys.executable, "-B", "-c", probe]
                                   + argv, capture_output=True, text=True)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertTrue(r.stdout.rstrip().endswith("\n[]"),
                                r.stdout[-300:])


class MissingPackagesTest(unittest.TestCase):
    """Without NumPy, SciPy, Matplotlib and gemmi, the help of every
    subcommand works and a run says in one line which package is missing
    under which Python, and what helps on that Python."""

    def test_help_works_and_a_run_says_what_is_missing(self):
        import subprocess
        import sys
        import tempfile
        with tempfile.TemporaryDirectory() as d:
            # Packages that fail to import as absent ones do, first on the
            # path.
            for name in ("numpy", "scipy", "matplotlib", "gemmi"):
                os.mkdir(os.path.join(d, name))
                with open(os.path.join(d, name, "__init__.py"), "w") as f:
                    f.write("raise ModuleNotFoundError(\"No module named "
                            "'%s'\", name='%s')\n" % (name, name))
            env = dict(os.environ, PYTHONPATH=d)
            program = os.path.join(HERE, "scxseries")

            def scxseries(*argv):
                return subprocess.run([sys.executable, "-B", program]
                                      + list(argv), capture_output=True,
                                      text=True, env=env)
            for name in cli.SUBCOMMANDS:
                with self.subTest(help=name):
                    r = scxseries(name, "-h")
                    self.assertEqual((r.returncode, r.stderr), (0, ""))
                    self.assertTrue(r.stdout.startswith(
                        "usage: scxseries " + name))
            cells = os.path.join(d, "cells.txt")
            with open(cells, "w") as f:
                import scxtest
                f.write(scxtest.EXAMPLE_CELLS)
            r = scxseries("expansion", cells)
            self.assertEqual((r.returncode, r.stdout), (2, ""))
            self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
            self.assertIn("cannot import NumPy (No module named 'numpy') "
                          "under the Python that runs it, %s" %
                          sys.executable, r.stderr)

    def test_a_module_of_its_own_is_no_missing_package(self):
        from scxseries.packages import is_missing_package
        for name, missing in (("numpy", True), ("scipy.optimize", True),
                              ("scxseries", False),
                              ("scxseries.fits", False)):
            with self.subTest(name=name):
                self.assertEqual(is_missing_package(
                    ModuleNotFoundError("no", name=name)), missing)

    def test_the_advice_fits_the_python(self):
        from scxseries.packages import missing_message
        error = ModuleNotFoundError("No module named 'scipy'", name="scipy")
        apt = ("apt-get install python3-numpy python3-scipy "
               "python3-matplotlib python3-gemmi")
        pyenv = ("/root/.pyenv/versions/3.11.7/bin/python3", "3.11.7",
                 "/root/.pyenv/versions/3.11.7")
        debian = ("/usr/bin/python3", "3.11.2", "/usr")
        for python, windows, has_debian, advice in [
                (debian, False, True, ": install them with: " + apt),
                (pyenv, False, True,
                 ": that Python is not Debian's, for which %s installs "
                 "them; run /usr/bin/python3 /opt/scxseries ... instead"
                 % apt),
                (pyenv, False, False,
                 ": install them for that Python with: python3 -m pip "
                 "install numpy scipy matplotlib gemmi"),
                (("C:\\Python312\\python.exe", "3.12.1", "C:\\Python312"),
                 True, False, ": install them with: py -m pip install "
                 "numpy scipy matplotlib gemmi")]:
            with self.subTest(python=python[0], debian=has_debian):
                message = missing_message(error, "/opt/scxseries", python,
                                          windows, has_debian)
                self.assertEqual(
                    message,
                    "cannot import SciPy (No module named 'scipy') under "
                    "the Python that runs it, %s (Python %s); it needs "
                    "NumPy, SciPy, Matplotlib and gemmi%s"
                    % (python[0], python[1], advice))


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
