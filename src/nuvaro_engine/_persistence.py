"""Directories and configuration files of saved indexes."""

from __future__ import annotations

import json
import os
import secrets
from pathlib import Path
from typing import Any, Optional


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
    fd, tmp_name = _create_private_sibling(path)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as handle:
            handle.write(text)
        os.replace(tmp_name, path)
    except BaseException:
        try:
            os.unlink(tmp_name)
        except FileNotFoundError:
            pass
        raise


def _create_private_sibling(path: Path) -> tuple[int, str]:
    """A new file beside ``path`` with the permissions any saved file gets (0666 less
    the umask, as NumPy's arrays are written), unlike mkstemp's 0600."""
    for _ in range(100):
        name = str(path.parent / f".{path.name}.{secrets.token_hex(6)}.tmp")
        try:
            return os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666), name
        except FileExistsError:
            continue
    raise FileExistsError(f"no free temporary name beside {path}")


def read_config(path: Path) -> dict:
    """Reads a JSON object written by :func:`write_config`."""
    data = json.loads(Path(path).read_text(encoding="utf-8"))
    if not isinstance(data, dict):
        raise ValueError(f"{path} does not hold a JSON object")
    return data


def reject_legacy_pickle(directory: Any, filename: str) -> None:
    """Refuses a directory saved in the old pickle format; the file is never opened.

    Unpickling runs arbitrary code, so such files are not read at all.
    """
    raise TypeError(
        f"Refusing to load legacy pickle file {filename!r} from {directory!r}: pickle "
        "files are not read because loading them can run arbitrary code. Re-create the "
        "index and save it with this version."
    )
