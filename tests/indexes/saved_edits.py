"""Edits of a saved index directory, for the tests that show a load refusing them."""

import numpy as np


def rewrite_array(name, change):
    """An edit of a saved directory: the array file `name` (a path relative to the
    directory) replaced by `change` of what it holds."""
    def edit(directory):
        np.save(directory / name, change(np.load(directory / name)))
    return edit
