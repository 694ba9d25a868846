"""Shared fixtures: the built library, ports on 127.0.0.1, waiting with generous limits."""

import os
import random
import selectors
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Optional, Tuple, TypeVar

import pytest

ROOT = Path(__file__).resolve().parents[2]
DEFAULT_LIBRARY = ROOT / "build" / "linux" / "libkvlink.so"
PACKAGE_SOURCE = ROOT / "python"

# The tests run against the built tree unless told otherwise; a missing library fails them.
os.environ.setdefault("KVLINK_LIBRARY", str(DEFAULT_LIBRARY))

import kvlink  # noqa: E402

LOCALHOST = "127.0.0.1"
PATIENCE = 30.0  # seconds: a loaded machine may take long, a working one returns at once

T = TypeVar("T")


@pytest.fixture(scope="session")
def library_path() -> str:
    return kvlink.load_library()


_refusing_socket = None


def unused_port() -> int:
    """A port of 127.0.0.1 that refuses connections for the whole session.

    A socket bound to it and never listening holds it, so no other program can start
    listening there between the test's choice and its connect.
    """
    global _refusing_socket
    if _refusing_socket is None:
        _refusing_socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        _refusing_socket.bind((LOCALHOST, 0))
    return _refusing_socket.getsockname()[1]


# Below the kernel's ephemeral ports (32768 and up), so no outgoing connection takes one.
LISTEN_PORTS = range(20000, 32768)


def start_on_free_port(start: Callable[[int], T]) -> int:
    """Calls `start(port)` on ports below the ephemeral range until one succeeds; returns it.

    The library's Start listens at once, so a port another program holds only costs a retry.
    """
    for port in random.sample(LISTEN_PORTS, 100):
        try:
            start(port)
            return port
        except kvlink.KvlinkError:
            continue
    raise AssertionError("no port below 32768 could be listened on after 100 attempts")


_real_getaddrinfo = socket.getaddrinfo


def _getaddrinfo_localhost_only(host, *args, **kwargs):
    # The tests resolve no name but localhost: anything else fails as an unknown name would.
    if isinstance(host, bytes):
        host = host.decode("ascii", "replace")
    if host is None or host == "localhost" or all(c in "0123456789." for c in host):
        return _real_getaddrinfo(host, *args, **kwargs)
    raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")


@pytest.fixture(autouse=True)
def resolve_only_localhost(monkeypatch):
    monkeypatch.setattr(socket, "getaddrinfo", _getaddrinfo_localhost_only)


def wait_until(condition: Callable[[], bool], what: str) -> None:
    deadline = time.monotonic() + PATIENCE
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"waited {PATIENCE} s for {what}")
        time.sleep(0.005)


def run_child(code: str, ready: str, interrupt_after: Optional[float] = None) -> Tuple[int, str]:
    """Runs `code` in a child Python that imports this package and waits for its line `ready`.

    Given `interrupt_after`, sends the child SIGINT that many seconds after the line. Returns the
    child's exit status and its standard error; a child still running at the end is killed.
    """
    process = subprocess.Popen(
        [sys.executable, "-c", code],
        env=dict(os.environ, PYTHONPATH=str(PACKAGE_SOURCE)),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        with selectors.DefaultSelector() as selector:
            selector.register(process.stdout, selectors.EVENT_READ)
            assert selector.select(PATIENCE), "the child did not get ready"
        assert process.stdout.readline().strip() == ready
        if interrupt_after is not None:
            time.sleep(interrupt_after)
            process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=PATIENCE)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    return process.returncode, stderr
