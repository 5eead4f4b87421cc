"""A pytest plugin that runs one share of the collected tests, so that
CTest can run the Python tests as several tests side by side.

With TALLOW_PYTEST_SHARE=K/N in the environment (0 <= K < N), a session
keeps the test files of share K and deselects the others. Every session
collects the same files, so they agree on the shares: the files go, those
with the most tests first, each to the share with the fewest tests so
far. A file stays whole, so its module fixtures and the order of its tests
are as in a session of every file. Without the variable nothing changes."""
import os

import pytest


def _share():
    setting = os.environ.get("TALLOW_PYTEST_SHARE", "")
    if not setting:
        return None
    try:
        k, n = (int(x) for x in setting.split("/"))
    except ValueError:
        raise pytest.UsageError(f"TALLOW_PYTEST_SHARE={setting!r}: want K/N") from None
    if n < 1 or not 0 <= k < n:
        raise pytest.UsageError(f"TALLOW_PYTEST_SHARE={setting!r}: want 0 <= K < N")
    return k, n


def owners(files, shares):
    """{file: share} for the {file: number of tests} given."""
    loads = [0] * shares
    owner = {}
    for name, count in sorted(files.items(), key=lambda f: (-f[1], f[0])):
        least = loads.index(min(loads))
        owner[name] = least
        loads[least] += count
    return owner


def pytest_collection_modifyitems(config, items):
    share = _share()
    if share is None:
        return
    k, n = share
    files = {}
    for item in items:
        name = item.nodeid.split("::", 1)[0]
        files[name] = files.get(name, 0) + 1
    owner = owners(files, n)
    kept = [i for i in items if owner[i.nodeid.split("::", 1)[0]] == k]
    dropped = [i for i in items if owner[i.nodeid.split("::", 1)[0]] != k]
    if dropped:
        config.hook.pytest_deselected(items=dropped)
        items[:] = kept
