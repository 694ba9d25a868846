"""Large frames without extra copies: read_into and the plain handler's payload view."""

import hashlib
import logging
import mmap
import threading

import pytest

from conftest import LOCALHOST, PATIENCE, start_on_free_port, wait_until

import kvlink

try:
    import numpy
except ImportError:  # python3-numpy; the tests that need it are skipped without it
    numpy = None

needs_numpy = pytest.mark.skipif(numpy is None, reason="NumPy is not installed")

pytestmark = pytest.mark.usefixtures("library_path")

MAX_TYPED = kvlink.MAX_TYPED_PAYLOAD
SENTINEL = 0xA5


def payload_of(length, seed=0):
    """Bytes that differ from their neighbours, never a run of the sentinel."""
    return (bytes((i * 7 + seed) % 251 for i in range(251)) * (length // 251 + 1))[:length]


def typed_pair():
    server = kvlink.TypedServer()
    port = start_on_free_port(server.start)
    return server, kvlink.TypedClient().open(LOCALHOST, port).connect()


BUFFERS = {
    "bytearray": lambda: bytearray([SENTINEL]) * MAX_TYPED,
    "mmap": lambda: _filled_mmap(MAX_TYPED),
}
if numpy is not None:
    BUFFERS["numpy uint8"] = lambda: numpy.full(MAX_TYPED, SENTINEL, dtype=numpy.uint8)
    # Any dtype and shape will do: the frame's bytes land in the array's memory in order.
    BUFFERS["numpy float64 2-D"] = lambda: numpy.frombuffer(
        bytes([SENTINEL]) * (MAX_TYPED + 64), dtype=numpy.float64
    ).copy().reshape(-1, 8)

UNFIT = [
    (b"\0" * MAX_TYPED, TypeError, "bytes"),
    (memoryview(bytearray(MAX_TYPED)).toreadonly(), TypeError, "read-only view"),
    (bytearray(MAX_TYPED - 1), ValueError, "too small"),  # the library's Read is told no size
    ("text", TypeError, "str"),
]
if numpy is not None:
    UNFIT.append((numpy.zeros(MAX_TYPED * 2, dtype=numpy.uint8)[::2], ValueError, "strided"))


def _filled_mmap(size):
    region = mmap.mmap(-1, size)
    region.write(bytes([SENTINEL]) * size)
    return region


def as_bytes(buffer):
    return memoryview(buffer).cast("B") if not isinstance(buffer, mmap.mmap) else memoryview(buffer)


class TestReadInto:
    @pytest.mark.parametrize("kind", sorted(BUFFERS))
    def test_frames_land_in_the_callers_buffer(self, kind):
        server, client = typed_pair()
        sizes = [0, 1, 1000, MAX_TYPED - 1, MAX_TYPED]
        with server, client:
            for number, size in enumerate(sizes):
                client.send(1, payload_of(size, number))
            for number, size in enumerate(sizes):
                buffer = BUFFERS[kind]()
                assert server.read_into(1, number, buffer, timeout=PATIENCE) == size
                flat = as_bytes(buffer)
                assert flat[:size] == payload_of(size, number)
                # The library copies the payload alone: the rest of the buffer is untouched.
                assert set(flat[size : size + 4096].tobytes()) <= {SENTINEL}

    @needs_numpy
    def test_numpy_reads_the_largest_typed_frame(self):
        server, client = typed_pair()
        frame = numpy.arange(MAX_TYPED // 4, dtype=numpy.uint32)
        with server, client:
            client.send(0, frame)
            into = numpy.zeros(MAX_TYPED // 4, dtype=numpy.uint32)
            assert server.read_into(0, 0, into, timeout=PATIENCE) == MAX_TYPED
            assert numpy.array_equal(into, frame)

    @pytest.mark.parametrize(
        "buffer, error", [case[:2] for case in UNFIT], ids=[case[2] for case in UNFIT]
    )
    def test_unfit_buffers_are_refused_before_the_library(self, buffer, error):
        server, client = typed_pair()
        with server, client:
            with pytest.raises(error):
                server.read_into(0, 0, buffer, timeout=PATIENCE)
            client.send(0, b"the channel still works")
            assert server.read(0, 0, timeout=PATIENCE) == b"the channel still works"

    def test_a_buffer_is_held_while_its_read_waits_and_freed_after(self):
        server, client = typed_pair()
        with server, client:
            waited = bytearray(MAX_TYPED)
            with pytest.raises(TimeoutError):
                server.read_into(0, 0, waited, timeout=0.2)
            # The library still waits to write into it: it may not move or shrink meanwhile.
            with pytest.raises(BufferError):
                waited.extend(b"x")
            client.send(0, b"late frame")
            second = bytearray(MAX_TYPED)
            # The frame stays filed, so another buffer gets it too, once the first read is done.
            assert server.read_into(0, 0, second, timeout=PATIENCE) == len(b"late frame")
            assert second.startswith(b"late frame")
            assert waited.startswith(b"late frame")
            waited.extend(b"x")  # released once its read returned
            assert server.read(0, 0, timeout=PATIENCE) == b"late frame"

    def test_read_and_read_into_in_turn_from_threads(self):
        server, client = typed_pair()
        count = 40
        got = {}

        def reader(numbers, into):
            for number in numbers:
                if into:
                    buffer = bytearray(MAX_TYPED)
                    length = server.read_into(0, number, buffer, timeout=PATIENCE)
                    got[number] = bytes(buffer[:length])
                else:
                    got[number] = server.read(0, number, timeout=PATIENCE)

        with server, client:
            threads = [
                threading.Thread(target=reader, args=(range(0, count, 2), True)),
                threading.Thread(target=reader, args=(range(1, count, 2), False)),
            ]
            for thread in threads:
                thread.start()
            for number in range(count):
                client.send(0, payload_of(1000 + number, number))
            for thread in threads:
                thread.join(PATIENCE)
            assert got == {n: payload_of(1000 + n, n) for n in range(count)}

    def test_a_released_number_fails_as_read_does(self):
        server, client = typed_pair()
        with server, client:
            for number in range(22):
                client.send(0, b"%d" % number)
            buffer = bytearray(MAX_TYPED)
            assert server.read_into(0, 21, buffer, timeout=PATIENCE) == 2  # releases 1
            with pytest.raises(kvlink.KvlinkError) as failure:
                server.read_into(0, 1, buffer, timeout=PATIENCE)
            assert failure.value.operation == "Read"


class TestPlainView:
    def plain_run(self, handler, payloads, view=True):
        server = kvlink.SocketServer(handler, view=view)
        port = start_on_free_port(server.start)
        with server, kvlink.SocketClient().open(LOCALHOST, port).connect() as client:
            for payload in payloads:
                client.send(payload)
            client.send(b"end")
            wait_until(lambda: handler.seen_end, "the last frame")

    def test_the_handler_sees_a_read_only_view_valid_during_the_call(self):
        sizes = [0, 1, 65536, kvlink.MAX_PLAIN_PAYLOAD]
        seen = []
        kept = []

        def handler(payload):
            if payload == b"end":
                handler.seen_end = True
                return
            digest = hashlib.sha256(payload).digest()
            if numpy is not None:  # a NumPy view of the frame, made and dropped inside the call
                array = numpy.frombuffer(payload, dtype=numpy.uint8)
                assert hashlib.sha256(array).digest() == digest
            seen.append((type(payload), payload.readonly, payload.nbytes, digest))
            kept.append(payload)

        handler.seen_end = False
        self.plain_run(handler, [payload_of(size, size % 97) for size in sizes])
        assert seen == [
            (memoryview, True, size, hashlib.sha256(payload_of(size, size % 97)).digest())
            for size in sizes
        ]
        for view in kept:
            with pytest.raises(ValueError, match="released"):
                view.tobytes()

    def test_bytes_stay_the_default(self):
        seen = []

        def handler(payload):
            if payload == b"end":
                handler.seen_end = True
            else:
                seen.append(payload)

        handler.seen_end = False
        self.plain_run(handler, [b"a copy"], view=False)
        assert seen == [b"a copy"] and type(seen[0]) is bytes

    @pytest.mark.parametrize("keep", [True, False], ids=["kept", "dropped"])
    def test_a_view_kept_past_the_call_is_reported(self, keep, caplog):
        kept = []

        def handler(payload):
            if payload == b"end":
                handler.seen_end = True
            elif keep:
                kept.append(payload)
            else:
                bytes(payload)

        handler.seen_end = False
        with caplog.at_level(logging.ERROR, logger="kvlink"):
            self.plain_run(handler, [b"kept too long"])
        reports = [r for r in caplog.records if "kept its payload view" in r.getMessage()]
        assert len(reports) == (1 if keep else 0)

    def test_the_plain_limit(self):
        received = []
        server = kvlink.SocketServer(lambda payload: received.append(len(payload)), view=True)
        port = start_on_free_port(server.start)
        with server, kvlink.SocketClient().open(LOCALHOST, port).connect() as client:
            with pytest.raises(kvlink.KvlinkError) as failure:
                client.send(bytes(kvlink.MAX_PLAIN_PAYLOAD + 1))
            assert failure.value.operation == "Send"
            client.send(bytes(kvlink.MAX_PLAIN_PAYLOAD))
            wait_until(lambda: received == [kvlink.MAX_PLAIN_PAYLOAD], "the largest frame")
