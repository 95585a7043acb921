"""Fixtures of the system tests: the `lab` fixture (see lab.py) and suite-wide skipping."""

import os
import signal
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import lab as lab_module  # noqa: E402

_unusable = None


def pytest_configure(config):
    global _unusable
    _unusable = lab_module.netns_usable()
    config.addinivalue_line("markers", "lab: test runs in a network-namespace lab")

    # A terminated test run still tears its lab down (fixture finalizers run on the exception).
    def on_term(signum, frame):
        raise KeyboardInterrupt(f"terminated by signal {signum}")

    if _unusable is None:
        signal.signal(signal.SIGTERM, on_term)


def pytest_collection_modifyitems(config, items):
    if _unusable is None:
        return
    here = os.path.dirname(os.path.abspath(__file__))
    marker = pytest.mark.skip(reason=f"system tests skipped: {_unusable}")
    for item in items:
        if str(item.fspath).startswith(here):
            item.add_marker(marker)


def _require_binary():
    binary = lab_module.agent_binary()
    if not os.access(binary, os.X_OK):
        pytest.fail(f"agent binary {binary} not found: build it first (scripts/test does) "
                    f"or set FERRYGATE_BIN", pytrace=False)
    return binary


@pytest.fixture
def agent_bin():
    """Path of the agent binary (FERRYGATE_BIN or <repo>/build/ferrygate)."""
    return _require_binary()


@pytest.fixture
def lab():
    """Three fresh namespaces (client, node, upstream), a mock panel in the node namespace and
    helpers to run the agent there. Everything is torn down at the end, even on failure."""
    _require_binary()
    the_lab = lab_module.Lab()
    try:
        yield the_lab
    finally:
        errors = the_lab.close()
        if errors:
            print(f"lab teardown problems: {errors!r}", file=sys.stderr)
