"""The Python package end to end over 127.0.0.1 against the built library."""

import gc
import logging
import os
import re
import shutil
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

from conftest import (
    LOCALHOST,
    PACKAGE_SOURCE,
    PATIENCE,
    ROOT,
    run_child,
    start_on_free_port,
    unused_port,
    wait_until,
)

import kvlink

pytestmark = pytest.mark.usefixtures("library_path")


def typed_pair():
    server = kvlink.TypedServer()
    port = start_on_free_port(server.start)
    client = kvlink.TypedClient().open(LOCALHOST, port).connect()
    return server, client, port


def assert_start_refused(start, port):
    """A second server's start on a port a running server holds fails, and says which call."""
    with pytest.raises(kvlink.KvlinkError) as failure:
        start(port)
    assert failure.value.operation == "Start"
    assert failure.value.result == kvlink.E_FAIL
    assert str(failure.value).endswith("set KVLINK_TRACE=stderr for the reason")


class TestContent:
    @pytest.mark.parametrize(
        "first, second",
        [
            (b"hello", b"hi"),  # a shorter second copy replaces the first whole
            (b"", b"x"),
            (b"abc", b""),
            (bytes(range(256)) * 4096, b"tail"),
        ],
    )
    def test_holds_the_last_copy(self, first, second):
        content = kvlink.Content(first)
        assert content.get() == first and len(content) == len(first)
        content.set(second)
        assert content.get() == second and bytes(content) == second

    def test_copy_is_private_and_bytes_like_inputs_work(self):
        source = bytearray(b"original")
        content = kvlink.Content(source)
        source[:] = b"changed!"
        assert content.get() == b"original"
        content.set(memoryview(b"0123456789")[2:5])
        assert content.get() == b"234"
        assert kvlink.Content().get() == b""

    def test_text_is_refused(self):
        with pytest.raises(TypeError):
            kvlink.Content("text")

    def test_each_object_is_distinct(self):
        first, second = kvlink.Content(b"one"), kvlink.Content(b"two")
        assert first._self != second._self
        assert (first.get(), second.get()) == (b"one", b"two")


class TestTyped:
    def test_frames_are_filed_by_channel_and_number(self):
        server, client, _ = typed_pair()
        with server, client:
            largest = bytes(range(256)) * (kvlink.MAX_TYPED_PAYLOAD // 256)
            sent = [(0, b"zero-0"), (1, b"one-0"), (0, b""), (1, bytearray(b"one-1")),
                    (0, largest), (1, memoryview(b"one-2"))]
            for frame_type, payload in sent:
                client.send(frame_type, payload)
            numbers = {0: 0, 1: 0}
            for frame_type, payload in sent:
                got = server.read(frame_type, numbers[frame_type], timeout=PATIENCE)
                assert isinstance(got, bytes) and got == bytes(payload)
                numbers[frame_type] += 1
            # A frame stays readable, also after the server stops.
            assert server.read(0, 2, timeout=PATIENCE) == largest
        assert server.read(1, 0, timeout=PATIENCE) == b"one-0"

    def test_read_waits_for_a_frame_sent_later(self):
        server, client, _ = typed_pair()
        with server, client:
            sender = threading.Timer(0.2, client.send, (1, b"late"))
            sender.start()
            try:
                assert server.read(1, 0, timeout=PATIENCE) == b"late"
            finally:
                sender.join()

    def test_time_out_leaves_the_channel_usable(self):
        server, client, _ = typed_pair()
        with server, client:
            started = time.monotonic()
            with pytest.raises(TimeoutError):
                server.read(0, 0, timeout=0.2)
            assert time.monotonic() - started < PATIENCE
            client.send(0, b"first")
            client.send(0, b"second")
            # The read that timed out is still pending in the library; it completes here.
            assert server.read(0, 0, timeout=PATIENCE) == b"first"
            assert server.read(0, 1, timeout=PATIENCE) == b"second"
            with pytest.raises(TimeoutError):
                server.read(0, 2, timeout=0)

    def test_threads_reading_one_channel_each_get_their_frame(self):
        server, client, _ = typed_pair()
        results = {}

        def read(number):
            results[number] = server.read(0, number, timeout=PATIENCE)

        with server, client:
            readers = [threading.Thread(target=read, args=(n,)) for n in (2, 0, 1)]
            for reader in readers:
                reader.start()
            time.sleep(0.1)
            for payload in (b"a", b"b", b"c"):
                client.send(0, payload)
            for reader in readers:
                reader.join(PATIENCE)
            assert results == {0: b"a", 1: b"b", 2: b"c"}

    def test_reset_numbers_from_zero_again(self):
        server, client, _ = typed_pair()
        with server, client:
            client.send(1, b"before")
            assert server.read(1, 0, timeout=PATIENCE) == b"before"
            with pytest.raises(TimeoutError):
                server.read(1, 1, timeout=0.1)
            server.reset()
            client.send(1, b"after-0")
            client.send(1, b"after-1")
            assert server.read(1, 0, timeout=PATIENCE) == b"after-0"
            assert server.read(1, 1, timeout=PATIENCE) == b"after-1"

    @pytest.mark.parametrize("channel", [-1, 2])
    def test_only_channels_0_and_1_exist(self, channel):
        with pytest.raises(ValueError):
            kvlink.TypedServer().read(channel, 0, timeout=0)

    def test_stop_frees_the_port(self):
        server = kvlink.TypedServer()
        port = start_on_free_port(server.start)
        with server:
            assert_start_refused(kvlink.TypedServer().start, port)
        with kvlink.TypedServer().start(port):
            pass


class TestPlain:
    def test_handler_gets_each_payload_on_the_engine_thread(self):
        received = []
        threads = set()

        def handler(payload):
            threads.add(threading.get_ident())
            received.append(payload)

        server = kvlink.SocketServer(handler)
        port = start_on_free_port(server.start)
        sent = [b"one", b"", bytes(range(256)) * 8192, b"last"]
        with server, kvlink.SocketClient().open(LOCALHOST, port).connect() as client:
            for payload in sent:
                client.send(payload)
            wait_until(lambda: len(received) == len(sent), "every payload")
        assert received == sent
        assert all(isinstance(payload, bytes) for payload in received)
        assert threading.get_ident() not in threads

    @pytest.mark.parametrize(
        "failure", [ValueError("bad payload"), SystemExit(3), KeyboardInterrupt(), "stop"]
    )
    def test_handler_exception_is_logged_and_the_server_goes_on(self, failure, caplog):
        received = []
        server = kvlink.SocketServer()

        def handler(payload):
            received.append(payload)
            if payload == b"raise":
                if failure == "stop":
                    server.stop()  # refused: the engine cannot stop itself from its handler
                raise failure

        port = start_on_free_port(lambda port: server.start(port, handler))
        with caplog.at_level(logging.ERROR, logger="kvlink"):
            with server, kvlink.SocketClient().open(LOCALHOST, port).connect() as client:
                for payload in (b"before", b"raise", b"after"):
                    client.send(payload)
                wait_until(lambda: len(received) == 3, "the frames around the failure")
        assert received == [b"before", b"raise", b"after"]
        logged = [record for record in caplog.records if record.name == "kvlink"]
        assert len(logged) == 1 and logged[0].exc_info is not None
        expected = RuntimeError if failure == "stop" else type(failure)
        assert logged[0].exc_info[0] is expected

    def test_handler_outlives_its_wrapper(self):
        received = []
        server = kvlink.SocketServer(lambda payload: received.append(payload))
        port = start_on_free_port(server.start)
        address, ops = server._self, server._ops
        del server
        gc.collect()
        try:
            with kvlink.SocketClient().open(LOCALHOST, port).connect() as client:
                client.send(b"still here")
                wait_until(lambda: received == [b"still here"], "the frame")
        finally:
            kvlink._stop_socket_server(address, ops)

    def test_no_handler_drops_frames_and_stop_frees_the_port(self):
        server = kvlink.SocketServer()
        port = start_on_free_port(server.start)
        with server:
            assert_start_refused(kvlink.SocketServer().start, port)
            with kvlink.SocketClient().open(LOCALHOST, port).connect() as client:
                client.send(b"dropped")
        received = []
        with kvlink.SocketServer(received.append).start(port):
            with kvlink.SocketClient().open(LOCALHOST, port).connect() as client:
                client.send(b"kept")
                wait_until(lambda: received == [b"kept"], "the frame")

    def test_closed_client_cannot_send(self):
        server = kvlink.SocketServer()
        port = start_on_free_port(server.start)
        with server:
            with kvlink.SocketClient().open(LOCALHOST, port).connect() as client:
                client.send(b"open")
            with pytest.raises(kvlink.KvlinkError) as failure:
                client.send(b"closed")
            assert failure.value.operation == "Send"


class TestFailures:
    @pytest.mark.parametrize("address", ["127.0.0.256", "", "127.0.0.1.5"])
    @pytest.mark.parametrize("client_type", [kvlink.TypedClient, kvlink.SocketClient])
    def test_bad_address_raises(self, client_type, address):
        client = client_type()
        with pytest.raises(kvlink.KvlinkError) as failure:
            client.open(address, unused_port()).connect()
        assert failure.value.operation in ("Open", "Connect")
        assert failure.value.result == kvlink.E_FAIL
        assert "0x80004005" in str(failure.value)

    @pytest.mark.parametrize("client_type", [kvlink.TypedClient, kvlink.SocketClient])
    def test_nobody_listening_raises(self, client_type):
        with pytest.raises(kvlink.KvlinkError) as failure:
            client_type().open(LOCALHOST, unused_port()).connect()
        assert failure.value.operation == "Connect"

    @pytest.mark.parametrize(
        "address, error", [("127.0.0.1\0evil", ValueError), (b"127.0.0.1", TypeError)]
    )
    def test_malformed_address_argument_is_refused_before_the_library(self, address, error):
        with pytest.raises(error):
            kvlink.TypedClient().open(address, 1)

    @pytest.mark.parametrize("port", [-1, 65536, 70000, 1.5, True])
    def test_port_outside_16_bits_is_refused(self, port):
        for call in (
            lambda: kvlink.TypedServer().start(port),
            lambda: kvlink.SocketServer().start(port),
            lambda: kvlink.SocketClient().open(LOCALHOST, port),
        ):
            with pytest.raises(ValueError):
                call()

    def test_typed_limit_is_the_public_headers(self):
        header = (ROOT / "boundary" / "kvlink.h").read_text()
        defined = re.search(r"^#define KVLINK_MAX_PAYLOAD (\d+)$", header, re.MULTILINE)
        assert defined is not None
        assert kvlink.MAX_TYPED_PAYLOAD == int(defined.group(1))

    def test_oversized_typed_frame_raises(self):
        server, client, _ = typed_pair()
        with server, client:
            with pytest.raises(kvlink.KvlinkError) as failure:
                client.send(0, bytes(kvlink.MAX_TYPED_PAYLOAD + 1))
            assert failure.value.operation == "SendTyped"


def run_python(code, env_changes, timeout=PATIENCE, **kwargs):
    env = dict(os.environ)
    for name, value in env_changes.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
        **kwargs,
    )


class TestLibrarySearch:
    def test_missing_library_names_what_was_tried(self, tmp_path):
        missing = str(tmp_path / "nowhere" / "libkvlink.so")
        result = run_python(
            "import kvlink; kvlink.Content()",
            {"KVLINK_LIBRARY": missing, "PYTHONPATH": str(PACKAGE_SOURCE)},
        )
        assert result.returncode != 0
        assert "LibraryNotFoundError" in result.stderr
        assert missing in result.stderr and "KVLINK_LIBRARY" in result.stderr

    def test_another_library_is_not_taken_for_kvlink(self, tmp_path):
        import ctypes.util

        other = ctypes.util.find_library("m")
        assert other is not None
        result = run_python(
            "import kvlink; kvlink.load_library()",
            {"KVLINK_LIBRARY": other, "PYTHONPATH": str(PACKAGE_SOURCE)},
        )
        assert result.returncode != 0 and "not the kvlink library" in result.stderr

    def test_pip_installs_offline_and_finds_the_library_beside_the_package(
        self, tmp_path, library_path
    ):
        source = tmp_path / "source"
        skipped = shutil.ignore_patterns("__pycache__", "build", "*.egg-info")
        shutil.copytree(PACKAGE_SOURCE, source, ignore=skipped)
        target = tmp_path / "target"
        install = subprocess.run(
            [sys.executable, "-m", "pip", "install", "--no-index", "--no-build-isolation",
             "--no-deps", "--target", str(target), str(source)],
            capture_output=True, text=True, timeout=300,
        )
        assert install.returncode == 0, install.stdout + install.stderr
        assert (target / "kvlink" / "py.typed").is_file()
        beside = target / "kvlink" / "libkvlink.so"
        shutil.copy(library_path, beside)
        result = run_python(
            """
            import kvlink
            content = kvlink.Content(b"installed")
            print(kvlink.library_path())
            print(kvlink.__file__)
            assert content.get() == b"installed"
            """,
            {"KVLINK_LIBRARY": None, "PYTHONPATH": str(target)},
            cwd=str(tmp_path),
        )
        assert result.returncode == 0, result.stderr
        loaded, module = result.stdout.split()
        assert Path(loaded) == beside and Path(module).parent == target / "kvlink"


def test_ctrl_c_ends_a_blocked_read():
    script = """
        import kvlink, signal, socket
        # A shell's background job inherits Ctrl-C ignored, and Python keeps it so: restore it.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        server = kvlink.TypedServer()
        server.start(0)  # an engine without listening: no frame can ever arrive
        print("reading", flush=True)
        server.read(0, 0)
        """
    returncode, stderr = run_child(textwrap.dedent(script), "reading", interrupt_after=0.2)
    assert returncode != 0
    assert "KeyboardInterrupt" in stderr
