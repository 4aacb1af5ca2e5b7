"""What a Python test runner does when something it needs is missing, as
RAVO_MISSING does for the C++ tests (tests/test_support.h): under CI (CI=true
or 1), where scripts/setup installs every tool and service and the build makes
every program, it fails with the reason, so that the run cannot pass on tests
that never ran; elsewhere it skips (CTest's exit code 77), saying why."""
import os
import sys

SKIP = 77


def in_ci():
    return os.environ.get("CI") in ("true", "1")


def missing(why, file=sys.stdout):
    """Prints `why`; the runner's exit code: 77, or 1 under CI."""
    if in_ci():
        print(f"FAIL (required under CI): {why}", file=file)
        return 1
    print(f"SKIP: {why}", file=file)
    return SKIP
