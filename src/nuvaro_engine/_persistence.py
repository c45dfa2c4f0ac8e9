"""Directories and configuration files of saved indexes."""

from __future__ import annotations

import json
import os
import secrets
import stat
from pathlib import Path
from typing import Any, BinaryIO, Final, Optional, TextIO, cast

from nuvaro_engine._atomic_save import call_with_signals_held

# Settings files hold a few keys; anything larger is damage, refused before it is read.
# The native layer bounds its settings files (meta.json, index_meta.json) the same way.
CONFIG_SIZE_LIMIT: Final = 4 << 20


def resolve_directory(directory: Optional[str], base_dir: Optional[str] = None) -> Path:
    """The directory an index saves into or loads from.

    A relative ``directory`` is taken inside ``base_dir`` when one is given; with no
    ``directory`` the ``base_dir`` itself is used. ``save`` and ``load`` given the same
    two arguments resolve to the same place.
    """
    if directory is None and base_dir is None:
        raise ValueError("a directory is required: pass directory or base_dir")
    if directory is None:
        return Path(os.fspath(base_dir))
    path = Path(os.fspath(directory))
    if base_dir is not None and not path.is_absolute():
        path = Path(os.fspath(base_dir)) / path
    return path


def write_config(path: Path, config: dict) -> None:
    """Writes ``config`` as one JSON object (UTF-8, keys in order), atomically.

    The text goes to a temporary file in the same directory that then replaces
    ``path``, so a reader never sees a half-written file.
    """
    path = Path(path)
    text = json.dumps(config, indent=2, ensure_ascii=False)
    handle, tmp_name = _create_private_sibling(path)
    try:
        with handle:
            handle.write(text)
        os.replace(tmp_name, path)
    except BaseException:
        handle.close()  # now, not when the traceback that holds this frame goes
        try:
            os.unlink(tmp_name)
        except FileNotFoundError:
            pass
        raise


def _create_private_sibling(path: Path) -> tuple[TextIO, str]:
    """A new file beside ``path``, open for writing UTF-8 text, with the permissions any
    saved file gets (0666 less the umask, as NumPy's arrays are written), unlike
    mkstemp's 0600.

    Made and wrapped in one call: a file object owns its descriptor from the start, so
    a Ctrl-C at any step after it closes the descriptor as the object is dropped, where
    a bare descriptor from ``os.open`` would stay open for the life of the process.
    """
    for _ in range(100):
        name = str(path.parent / f".{path.name}.{secrets.token_hex(6)}.tmp")
        try:
            return open(name, "x", encoding="utf-8"), name
        except FileExistsError:
            continue
    raise FileExistsError(f"no free temporary name beside {path}")


def read_config(path: Path) -> dict:
    """Reads a JSON object written by :func:`write_config`.

    Only a regular file of at most ``CONFIG_SIZE_LIMIT`` bytes is read: a name that
    leads to a device, a FIFO or a directory, or a huge file, raises ValueError naming
    the file instead of being read without end. A file that is missing because no index
    was saved in its directory raises a FileNotFoundError that says so.
    """
    path = Path(path)
    try:
        raw = _read_bounded(path, CONFIG_SIZE_LIMIT)
    except FileNotFoundError:
        _refuse_unsaved_directory(path.parent, path.name)
        raise
    data = json.loads(raw.decode("utf-8"))
    if not isinstance(data, dict):
        raise ValueError(f"{path} does not hold a JSON object")
    return data


def require_saved_index(directory: Any, first_file: str) -> None:
    """For a load that reads `first_file` of `directory` before anything else and not
    through `read_config`: raises the error of a directory where no index was saved when
    that is why the file is missing; otherwise the load's own read reports what it finds."""
    path = Path(os.fspath(directory))
    if not os.path.lexists(path / first_file):
        _refuse_unsaved_directory(path, first_file)


def _refuse_unsaved_directory(directory: Path, missing: str) -> None:
    """Raises the error of a load from a directory where no index was saved: one that
    does not exist, or one without config.json (every save writes it). Returns when the
    directory holds a save that lacks `missing`, whose own error says more."""
    if not os.path.lexists(directory):
        raise FileNotFoundError(f"No saved index at {str(directory)!r}: the directory does not exist.") from None
    if missing == "config.json" or not os.path.lexists(directory / "config.json"):
        raise FileNotFoundError(f"No saved index at {str(directory)!r}: it holds no config.json, which every "
                                "save writes.") from None


def _read_bounded(path: Path, limit: int) -> bytes:
    """The bytes of the regular file ``path`` (links followed), at most ``limit`` of them.

    The checks are made on the opened descriptor, so the file checked is the file read;
    O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    """
    # Opened, checked and owned by a file object with the signals held: a Ctrl-C raised
    # between `os.open` and that object would leave the descriptor open for good.
    with cast(BinaryIO, call_with_signals_held(lambda: _open_regular(path, limit))) as handle:
        # One byte past the bound: a file that grows while it is read is refused too.
        data = handle.read(limit + 1)
    if len(data) > limit:
        raise ValueError(f"{path} holds more than {limit} bytes")
    return data


def _open_regular(path: Path, limit: int) -> BinaryIO:
    """``path`` opened for reading if it is a regular file of at most ``limit`` bytes;
    only for `_read_bounded`, with the signals held."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise ValueError(f"{path} is not a regular file")
        if info.st_size > limit:
            raise ValueError(f"{path} holds more than {limit} bytes")
        # Checked first: the file object refuses a directory and leaves its descriptor open.
        return open(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def reject_legacy_pickle(directory: Any, filename: str) -> None:
    """Refuses a directory saved in the old pickle format; the file is never opened.

    Unpickling runs arbitrary code, so such files are not read at all.
    """
    raise TypeError(
        f"Refusing to load legacy pickle file {filename!r} from {directory!r}: pickle "
        "files are not read because loading them can run arbitrary code. Re-create the "
        "index and save it with this version."
    )
