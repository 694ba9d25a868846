"""A process whose reader thread waits inside the library's Read ends, on Ctrl-C and at exit.

Each case runs a child Python with a typed server whose channel-0 reader is blocked in Read
for a frame that never comes, and other live engines beside it, then ends it one way.
"""

import textwrap

import pytest

from conftest import run_child

pytestmark = pytest.mark.usefixtures("library_path")

PROLOGUE = """
    import signal, sys, threading, time
    # A shell's background job inherits Ctrl-C ignored, and Python keeps it so: restore it.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import kvlink
    server = kvlink.TypedServer()
    server.start(0)  # an engine without listening: no frame can ever arrive
    kvlink.TypedClient().open("127.0.0.1", 9)  # a second engine, never ended
    plain = kvlink.SocketServer(lambda payload: None)
    for port in range(20000, 20100):
        try:
            plain.start(port)  # a third, stopped by the package at exit
            break
        except kvlink.KvlinkError:
            continue

    def reader_thread():
        while True:
            for thread in threading.enumerate():
                if thread.name == "kvlink read channel 0":
                    return thread
            time.sleep(0.01)
    """

# name: (what the main thread does, the signal sent from outside, after how long once ready,
# what standard error shows, the exit status or None for death by the signal)
CASES = {
    # Ctrl-C from outside, at once and later, while the main thread waits in read().
    "ctrl-c at once": ("""
        print("ready", flush=True)
        server.read(0, 0)
        """, "sigint", 0.0, "KeyboardInterrupt", None),
    "ctrl-c during the wait": ("""
        print("ready", flush=True)
        server.read(0, 0)
        """, "sigint", 0.5, "KeyboardInterrupt", None),
    # Ctrl-C landing on the reader thread, which sits inside Read, not on the main thread.
    "ctrl-c on the reader thread": ("""
        def interrupt():
            thread = reader_thread()
            time.sleep(0.3)
            signal.pthread_kill(thread.ident, signal.SIGINT)
        threading.Thread(target=interrupt, daemon=True).start()
        print("ready", flush=True)
        server.read(0, 0)
        """, None, 0.0, "KeyboardInterrupt", None),
    # The main thread ends normally while the reader still waits inside Read.
    "normal exit after a time-out": ("""
        try:
            server.read(0, 0, timeout=0.2)
        except TimeoutError:
            print("ready", flush=True)
        """, None, 0.0, "", 0),
    "sys.exit from the main thread": ("""
        try:
            server.read(0, 0, timeout=0.2)
        except TimeoutError:
            print("ready", flush=True)
            sys.exit(3)
        """, None, 0.0, "", 3),
    "read_into at exit": ("""
        buffer = bytearray(kvlink.MAX_TYPED_PAYLOAD)
        try:
            server.read_into(0, 0, buffer, timeout=0.2)
        except TimeoutError:
            print("ready", flush=True)
        """, None, 0.0, "", 0),
}


def run_case(body, send, delay):
    return run_child(
        textwrap.dedent(PROLOGUE) + textwrap.dedent(body),
        "ready",
        interrupt_after=delay if send == "sigint" else None,
    )


@pytest.mark.parametrize("case", sorted(CASES))
def test_the_process_ends(case):
    body, send, delay, expected, status = CASES[case]
    returncode, stderr = run_case(body, send, delay)
    if status is None:
        assert expected in stderr and returncode != 0, stderr
    else:
        assert returncode == status, stderr
        assert "Traceback" not in stderr and "Fatal" not in stderr, stderr
