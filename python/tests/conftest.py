"""Shared fixtures: the built library, free ports on 127.0.0.1, waiting with generous limits."""

import os
import socket
import time
from pathlib import Path
from typing import Callable, TypeVar

import pytest

ROOT = Path(__file__).resolve().parents[2]
DEFAULT_LIBRARY = ROOT / "build" / "linux" / "libkvlink.so"

# The tests run against the built tree unless told otherwise; a missing library fails them.
os.environ.setdefault("KVLINK_LIBRARY", str(DEFAULT_LIBRARY))

import kvlink  # noqa: E402

LOCALHOST = "127.0.0.1"
PATIENCE = 30.0  # seconds: a loaded machine may take long, a working one returns at once

T = TypeVar("T")


@pytest.fixture(scope="session")
def library_path() -> str:
    return kvlink.load_library()


def unused_port() -> int:
    """A port that nothing listens on at this moment."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind((LOCALHOST, 0))
        return probe.getsockname()[1]


def start_on_free_port(start: Callable[[int], T]) -> int:
    """Calls `start(port)` on free ports until one succeeds; returns that port."""
    for _ in range(50):
        port = unused_port()
        try:
            start(port)
            return port
        except kvlink.KvlinkError:
            continue
    raise AssertionError("no free port on 127.0.0.1 after 50 attempts")


def wait_until(condition: Callable[[], bool], what: str) -> None:
    deadline = time.monotonic() + PATIENCE
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"waited {PATIENCE} s for {what}")
        time.sleep(0.005)
