"""The one exception that ends a subcommand with exit status 2."""


class InputError(Exception):
    """Input that cannot be read or is not what it should be, or an output
    that cannot be written. The message names the file (and the line, where
    there is one); the command prints it after "scxseries: " and exits 2."""
