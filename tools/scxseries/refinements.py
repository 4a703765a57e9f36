"""Subcommand refinements (being built)."""

from scxseries.errors import InputError

SUMMARY = "(not built yet)"


def configure(parser):
    pass


def run(args):
    raise InputError("refinements: not built yet")
