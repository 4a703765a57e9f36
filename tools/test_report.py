"""Tests of `scxseries report`.

Run: /usr/bin/python3 -m unittest discover -s tools -p 'test_*.py'
"""

import html.parser
import json
import math
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402

import scxtest  # noqa: E402
from scxseries import figures, report, scxbatch, tables  # noqa: E402
from scxseries import tabular_html  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
EXAMPLES = os.path.join(REPO, "examples")

HEADER = scxtest.HEADER
EXAMPLE_CELLS = scxtest.EXAMPLE_CELLS
EXAMPLE_NAMES = ["CuPz_%dK" % t for t in range(100, 281, 30)]
BANNER = ("scxbatch - v9.8.7 - sequential runner of Crysalis and shelx for "
          "multiple single crystal datasets\n")

# A .res as SHELXL leaves it: its summary between HKLF and END, the peak
# line after END.
RES = """\
TITL {name}
CELL 0.71073 7.6113 9.9494 16.4236 90 102.074 90
HKLF 4
REM  {name}.res
REM R1 =  {r1} for    2345 Fo > 4sig(Fo)  and  0.0412 for all    2710 data
REM wR2 = 0.0815,  GooF = S = 1.043,  Restrained GooF = 1.043 for all data
REM    187 parameters refined using      0 restraints
END
WGHT    0.0412    0.3120
REM Highest difference peak  0.412,  deepest hole -0.388,  1-sigma level  0.071
Q1    1   0.1234  0.2345  0.3456  11.00000  0.05    0.41
"""
# SHELXL's CIF of a dataset: an elongated octahedron of four bonds around
# Cu1 (no angles, so no Σ).
GEOMETRY_CIF = """\
data_x
_shelx_res_file
;
TITL
;
loop_
_geom_bond_atom_site_label_1
_geom_bond_atom_site_label_2
_geom_bond_distance
_geom_bond_site_symmetry_2
Cu1 N1 2.0183(15) .
Cu1 N1 2.0183(15) 3
Cu1 O1 2.412(2) 3_655
Cu1 N3 2.041(3) .
"""
INS = ("TITL {name}\nCELL 0.71073 7.6113 9.9494 16.4236 90 102.074 90\n"
       "HKLF 4\nEND\n")


def write(path, text, mtime=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def refined(top, name, r1="0.0321", status="ok"):
    """Leaves in a dataset what shelx and SHELXL leave: status "ok" (a
    .res after its .ins), "stale" (the .res older than the .ins),
    "no-result" (an .ins alone) or "not-run" (nothing)."""
    work = os.path.join(top, name, "struct", "tmp")
    base = os.path.join(work, name)
    if status == "not-run":
        os.makedirs(work, exist_ok=True)
        return
    write(base + ".ins", INS.format(name=name), mtime=1_700_000_000)
    if status == "ok":
        write(base + ".res", RES.format(name=name, r1=r1),
              mtime=1_700_000_100)
    elif status == "stale":
        write(base + ".res", RES.format(name=name, r1=r1),
              mtime=1_699_999_900)


def example_tree(top):
    """The examples with refinements: 100 K stale, 190 K without a result,
    the others ok, 280 K with an R1 beyond its limit; and a dataset
    directory without a CIF."""
    shutil.copytree(EXAMPLES, top)
    for i, name in enumerate(EXAMPLE_NAMES):
        status = {"CuPz_100K": "stale", "CuPz_190K": "no-result"}.get(
            name, "ok")
        r1 = 0.12 if name == "CuPz_280K" else 0.03 + 0.001 * i
        refined(top, name, r1="%.4f" % r1, status=status)
    os.makedirs(os.path.join(top, "CuPz_310K", "struct", "tmp"))


FAKE = """\
#!/usr/bin/python3
import json, sys
with open({log!r}, "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\\n")
sys.stderr.write({stderr!r})
sys.stdout.write({stdout!r})
sys.exit({status})
"""


def fake_scxbatch(directory, stdout, stderr=BANNER, status=0):
    """A stand-in scxbatch that writes the given streams and logs its
    arguments, one JSON list a line, into args.log beside it."""
    path = os.path.join(directory, "scxbatch")
    log = os.path.join(directory, "args.log")
    write(path, FAKE.format(log=log, stdout=stdout, stderr=stderr,
                            status=status))
    os.chmod(path, 0o755)
    return path, log


def run_main(argv):
    """Runs `scxseries report ARGV...`: (exit status, stdout, stderr)."""
    return scxtest.run(["report"] + argv)


class Reader(html.parser.HTMLParser):
    """The tags and the text of a page, as a browser's parser sees them."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.tags = []
        self.text = []
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))

    def handle_data(self, data):
        self.text.append(data)

    def count(self, tag):
        return sum(1 for t, _ in self.tags if t == tag)


class FormatSuTest(unittest.TestCase):
    def test_notation(self):
        cases = [
            # value, s.u., written
            (7.6113, 0.0003, "7.6113(3)"),
            (102.074, 0.002, "102.074(2)"),
            (1216.21, 0.07, "1216.21(7)"),
            # two digits up to 19, one from 20: the rule of 19
            (1.2345, 0.0015, "1.2345(15)"),
            (1.2345, 0.0019, "1.2345(19)"),
            (1.2345, 0.0020, "1.235(2)"),
            (123.4, 1.5, "123.4(15)"),
            # rounding the s.u. may cross the boundary either way
            (1.23456, 0.0196, "1.23(2)"),
            (1.2, 0.096, "1.20(10)"),
            (5.0, 0.0999, "5.00(10)"),
            (7.6112, 0.00025, "7.6112(3)"),
            # halves away from zero, decided on the decimal digits
            (1.00005, 0.0003, "1.0001(3)"),
            (-0.00035, 0.0002, "-0.0004(2)"),
            (-0.00004, 0.0003, "0.0000(3)"),
            # an s.u. of 20 and more: no decimals, the s.u. in full
            (12345.6, 25, "12350(30)"),
            (12345.6, 15, "12346(15)"),
            # no s.u.: the value as given
            (90.0, 0.0, "90"),
            (0.029, 0.0, "0.029"),
            (3.0, math.nan, "3"),
            (math.nan, 0.1, "NaN"),
            (math.inf, 0.1, "+Inf"),
            (-math.inf, 0.0, "-Inf"),
            # a negative s.u. counts by its size
            (7.6113, -0.0003, "7.6113(3)"),
        ]
        for value, su, written in cases:
            with self.subTest(value=value, su=su):
                self.assertEqual(tables.format_su(value, su), written)


class SvgTest(unittest.TestCase):
    def figure(self):
        fig, ax = plt.subplots(figsize=(4, 3))
        ax.errorbar([1, 2, 3], [1, 4, 9], yerr=[0.1, 0.2, 0.3], fmt="o")
        ax.set_title("α / 10⁻⁶ K⁻¹")
        return fig

    def test_ids_are_the_figures_own(self):
        first = figures.svg_of(self.figure(), "f1")
        second = figures.svg_of(self.figure(), "f2")
        for prefix, svg in (("f1", first), ("f2", second)):
            with self.subTest(prefix=prefix):
                self.assertTrue(svg.startswith("<svg "))
                self.assertTrue(svg.endswith("</svg>"))
                for kind in ("<?xml", "<!DOCTYPE", "<!--", "<style",
                             "<metadata", 'width="', 'height="'):
                    self.assertNotIn(kind, svg.split(">", 1)[0]
                                     if kind.endswith('="') else svg)
                ids = re.findall(r'\bid="([^"]+)"', svg)
                self.assertTrue(ids)
                self.assertTrue(all(i.startswith(prefix + "-") for i in ids))
                # every reference points at an id of the same figure
                refs = re.findall(r'(?:href="#|url\(#)([^")]+)', svg)
                self.assertTrue(refs)
                self.assertLessEqual(set(refs), set(ids))
        self.assertFalse(set(re.findall(r'id="([^"]+)"', first))
                         & set(re.findall(r'id="([^"]+)"', second)))

    def test_the_same_figure_gives_the_same_text(self):
        self.assertEqual(figures.svg_of(self.figure(), "f1"),
                         figures.svg_of(self.figure(), "f1"))


    def test_a_dense_figure_becomes_an_image(self):
        # Up to DENSE_POINTS points a figure is SVG, beyond them a PNG.
        for n, tag in ((figures.DENSE_POINTS, "<svg "),
                       (figures.DENSE_POINTS + 1, "<img ")):
            with self.subTest(n=n):
                fig, ax = plt.subplots()
                ax.plot(range(n), range(n), ",")
                self.assertEqual(figures.point_count(fig), n)
                html_text = figures.Figures().figure(fig, "dense")
                self.assertIn(tag, html_text)


class TableHtmlTest(unittest.TestCase):
    def test_table_html_marks_and_merges(self):
        from scxseries import tabular
        table = tabular.Table(
            ["ID", "status", "flags", "R1", "flack", "flacksu"],
            [str, str, str] + ["%.4f".__mod__] * 3, su={5: 4})
        table.add("100", "ok", "-", 0.0321, 0.013, 0.04)
        table.add("<b>x</b>", "stale", "-", math.nan, math.nan, math.nan)
        table.add("130", "ok", "r1", 0.2, 0.013, 0.04)
        page = tabular_html.table_html(table, status_column="status")
        reader = Reader(page)
        self.assertEqual(reader.count("b"), 0)
        cells = [t for t in reader.text if t.strip()]
        self.assertIn("0.01(4)", cells)
        self.assertIn("<b>x</b>", cells)
        rows = [a for t, a in reader.tags if t == "tr"]
        self.assertEqual([r.get("class") for r in rows],
                         [None, None, "bad", "flagged"])
        # the status that is not ok stands out, and so do missing values
        # and the flags of a row that carries one
        self.assertEqual([a.get("class") for t, a in reader.tags
                          if t == "td"],
                         [None, "text", "text", None, None,
                          None, "text bad", "text", "na", "na",
                          None, "text", "text flag", None, None])

    def test_notes_warnings_and_a_row_without_numbers(self):
        from scxseries import fits, tabular
        doc = tabular.Document().note("weights 1/su^2", warning=False)
        doc.note("degree 1 is too low", warning=True)
        doc.extend(fits.fits_document(
            [("a", fits.linear_fit([1, 2], [1, 2], [1, 1]))], "T", 3))
        reader = Reader(tabular_html.document_html(doc))
        self.assertIn("weights 1/s.u.²", reader.text)
        # the warning is the caller's to show, above the tables
        self.assertNotIn("degree 1 is too low", " ".join(reader.text))
        spans = [a for t, a in reader.tags if a.get("colspan")]
        self.assertEqual([a.get("colspan") for a in spans], ["4"])
        self.assertIn("needs at least 3 rows", reader.text)

    def test_notes_keep_their_place_around_the_tables(self):
        from scxseries import tabular
        doc = tabular.Document().note("before")
        doc.table(tabular.Table(["axis"])).add("X1")
        doc.note("after")
        page = tabular_html.document_html(doc)
        self.assertEqual(re.findall(r"<li>(\w+)|<table>", page),
                         ["before", "", "after"])
        self.assertEqual(page.count('<ul class="notes">'), 2)
        bare = tabular.Document()
        bare.table(tabular.Table(["axis"])).add("X1")
        self.assertNotIn("notes", tabular_html.document_html(bare))

    def test_long_tables_are_compact_and_cut(self):
        # Up to COMPACT_ROWS rows one table with its end tags; beyond, rows
        # without end tags, in tables of CHUNK_ROWS rows each with its head.
        from scxseries import tabular
        for rows, count in ((tabular_html.COMPACT_ROWS, 1),
                            (tabular_html.COMPACT_ROWS + 1,
                             -(-(tabular_html.COMPACT_ROWS + 1)
                               // tabular_html.CHUNK_ROWS))):
            with self.subTest(rows=rows):
                table = tabular.Table(["ID", "R1"], [str, "%.4f".__mod__])
                for i in range(rows):
                    table.add(str(i), 0.05)
                page = tabular_html.table_html(table)
                self.assertEqual(page.count("<table>"), count)
                self.assertEqual(page.count("<thead>"), count)
                self.assertEqual(page.count("</tr>"),
                                 count if count > 1 else rows + 1)
                self.assertEqual(page.count("<tr"), rows + count)


class ReadOnceTest(unittest.TestCase):
    def test_the_series_is_listed_and_the_cell_table_read_once(self):
        # Once for the check of the page's name, the summary, the
        # refinements, the geometry and the datasets to look at; the cell
        # table once for its table, its figure and the expansion.
        import warnings
        from unittest import mock
        from scxseries import layout
        with tempfile.TemporaryDirectory() as d:
            top = os.path.join(d, "series")
            example_tree(top)
            cells = os.path.join(d, "cells.txt")
            write(cells, EXAMPLE_CELLS)
            # (Matplotlib warns of the geometry's NaN values)
            with warnings.catch_warnings(), \
                    mock.patch.object(layout, "datasets",
                                      wraps=layout.datasets) as listed, \
                    mock.patch.object(tables, "parse_table",
                                      wraps=tables.parse_table) as table, \
                    mock.patch.object(tables, "parse_cells",
                                      wraps=tables.parse_cells) as parsed:
                warnings.simplefilter("ignore", UserWarning)
                status, _, err = run_main([
                    "-d", top, "-r", r"_(\d+)K$", "--cells", cells,
                    "-o", os.path.join(d, "page.html"), "--bond", "Cu1-N1"])
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(listed.call_count, 1)
            self.assertEqual((table.call_count, parsed.call_count), (1, 0))
            with open(os.path.join(d, "page.html"), encoding="utf-8") as f:
                sections = re.findall(r'<section class="[a-z]+" id="(\w+)"',
                                      f.read())
            self.assertEqual(sections, ["cells", "expansion", "refinements",
                                        "geometry", "problems"])


class CellReasonsTest(unittest.TestCase):
    def test_messages_by_dataset(self):
        messages = (
            BANNER
            + "Search for top/A/struct/tmp/*.cif\nReading top/A/struct/tmp/"
              "a.cif\n"
            + "Search for top/B/struct/tmp/*.cif\nCifs are not found\n"
            + "Search for top/C D/struct/tmp/*.cif\nReading x\n"
              "Could not open file x: file x seems to be either incomplete "
              "or non a CIF-file\n")
        self.assertEqual(
            scxbatch.cell_reasons(messages, ["A", "B", "C D"]),
            {"C D": ["Could not open file x: file x seems to be either "
                     "incomplete or non a CIF-file"]})
        # blocks that do not follow the names tell nothing
        self.assertEqual(scxbatch.cell_reasons(messages, ["A", "B"]), {})
        self.assertEqual(scxbatch.cell_reasons(messages, ["A", "X", "C D"]),
                         {})


class FindScxbatchTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def test_order(self):
        beside, _ = fake_scxbatch(self.dir.name, "")
        launcher = os.path.join(self.dir.name, "scxseries")
        chosen, _ = fake_scxbatch(os.path.join(self.dir.name, "x"), "")
        self.assertEqual(scxbatch.find_scxbatch(chosen, launcher), chosen)
        self.assertEqual(scxbatch.find_scxbatch(None, launcher), beside)
        with self.assertRaisesRegex(report.InputError, "not an executable"):
            scxbatch.find_scxbatch(os.path.join(self.dir.name, "args.log"))

    def test_none_anywhere(self):
        launcher = os.path.join(self.dir.name, "scxseries")
        saved = os.environ.get("PATH")
        os.environ["PATH"] = self.dir.name
        try:
            found = scxbatch.find_scxbatch(None, launcher)
        except report.InputError as e:
            self.assertIn("--scxbatch", str(e))
        else:
            # only the source tree's own build can be found here
            self.assertEqual(found, os.path.join(REPO, "build", "scxbatch"))
        finally:
            os.environ["PATH"] = saved


def tidy(path):
    """What `tidy -e -q` says about a page: "" when it finds neither an
    error nor a warning."""
    done = subprocess.run(["tidy", "-e", "-q", path], capture_output=True,
                          text=True, timeout=120)
    return done.stdout + done.stderr


CHROMIUM = "/usr/bin/chromium"
# Without these the browser waits for a network that is not there; as root
# it needs --no-sandbox.
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu",
                  "--disable-quic", "--no-first-run",
                  "--disable-background-networking",
                  "--disable-component-update", "--disable-sync",
                  "--hide-scrollbars"]
CHROMIUM_TIMEOUT = 180


def chromium(*argv):
    """Runs headless Chromium with a new empty profile; its stdout."""
    with tempfile.TemporaryDirectory() as profile:
        done = subprocess.run(
            [CHROMIUM] + CHROMIUM_FLAGS + ["--user-data-dir=" + profile]
            + list(argv), capture_output=True, timeout=CHROMIUM_TIMEOUT,
            stdin=subprocess.DEVNULL)
    return done.stdout.decode("utf-8", errors="replace")


# Makes a copy of a page write, once laid out, the widths of the page and
# of each box that may scroll sideways: "where scrollWidth clientWidth".
MEASURE = """<script>
window.addEventListener("load", function () {
  var lines = [], root = document.documentElement;
  lines.push("page " + root.scrollWidth + " " + root.clientWidth);
  document.querySelectorAll(".scroll").forEach(function (box) {
    var section = box.closest("section");
    lines.push((section ? section.id : "-") + " " + box.scrollWidth + " "
               + box.clientWidth);
  });
  var pre = document.createElement("pre");
  pre.id = "widths";
  pre.textContent = lines.join("\\n");
  document.body.appendChild(pre);
});
</script>"""


def overflow(path, directory, width=1300):
    """What the page at path needs to scroll sideways in a Chromium window
    width pixels wide: [(the page or the section of a box, pixels)], []
    when nothing does. A copy of the page in directory measures itself."""
    with open(path, encoding="utf-8") as f:
        page = f.read()
    copy = os.path.join(directory, "measured.html")
    write(copy, page.replace("</body>", MEASURE + "</body>"))
    dom = chromium("--window-size=%d,2000" % width,
                   "--virtual-time-budget=5000", "--dump-dom",
                   "file://" + copy)
    found = re.search(r'<pre id="widths">([^<]*)</pre>', dom)
    if found is None:
        raise AssertionError("Chromium wrote no widths")
    lines = [line.split() for line in found.group(1).splitlines()]
    if not lines or lines[0][0] != "page" or int(lines[0][2]) != width:
        raise AssertionError("a window of another width: %r" % lines[:1])
    return [(where, int(scroll) - int(client))
            for where, scroll, client in lines if int(scroll) > int(client)]


def cell_messages(top, names, unread):
    """What `scxbatch cell -v` says on standard error for the datasets
    names under top: the banner, then for each dataset its search, and for
    those in unread a read that failed."""
    lines = [BANNER]
    for name in names:
        cif = os.path.join(top, name, "struct", "tmp")
        lines.append("Search for %s/*.cif\n" % cif)
        if not os.path.isdir(cif) or not any(
                n.endswith(".cif") for n in os.listdir(cif)):
            lines.append("Cifs are not found\n")
            continue
        path = "%s/%s.cif" % (cif, name)
        lines.append("Reading %s\n" % path)
        if name in unread:
            lines.append("Could not open file %s: file %s seems to be either "
                         "incomplete or non a CIF-file\n" % (path, path))
    return "".join(lines)


def write_examples_page(directory):
    """The examples' page as the tests read it: the tree of example_tree,
    a stand-in scxbatch whose table leaves out the 250 K row with the reason
    on standard error. Returns (top, page path, log of the stand-in, the
    top directory's entries before)."""
    top = os.path.join(directory, "series")
    example_tree(top)
    before = sorted(os.listdir(top))
    names = [n for n in before if os.path.isdir(os.path.join(top, n))]
    table = "".join(line + "\n" for line in EXAMPLE_CELLS.splitlines()
                    if not line.startswith("250 "))
    program, log = fake_scxbatch(
        directory, table, stderr=cell_messages(top, names, {"CuPz_250K"}))
    status, _, err = run_main(["-d", top, "-r", r"_(\d+)K$", "--scxbatch",
                               program])
    if status != 0:
        raise AssertionError(err)
    return top, os.path.join(top, report.DEFAULT_NAME), log, before


class RealFilesPageTest(unittest.TestCase):
    """The page of a series of SHELXL's real result files: long names and
    long lists of flags, which the refinement tables must hold without
    sideways scrolling."""

    def test_the_refinement_tables_fit_the_window(self):
        realdata = os.path.join(REPO, "tests", "data", "realdata", "shelxl")
        with tempfile.TemporaryDirectory() as directory:
            top = os.path.join(directory, "series")
            for name in sorted(os.listdir(realdata)):
                stem, ext = os.path.splitext(name)
                if ext not in (".res", ".lst"):
                    continue
                work = os.path.join(top, stem, "struct", "tmp")
                write(os.path.join(work, stem + ".ins"),
                      "TITL t\nHKLF 4\nEND\n", 1.6e9 - 20)
                shutil.copyfile(os.path.join(realdata, name),
                                os.path.join(work, name))
                os.utime(os.path.join(work, name), (1.6e9 - 10, 1.6e9 - 10))
            program, _ = fake_scxbatch(directory, HEADER)
            status, _, err = run_main(["-d", top, "--scxbatch", program])
            self.assertEqual(status, 0, err)
            path = os.path.join(top, report.DEFAULT_NAME)
            with open(path, encoding="utf-8") as f:
                page = f.read()
            section = page[page.index('<section class="refinements"'):]
            section = section[:section.index("</section>")]
            # the model and the data, every column of the text between them
            self.assertEqual(section.count("<table>"), 2)
            self.assertIn("1548072_many_atoms", section)
            self.assertIn("ls0,<wbr>r1,<wbr>wr2,<wbr>goof,<wbr>peak,<wbr>"
                          "hole", section)
            if os.access(CHROMIUM, os.X_OK):
                self.assertEqual(overflow(path, directory), [])


class ExamplesPageTest(unittest.TestCase):
    """The examples' page, made once, read back as a browser's parser reads
    it, checked by tidy and rendered by Chromium."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.top, cls.path, cls.log, cls.before = write_examples_page(
            cls.dir.name)
        with open(cls.path, encoding="utf-8") as f:
            cls.page = f.read()
        cls.reader = Reader(cls.page)
        cls.text = " ".join(" ".join(cls.reader.text).split())

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_scxbatch_run_and_nothing_beside_the_page(self):
        with open(self.log) as f:
            self.assertEqual(json.loads(f.read()),
                             ["cell", "-v", "--dir=" + self.top,
                              r"--re=_(\d+)K$"])
        self.assertEqual(sorted(os.listdir(self.top)),
                         sorted(self.before + [report.DEFAULT_NAME]))

    def test_head_and_summary(self):
        self.assertIn("series: series report", self.text)  # the title
        self.assertIn("scxbatch 9.8.7", self.text)
        self.assertIn("scxseries " + report.__version__, self.text)
        self.assertIn("8 datasets, 7 with a CIF, 5 refinements ok, 3 not ok, "
                      "1 flagged.", self.text)

    def test_sections_tables_and_figures(self):
        sections = [a.get("id") for t, a in self.reader.tags
                    if t == "section"]
        self.assertEqual(sections, ["cells", "expansion", "refinements",
                                    "problems"])
        self.assertEqual(re.findall(r"<h2>([^<]*)</h2>", self.page),
                         ["Cell parameters", "Thermal expansion",
                          "Refinements", "Datasets to look at"])
        for written in ("7.6113(3)", "102.074(2)", "1216.21(7)", "90",
                        "0.0290"):
            self.assertIn(written, self.reader.text)
        self.assertNotIn("7.6250(5)", self.reader.text)  # 250 K gave no row
        # the cell figure, the strains, the indicatrix, the refinements
        self.assertEqual(self.reader.count("svg"), 4)
        self.assertEqual(self.reader.count("figure"), 4)
        # the printed tables: cells, principal axes, alpha(T), the axes'
        # directions at each T, axial fits, refinements (the model and the
        # data), datasets to look at
        self.assertEqual(self.reader.count("table"), 8)
        self.assertIn("α / 10⁻⁶ K⁻¹", self.text)
        # a marked row per refinement that is not ok
        marked = [a for t, a in self.reader.tags
                  if t == "tr" and a.get("class") == "bad"]
        self.assertEqual(len(marked), 3)
        # and one shaded for the flag it carries
        flagged = [a for t, a in self.reader.tags
                   if t == "tr" and a.get("class") == "flagged"]
        self.assertEqual(len(flagged), 1)

    def test_numbers_are_those_the_subcommands_print(self):
        from scxseries import expansion, refinements, tables
        records = refinements.collect(self.top, re.compile(r"_(\d+)K$"))
        for line in refinements.format_table(records).splitlines()[1:]:
            ident, status, r1 = line.split()[:3]
            self.assertIn(ident, self.reader.text)
            self.assertIn(r1, self.reader.text)
        cells = tables.parse_cells("".join(
            line + "\n" for line in EXAMPLE_CELLS.splitlines()
            if not line.startswith("250 ")), "cells")
        printed = expansion.format_result(expansion.compute(cells))
        for line in printed.splitlines():
            if line.startswith("X"):
                fields = line.split()
                self.assertIn(tables.format_su(float(fields[1]),
                                               float(fields[2])),
                              self.reader.text)
                for value in fields[3:]:
                    self.assertIn(value, self.reader.text)

    def test_written_as_a_papers_si(self):
        # SHELXL's decimals: GooF 1.043, the density 0.412 / -0.388 / 0.071
        row = self.page[self.page.index("<td>130</td><td class=\"text\">ok"):]
        row = row[:row.index("</tr>")]
        for shown in ("<td>1.043</td>", "<td>0.41</td>", "<td>-0.39</td>",
                      "<td>0.07</td>", "<td>0.0412</td>"):
            self.assertIn(shown, row)
        # the identifiers headed by what they are, a dash for what is not
        # there, the notes typeset
        self.assertEqual(self.page.count("<th>T / K</th><th>a / Å</th>"), 1)
        self.assertIn("<th>T / K</th><th class=\"text\">status</th>",
                      self.page)
        self.assertNotIn("NaN", self.reader.text)
        self.assertIn("–", self.reader.text)
        for shown in ("Fᵀ F", "F⁻ᵀ", "1/s.u.²", "MK⁻¹", "χ²/ν"):
            self.assertIn(shown, self.text)
        for plain in ("F^T", "su^2", "MK^-1", "chi2/nu", "10^-6"):
            self.assertNotIn(plain, self.text)

    def test_datasets_to_look_at(self):
        problems = self.text[self.text.index("Datasets to look at"):]
        for name, why in (("CuPz_100K", "refinement stale"),
                          ("CuPz_190K", "refinement no-result"),
                          ("CuPz_250K", "Could not open file "),
                          ("CuPz_310K", "no CIF"),
                          ("CuPz_280K", "flag r1: R1 0.1200 > 0.1")):
            self.assertRegex(problems, re.escape(name) + " " + why)
        for name in ("CuPz_130K", "CuPz_160K", "CuPz_220K"):
            self.assertNotIn(name, problems)

    def test_nothing_is_fetched(self):
        for tag, attrs in self.reader.tags:
            for name, value in attrs.items():
                if name in ("src", "href", "xlink:href", "action", "data",
                            "srcset", "poster"):
                    self.assertTrue(value.startswith("#"), (tag, name, value))
        for needle in ("<script", "<link", "<iframe", "<img", "<object",
                       "<embed", "@import", "javascript:"):
            self.assertNotIn(needle, self.page)
        self.assertFalse(re.search(r"url\((?!#)", self.page))
        self.assertFalse(re.search(r"\bon[a-z]+=", self.page))

    @unittest.skipIf(shutil.which("tidy") is None,
                     "tidy is not installed (Debian: tidy)")
    def test_tidy(self):
        self.assertEqual(tidy(self.path), "")

    @unittest.skipUnless(os.access(CHROMIUM, os.X_OK),
                         "Chromium is not installed (Debian: chromium)")
    def test_in_chromium(self):
        url = "file://" + self.path
        png = os.path.join(self.dir.name, "page.png")
        chromium("--window-size=1200,3000", "--screenshot=" + png, url)
        with open(png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertGreater(os.path.getsize(png), 50000)
        dom = Reader(chromium("--dump-dom", url))
        # the browser built the tables and figures from the file alone
        self.assertEqual([a.get("id") for t, a in dom.tags
                          if t == "section"],
                         ["cells", "expansion", "refinements", "problems"])
        self.assertEqual(dom.count("table"), 8)  # as in the page above
        self.assertEqual(dom.count("svg"), 4)
        text = " ".join(" ".join(dom.text).split())
        self.assertIn("7.6113(3)", text)
        self.assertIn("8 datasets, 7 with a CIF, 5 refinements ok, 3 not ok, "
                      "1 flagged.",
                      text)
        # every dataset: in the refinement table by its identifier, and
        # those to look at by name
        for ident in ("100", "130", "160", "190", "220", "250", "280",
                      "310"):
            self.assertIn(ident, dom.text)
        for name in ("CuPz_100K", "CuPz_190K", "CuPz_250K", "CuPz_310K"):
            self.assertIn(name, text)
        # nothing to scroll sideways in a window 1,300 pixels wide
        self.assertEqual(overflow(self.path, self.dir.name), [])


class CellRowsTest(unittest.TestCase):
    def test_a_name_with_a_line_feed_keeps_its_row(self):
        # scxbatch writes the name as it is, which breaks its row in two.
        table = HEADER + "a 1 2\nx\ny 3 4\nz\r 5 6\n"
        self.assertEqual(
            scxbatch._joined_rows(table, None, ["a", "x\ny", "z\r"]),
            HEADER + "a 1 2\nx\\ny 3 4\nz\\r 5 6\n")
        # With -r the identifier is the group, which may hold none.
        self.assertEqual(scxbatch._joined_rows("1 3 4\n", r"^(\d)",
                                             ["1\nK"]), "1 3 4\n")


class TypesetTest(unittest.TestCase):
    def test_notes_as_a_paper_writes_them(self):
        cases = [
            ("E = (F^T F - I)/2; alpha(T) = F^-T (dE/dT) F^-1",
             "E = (Fᵀ F - I)/2; α(T) = F⁻ᵀ (dE/dT) F⁻¹"),
            ("weights 1/su^2, s.u.s scaled by sqrt(chi2/nu)",
             "weights 1/s.u.², s.u.s scaled by √(χ²/ν)"),
            ("alpha and su in 10^-6 (MK^-1 for T in kelvin); u^2 + v^2",
             "α and s.u. in 10⁻⁶ (MK⁻¹ for T in kelvin); u² + v²"),
            ("V0 in A^3, Bpp = B'' in GPa^-1; 1/sigma^2; l0 in A",
             "V<sub>0</sub> in Å³, Bpp = B″ in GPa⁻¹; 1/σ²; "
             "l<sub>0</sub> in Å"),
            ("e(p) = eps0 + lambda*(p - pc)^nu, nu >= 0",
             "e(p) = ε<sub>0</sub> + λ*(p - p<sub>c</sub>)<sup>ν</sup>, "
             "ν ≥ 0"),
            ("chi2/nu: E11 0.1, E23 -; K1 + K2 + K3 = KV",
             "χ²/ν: E<sub>11</sub> 0.1, E<sub>23</sub> -; K<sub>1</sub> + "
             "K<sub>2</sub> + K<sub>3</sub> = K<sub>V</sub>"),
            # text from the files stays as it is, made safe
            ("dataset <a>&b", "dataset &lt;a&gt;&amp;b"),
        ]
        for plain, shown in cases:
            with self.subTest(plain=plain):
                self.assertEqual(tabular_html.typeset(plain), shown)


class PageTest(unittest.TestCase):
    """Pages of small trees, read back as a browser's parser reads them."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.top = os.path.join(self.dir.name, "series")

    def path(self, *names):
        return os.path.join(self.dir.name, *names)

    def report(self, *argv, expect=0):
        status, out, err = run_main(list(argv))
        self.assertEqual(status, expect, err)
        return out, err

    def page(self, name=None):
        with open(name or os.path.join(self.top, report.DEFAULT_NAME),
                  encoding="utf-8") as f:
            return f.read()

    def test_text_from_the_tree_is_escaped(self):
        # A directory cannot hold "/" in its name; the cell table's
        # identifier can.
        names = ['<b>x<b> & "q" \'q\'', "a&amp;b"]
        for name in names:
            os.makedirs(os.path.join(self.top, name, "struct", "tmp"))
        refined(self.top, names[1], status="no-result")
        write(self.path("cells.txt"), HEADER + "\n".join(
            ident + " 7.6 0.0003 9.9 0.0004 16.4 0.0005 90 0 102.1 0.002 90 0 "
            "1216.2 0.07 0.029" for ident in ("<b>x</b>", "a&amp;b")) + "\n")
        self.report("-d", self.top, "--cells", self.path("cells.txt"),
                    "-o", self.path("page.html"))
        page = self.page(self.path("page.html"))
        reader = Reader(page)
        self.assertEqual(reader.count("b"), 0)
        text = reader.text
        for shown in ("<b>x</b>", names[0], "a&amp;b"):
            self.assertTrue(any(shown in t for t in text), shown)
        self.assertIn("&lt;b&gt;x&lt;/b&gt;", page)
        # identifiers that are not numbers: no expansion, and why; the
        # tables head them ID, not T / K
        self.assertIn("the identifiers are not numbers", " ".join(text))
        self.assertIn("<th>ID</th><th>a / Å</th>", page)
        self.assertIn("<th>ID</th><th class=\"text\">status</th>", page)

    def test_sections_missing_and_why(self):
        named = [HEADER.strip()] + [
            "CuPz" + line for line in EXAMPLE_CELLS.splitlines()[1:]]
        cases = [
            # rows of the cell table, --pressure, what the page says
            (EXAMPLE_CELLS.splitlines()[:3], False,
             ["No expansion: it needs at least 3 rows with a cell, the "
              "table has 2."]),
            (EXAMPLE_CELLS.splitlines()[:5], True,
             ["No compression: it needs at least 5 rows with a cell, the "
              "table has 4."]),
            ([HEADER.strip()], False,
             ["The cell table has no rows.",
              "No expansion: it needs at least 3 rows with a cell, the "
              "table has 0."]),
            (named, True,
             ["No compression: the identifiers are not numbers, so the rows "
              "have no pressures (give -r a pattern whose group captures "
              "them, for instance", "-r '_([0-9.]+)GPa$'"]),
        ]
        os.makedirs(self.top)
        for lines, pressure, said in cases:
            with self.subTest(said=said):
                write(self.path("cells.txt"), "\n".join(lines) + "\n")
                self.report("-d", self.top, "--cells", self.path("cells.txt"),
                            *(["--pressure"] if pressure else []))
                reader = Reader(self.page())
                text = " ".join(" ".join(reader.text).split())
                for sentence in said:
                    self.assertIn(sentence, text)
                sections = [a.get("id") for t, a in reader.tags
                            if t == "section"]
                self.assertEqual(sections, [
                    "cells", "compression" if pressure else "expansion",
                    "refinements", "problems"])

    def test_plain_format(self):
        # The plain format of the web service: the values as given, no
        # s.u.s, the volume from the cell; the pressure section from it.
        os.makedirs(self.top)
        self.report("-d", self.top, "--cells",
                    os.path.join(EXAMPLES, "pressure-synthetic.txt"),
                    "--pressure")
        reader = Reader(self.page())
        cells = [t for t in reader.text if t.strip()]
        first = cells.index("0.0001")
        self.assertEqual(cells[first:first + 9],
                         ["0.0001", "7.6008", "9.9016", "16.4019", "90.000",
                          "101.996", "90.000", "1207.45", "–"])
        # the identifiers are pressures
        self.assertIn("<th>p / GPa</th><th>a / Å</th>", self.page())
        self.assertIn("9.6780", cells)
        self.assertIn("BM3", cells)  # the equations of state
        # The V row (1/B of BM2 at 1.78 GPa) and KV merged with their s.u.,
        # the axes' linearised equations under their own headings.
        self.assertEqual(cells.count("18.37(15)"), 2)
        for shown in ("M′", "χ²", "B″ / GPa⁻¹"):
            self.assertIn(shown, cells)
        sections = [a.get("id") for t, a in reader.tags if t == "section"]
        self.assertIn("compression", sections)
        self.assertEqual(reader.count("svg"), 3)  # no refinement figure

    def test_geometry_section(self):
        # 100 K from SHELXL's CIF kept by shelx, 130 K from the template's
        # made-up atoms in a .res, 160 K with neither
        names = EXAMPLE_NAMES[:3]
        for name in names:
            os.makedirs(os.path.join(self.top, name, "struct", "tmp"))
        work = os.path.join(self.top, names[0], "struct", "tmp")
        write(os.path.join(work, "shelxl", names[0] + ".cif"), GEOMETRY_CIF)
        with open(os.path.join(EXAMPLES, "start.res")) as f:
            write(os.path.join(self.top, names[1], "struct", "tmp",
                               names[1] + ".res"), f.read())
        write(self.path("cells.txt"), "".join(
            line + "\n" for line in EXAMPLE_CELLS.splitlines()[:4]))
        self.report("-d", self.top, "-r", r"_(\d+)K$", "--cells",
                    self.path("cells.txt"), "--bond", "Cu1-N1", "--around",
                    "Cu1")
        page = self.page()
        reader = Reader(page)
        sections = [a.get("id") for t, a in reader.tags if t == "section"]
        self.assertEqual(sections, ["cells", "expansion", "refinements",
                                    "geometry", "problems"])
        geometry = page[page.index('id="geometry"'):page.index('id="problems"')]
        text = " ".join(" ".join(Reader(geometry).text).split())
        for shown in ("Cu1–N1 / Å", "Cu1: d̄ / Å", "Cu1: Σ / °",
                      "T / K Cu1–N1 / Å",
                      "100 2.0183(15) – – – – – – – – –",
                      "130 2.01800 4 2.02950 0.00567 – – – – – –",
                      "160 – – – – – – – – – –",
                      "Computed from the .res (no s.u.s, no SHELXL CIF): 130.",
                      "Neither SHELXL's CIF nor a .res: 160.",
                      "scxseries geometry --plot"):
            self.assertIn(shown, text)
        self.assertEqual(Reader(geometry).count("svg"), 1)
        self.assertIn("--bond Cu1-N1 --around Cu1", page)  # the footer

    def test_expansion_degree_alpha_and_warning(self):
        # The curved synthetic series with --fit 1: the section says the
        # degree, shows alpha(T) as a table, one row per T with value(s.u.),
        # and puts the warning that straight lines miss above the tables.
        os.makedirs(self.top)
        self.report("-d", self.top, "--cells",
                    os.path.join(EXAMPLES, "expansion-curved.txt"),
                    "--fit", "1")
        page = self.page()
        section = page[page.index('<section class="series" id="expansion"'):]
        section = section[:section.index("</section>")]
        reader = Reader(section)
        self.assertIn("degree: 1", reader.text)
        warnings = re.findall(r'<p class="warning">(.*?)</p>', section)
        self.assertEqual(len(warnings), 1)
        self.assertIn("degree 1 does not describe E<sub>11</sub>",
                      warnings[0])
        self.assertIn("use --fit auto", warnings[0])
        self.assertNotIn("warning:", " ".join(reader.text))  # not twice
        self.assertIn("α<sub>1</sub> / 10⁻⁶ K⁻¹", section)
        from scxseries import expansion, tables
        with open(os.path.join(EXAMPLES, "expansion-curved.txt")) as f:
            printed = expansion.format_result(expansion.compute(
                tables.parse_cells(f.read(), "curved")))
        rows = [l.split() for l in printed.splitlines()
                if re.match(r"\d+ [-\d]", l)]
        self.assertEqual(len(rows), 10)
        cells = [t.strip() for t in reader.text]
        for row in rows:
            start = cells.index(row[0])
            self.assertEqual(cells[start + 1:start + 5], [
                tables.format_su(float(row[j]), float(row[j + 4]))
                for j in range(1, 5)])

    def section(self, kind="expansion"):
        page = self.page()
        section = page[page.index('<section class="series" id="%s"'
                                  % kind):]
        return section[:section.index("</section>")]

    def test_the_page_fits_what_the_data_need(self):
        # By default the page takes --fit auto: the curved series gets
        # degree 2, the sentence on the fits says which and why, and no
        # warning on the degree is left; the numbers are those of
        # `expansion --fit auto`. --fit N and --pascal say theirs.
        from scxseries import expansion, tables
        os.makedirs(self.top)
        curved = os.path.join(EXAMPLES, "expansion-curved.txt")
        with open(curved) as f:
            cells = tables.parse_cells(f.read(), "curved")
        cases = [
            ([], "Fits: polynomials of degree 2 in T, the degree that "
                 "--fit auto chose for this series: the lowest for which "
                 "one degree more lowers χ² significantly in no strain "
                 "component (F-test at the 1 % level).",
             dict(degree=expansion.FIT_AUTO)),
            (["--fit", "auto", "--at", "140"], "the degree that --fit auto "
             "chose", dict(degree=expansion.FIT_AUTO, at=140.0)),
            (["--fit", "1"], "Fits: straight lines in T (degree 1), as "
             "--fit 1 asked.", dict(degree=1)),
            (["--pascal"], "Fits: straight lines in T, by the web service "
             "PASCal's conventions, as --pascal asked.", dict(pascal=True)),
        ]
        for argv, said, options in cases:
            with self.subTest(argv=argv):
                self.report("-d", self.top, "--cells", curved, *argv)
                section = self.section()
                text = " ".join(" ".join(Reader(section).text).split())
                self.assertIn(said, text)
                printed = expansion.format_result(expansion.compute(
                    cells, **options))
                for line in printed.splitlines():
                    if re.match(r"X\d ", line):
                        fields = line.split()
                        self.assertIn(tables.format_su(float(fields[1]),
                                                       float(fields[2])),
                                      text)
                warnings = re.findall(r'<p class="warning">(.*?)</p>',
                                      section)
                self.assertEqual(any("does not describe" in w
                                     for w in warnings),
                                 options.get("degree") == 1)
                # the footer gives the options
                self.assertIn("--cells %s%s</code>" % (
                    curved, "".join(" " + a for a in argv)), self.page())

    def test_fit_options_that_do_not_go_together(self):
        os.makedirs(self.top)
        cells = self.path("cells.txt")
        write(cells, EXAMPLE_CELLS)
        cases = [
            (["--pressure", "--fit", "2"], "--fit and --at go with a "
             "temperature series, not with --pressure"),
            (["--pressure", "--at", "1"], "--fit and --at go with a "
             "temperature series"),
            (["--eos", "bm3"], "--eos goes with --pressure"),
            (["--pascal", "--fit", "2"], "--fit and --at do not go with "
             "--pascal"),
            (["--pascal", "--at", "190"], "--fit and --at do not go with "
             "--pascal"),
            (["--pressure", "--eos", "bm9"], "--eos bm9: 'bm9' is not one "
             "of"),
            (["--at", "nan"], "--at nan: not a finite temperature"),
            (["--fit", "4"], "invalid choice: '4'"),
        ]
        for argv, message in cases:
            with self.subTest(argv=argv):
                out, err = self.report("-d", self.top, "--cells", cells,
                                       *argv, expect=2)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(os.path.join(
                    self.top, report.DEFAULT_NAME)))
        # --at outside the series: the section says why it is missing
        self.report("-d", self.top, "--cells", cells, "--at", "300")
        self.assertIn("No expansion: --at 300: outside the temperatures",
                      " ".join(Reader(self.section()).text))

    def test_compression_options_and_an_axis_that_lengthens(self):
        # A pressure series whose a lengthens under pressure: its
        # linearised BM3 cannot be fitted, by default and with --pascal,
        # and the page says so; --eos chooses the equations of state.
        os.makedirs(self.top)
        cells = self.path("p.txt")
        lines = ["# p sigp a b c alpha beta gamma"]
        for p in (0.0001, 0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4):
            lines.append("%g 0.03 %.5f %.5f %.5f 90 90 90" % (
                p, 7.6 * (1 + 0.0015 * p), 9.9 * (1 + p / 30) ** (-1 / 12),
                16.4 * (1 + p / 20) ** (-1 / 12)))
        write(cells, "\n".join(lines) + "\n")
        for argv in ([], ["--pascal"], ["--eos", "bm2,vinet"]):
            with self.subTest(argv=argv):
                self.report("-d", self.top, "--cells", cells, "--pressure",
                            *argv)
                section = self.section("compression")
                warnings = re.findall(r'<p class="warning">(.*?)</p>',
                                      section)
                self.assertEqual(len([w for w in warnings if
                                      "linearised BM3 of a" in w
                                      and "negative linear compressibility"
                                      in w
                                      and w.endswith("its row is NaN")]), 1)
                cells_text = [t.strip() for t in Reader(section).text]
                forms = [f for f in ("BM2", "BM3", "BM4", "Vinet",
                                     "Murnaghan") if f in cells_text]
                self.assertEqual(forms, ["BM2", "Vinet"] if argv[:1] == [
                    "--eos"] else ["BM2", "BM3"])

    def test_failures(self):
        os.makedirs(self.top)
        program, _ = fake_scxbatch(
            self.dir.name, "", stderr=BANNER + "Could not read directory "
            "x: open x: No such file or directory\n", status=1)
        cases = [
            (["-d", self.path("none")], "cannot read directory"),
            (["-d", self.top, "--scxbatch", program],
             ".*scxbatch cell failed \\(exit status 1\\): "
             "Could not read directory x"),
            (["-d", self.top, "--cells", self.path("none.txt")],
             "cannot read .*none.txt"),
            (["-d", self.top, "--cells", self.path("none.txt"), "-o",
              self.path("no", "page.html")], "cannot read .*none.txt"),
            (["-d", self.top, "--cells", __file__], ".*test_report.py: line 1: "),
        ]
        for argv, message in cases:
            with self.subTest(argv=argv):
                status, out, err = run_main(argv)
                self.assertEqual(status, 2)
                self.assertRegex(err, "^scxseries: " + message)
        write(self.path("cells.txt"), EXAMPLE_CELLS)
        status, _, err = run_main(["-d", self.top, "--cells",
                                   self.path("cells.txt"), "-o",
                                   self.path("no", "page.html")])
        self.assertEqual(status, 2)
        self.assertRegex(err, "cannot write .*page.html")
        self.assertFalse(os.path.exists(self.path("no")))


@unittest.skipIf(shutil.which("tidy") is None,
                 "tidy is not installed (Debian: tidy)")
class TidyTest(unittest.TestCase):
    def test_other_pages_are_valid_html(self):
        # The examples' page is checked above; here a pressure page and one
        # with names that need escaping and no expansion.
        with tempfile.TemporaryDirectory() as d:
            top = os.path.join(d, "series")
            example_tree(top)
            os.makedirs(os.path.join(top, '<b>x<b> & "q"', "struct"))
            write(os.path.join(d, "cells.txt"), EXAMPLE_CELLS)
            plain = os.path.join(EXAMPLES, "pressure-synthetic.txt")
            for argv in (["--cells", plain, "--pressure"],
                         ["--cells", os.path.join(d, "cells.txt")],
                         ["--cells", os.path.join(d, "cells.txt"),
                          "--bond", "Cu1-N1", "--around", "Cu1"]):
                with self.subTest(argv=argv):
                    page = os.path.join(d, "page.html")
                    status, _, err = run_main(
                        ["-d", top, "-o", page] + argv)
                    self.assertEqual(status, 0, err)
                    self.assertEqual(tidy(page), "")


if __name__ == "__main__":
    unittest.main()
