"""The README's examples run as written, so that they cannot drift from the package."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

# Runs every block in one interpreter (the BM25 backend compiles once, not once per
# block), each in a fresh namespace with its output captured, and records each outcome
# as soon as it is known, so that a block that kills the interpreter still leaves the
# outcomes of the blocks before it.
RUNNER = r"""
import contextlib, io, json, sys, traceback
blocks = json.load(sys.stdin)
outcomes = {}
for heading, code in blocks:
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            exec(compile(code, f"<README: {heading}>", "exec"), {"__name__": "__main__"})
        outcomes[heading] = None
    except BaseException:
        outcomes[heading] = traceback.format_exc()
    with open(sys.argv[1], "w") as out:
        json.dump(outcomes, out)
"""


def fenced_blocks(text: str) -> list[tuple[str, str, str]]:
    """(heading above the block, language, code) for every fenced block, in order."""
    blocks, heading, fence = [], "", None
    for line in text.splitlines():
        if fence is not None:
            if line.startswith("```"):
                blocks.append((heading, fence[0], "\n".join(fence[1])))
                fence = None
            else:
                fence[1].append(line)
        elif line.startswith("```"):
            fence = (line[3:].strip(), [])
        elif line.startswith("#"):
            heading = line.lstrip("#").strip()
    assert fence is None, "README ends inside a code block"
    return blocks


BLOCKS = fenced_blocks((ROOT / "README.md").read_text(encoding="utf-8"))
EXAMPLES = [(heading, code) for heading, language, code in BLOCKS if language == "python"]


def test_examples_have_distinct_headings():
    headings = [heading for heading, _ in EXAMPLES]
    assert headings and len(set(headings)) == len(headings), headings


def test_readme_opens_with_the_two_setup_commands_that_ci_runs():
    heading, language, code = BLOCKS[0]
    commands = [line.split("#")[0].strip() for line in code.splitlines() if line.strip()]
    assert language == "bash" and len(commands) == 2, code
    ci_steps = [line.strip() for line in (ROOT / ".ci" / "run").read_text().splitlines()]
    assert commands[1] in ci_steps


def test_the_wheel_check_installs_as_the_readme_tells_a_user_to():
    (code,) = [code for heading, language, code in BLOCKS if heading == "Install into your own environment"]
    command = code.split("#")[0].split()
    assert command[:4] == ["python", "-m", "pip", "install"] and len(command) == 5, code
    # The same command in the check, quiet, on its copy of the checkout.
    install = " ".join(command[1:-1]) + ' -q "$CHECKOUT"'
    assert install in (ROOT / "scripts" / "check_wheel.sh").read_text()


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("readme")
    record = workdir / "outcomes.json"
    done = subprocess.run([sys.executable, "-c", RUNNER, str(record)], input=json.dumps(EXAMPLES),
                          capture_output=True, text=True, cwd=workdir, timeout=300)
    found = json.loads(record.read_text()) if record.exists() else {}
    return found, done


@pytest.mark.parametrize("heading, code", EXAMPLES, ids=[heading for heading, _ in EXAMPLES])
def test_readme_example_runs(heading, code, outcomes):
    found, done = outcomes
    if heading not in found:
        pytest.fail(f"the interpreter died before README example {heading!r} finished "
                    f"(exit status {done.returncode}):\n{done.stderr[-4000:]}")
    if found[heading] is not None:
        pytest.fail(f"README example {heading!r} failed:\n{found[heading]}")
