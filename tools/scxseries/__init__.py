"""scxseries: what a series tells after scxbatch has run over it.

A package with one module per subcommand; `python3 tools/scxseries ...` runs
it in place, the installed `scxseries` runs the same code.
"""

# Kept equal to the project version in the top CMakeLists.txt (a test checks).
__version__ = "0.1.2"
