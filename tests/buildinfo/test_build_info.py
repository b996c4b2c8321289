"""cmake/build_info.cmake on throwaway trees: git's values as the tree is configured, and the
fallback for a tree without git. Each header is compiled and its texts printed, so quoting
faults show as they would in the build."""
import os
import subprocess
import tempfile
import time

import pytest

CMAKE = os.environ.get("CMAKE", "cmake")
CXX = os.environ.get("CXX", "g++")
SCRIPT = os.environ["SCRIPT"]
KEYS = ["TAG", "COMMIT_LOG", "STATUS", "BRANCH", "COMMIT_TEXT", "BUILD_EPOCH", "BUILD_TIME_TEXT"]


def run(*args, cwd, env=None):
    r = subprocess.run(args, cwd=cwd, capture_output=True, text=True, env=env, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def build_info(tree, env_extra=None):
    """The header's macros as the compiled program prints them."""
    out = os.path.join(tree, "..", "out")
    os.makedirs(out, exist_ok=True)
    header = os.path.join(out, "ombrino_build_info.h")
    env = dict(os.environ)
    env.pop("SOURCE_DATE_EPOCH", None)
    env.update(env_extra or {})
    run(CMAKE, f"-DSOURCE_DIR={tree}", f"-DOUT={header}", "-P", SCRIPT, cwd=out, env=env)
    src = os.path.join(out, "print.cc")
    with open(src, "w") as f:
        f.write('#include <cstdio>\n#include "ombrino_build_info.h"\nint main() {\n')
        for k in KEYS:
            f.write(f'  std::printf("%s\\x1f", OMBRINO_GIT_{k});\n')
        f.write("}\n")
    exe = os.path.join(out, "print")
    run(CXX, "-o", exe, src, cwd=out)
    return dict(zip(KEYS, run(exe, cwd=out).split("\x1f")[:-1]))


def git(tree, *args, env=None):
    e = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@e", GIT_COMMITTER_NAME="t",
             GIT_COMMITTER_EMAIL="t@e", GIT_AUTHOR_DATE="2024-12-10T08:30:00Z",
             GIT_COMMITTER_DATE="2024-12-10T08:30:00Z", **(env or {}))
    return run("git", "-c", "init.defaultBranch=main", *args, cwd=tree, env=e).strip()


@pytest.fixture
def tree():
    with tempfile.TemporaryDirectory(prefix="buildinfo-") as d:
        t = os.path.join(d, "src")
        os.makedirs(t)
        yield t


def test_values_come_from_git(tree):
    git(tree, "init", "-q")
    with open(os.path.join(tree, "a.cc"), "w") as f:
        f.write("x\n")
    git(tree, "add", "a.cc")
    # Quotes, a backslash, a semicolon and braces: each must survive as C text.
    subject = 'Segments "cut" at C:\\x; {braces} and 100% done'
    git(tree, "commit", "-q", "-m", subject)
    git(tree, "checkout", "-q", "-b", "release-7")
    full = git(tree, "rev-parse", "HEAD")
    short = git(tree, "rev-parse", "--short=7", "HEAD")

    got = build_info(tree)
    assert got == {"TAG": short, "COMMIT_LOG": f"{full} {subject}", "STATUS": "", "BRANCH": "release-7",
                   "COMMIT_TEXT": f"{short}-241210", "BUILD_EPOCH": "1733819400",
                   "BUILD_TIME_TEXT": "2024-12-10 08:30:00 UTC"}

    # A tag names the build; a changed file shows in the status (the program puts it on one line).
    git(tree, "tag", "v7.3.6")
    with open(os.path.join(tree, "a.cc"), "a") as f:
        f.write("y\n")
    with open(os.path.join(tree, "new.cc"), "w") as f:
        f.write("z\n")
    got = build_info(tree)
    assert got["TAG"] == "v7.3.6"
    assert got["STATUS"] == " M a.cc\n?? new.cc"

    # A detached checkout, as CI makes, has no branch.
    git(tree, "checkout", "-q", "--detach")
    assert build_info(tree)["BRANCH"] == ""


def test_a_tree_without_git_falls_back(tree):
    before = int(time.time())
    got = build_info(tree)
    assert {k: got[k] for k in ["TAG", "COMMIT_LOG", "STATUS", "BRANCH", "COMMIT_TEXT"]} == {
        "TAG": "unknown", "COMMIT_LOG": "unknown", "STATUS": "unknown", "BRANCH": "", "COMMIT_TEXT": "unknown"}
    # The time of the configure run.
    assert before <= int(got["BUILD_EPOCH"]) <= int(time.time())
    assert time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(int(got["BUILD_EPOCH"]))) == got["BUILD_TIME_TEXT"]
    # SOURCE_DATE_EPOCH fixes it, for builds that must come out the same.
    got = build_info(tree, {"SOURCE_DATE_EPOCH": "1733830298"})
    assert (got["BUILD_EPOCH"], got["BUILD_TIME_TEXT"]) == ("1733830298", "2024-12-10 11:31:38 UTC")
