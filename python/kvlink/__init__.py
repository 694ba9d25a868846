"""kvlink for Python: typed and plain frames over TCP/IPv4, through the library's C view.

Every wrapper makes one library object, and the library never frees an object: it lives until
the process ends, whatever happens to the Python wrapper. Make the objects you need once and
reuse them (each may be opened, started and stopped again) rather than one per message.

The library is looked for in ``KVLINK_LIBRARY`` (a path; when set it is the only candidate), then
beside this package, then where it was installed with this package (a prefix install or the
``.deb``: ``<prefix>/lib``, found relative to the package), then on the system's search path;
:func:`load_library` names a file directly. Every operation that the library reports as failed
raises :class:`KvlinkError`.
"""

from __future__ import annotations

import atexit
import ctypes
import ipaddress
import logging
import operator
import re
import socket
import sys
import threading
import time
from typing import Any, Callable, Dict, Optional, Tuple, TypeVar, Union

from . import _native
from ._native import E_FAIL, MAX_PLAIN_PAYLOAD, MAX_TYPED_PAYLOAD, S_OK, LibraryNotFoundError

__all__ = [
    "Content",
    "E_FAIL",
    "KvlinkError",
    "LibraryNotFoundError",
    "MAX_PLAIN_PAYLOAD",
    "MAX_TYPED_PAYLOAD",
    "ResolveError",
    "S_OK",
    "SocketClient",
    "SocketServer",
    "TypedClient",
    "TypedServer",
    "library_path",
    "load_library",
]

__version__ = "0.1.0"

logger = logging.getLogger("kvlink")

BytesLike = Union[bytes, bytearray, memoryview]
Handler = Callable[[Any], Any]
_ClientT = TypeVar("_ClientT", bound="_Client")


class KvlinkError(Exception):
    """An operation of the library returned a failure (E_FAIL).

    ``operation`` names the library operation (``"Connect"``, ``"Start"``, ...) and ``result``
    holds the signed 32-bit result code it returned.
    """

    def __init__(self, operation: str, result: int):
        self.operation = operation
        self.result = result
        super().__init__(f"kvlink {operation} failed (result 0x{result & 0xFFFFFFFF:08X})")


class ResolveError(OSError):
    """A client's address is a name that does not resolve to an IPv4 address, or an IPv6 one."""


def load_library(path: Optional[str] = None) -> str:
    """Loads the library now, from `path` alone when given, and returns the path it came from.

    Raises :class:`LibraryNotFoundError`, naming every candidate tried and why it failed.
    Without a call, the first object made loads the library from the usual candidates.
    """
    return _native.load(path).path


def library_path() -> Optional[str]:
    """The file the library was loaded from, or None when it is not loaded yet."""
    return None if _native._library is None else _native._library.path


def _check(operation: str, result: int) -> None:
    if result < 0:
        raise KvlinkError(operation, result)


def _buffer(data: BytesLike) -> Tuple[Any, int]:
    """A pointer argument for `data` and its length, without a copy where the buffer allows."""
    if isinstance(data, bytes):
        return data, len(data)
    if isinstance(data, str):
        raise TypeError("kvlink sends bytes; encode the text first")
    view = memoryview(data)
    if view.readonly or not view.c_contiguous:
        copy = view.tobytes()
        return copy, len(copy)
    return (ctypes.c_char * view.nbytes).from_buffer(view), view.nbytes


def _writable_bytes(buffer: Any) -> memoryview:
    """`buffer` as a flat writable byte view, for the library to write into."""
    if isinstance(buffer, (bytes, str)):
        raise TypeError("kvlink reads into a writable buffer such as a bytearray or a NumPy array")
    view = memoryview(buffer)
    if view.readonly:
        raise TypeError("kvlink reads into a writable buffer; this one is read-only")
    if not view.c_contiguous:
        raise ValueError("kvlink reads into a C-contiguous buffer")
    return view.cast("B") if view.format != "B" or view.ndim != 1 else view


# Digits and dots only: dotted IPv4 text (or a typo of it), which the library itself checks.
_DOTTED = re.compile(r"[0-9.]*")


def _address_argument(address: str) -> bytes:
    if not isinstance(address, str):
        raise TypeError("address must be a str such as '127.0.0.1' or 'localhost'")
    if "\0" in address:
        raise ValueError("address must not contain a NUL character")
    if not _DOTTED.fullmatch(address):
        address = _resolve_ipv4(address)
    return address.encode("ascii", errors="strict")


def _resolve_ipv4(name: str) -> str:
    """The first IPv4 address `name` resolves to, as dotted text; the library takes no names."""
    try:
        ipaddress.IPv6Address(name.strip("[]"))
    except ValueError:
        pass
    else:
        # An address, not a name, and one the library cannot use.
        raise ResolveError(
            f"kvlink: {name!r} is an IPv6 address; kvlink speaks IPv4 only "
            "(for this machine, use '127.0.0.1')"
        )
    try:
        found = socket.getaddrinfo(name, None, socket.AF_INET, socket.SOCK_STREAM)
    except (socket.gaierror, UnicodeError) as error:
        reason = error.strerror if isinstance(error, socket.gaierror) else str(error)
        raise ResolveError(
            f"kvlink: the name {name!r} does not resolve to an IPv4 address ({reason})"
        ) from error
    if not found:
        raise ResolveError(f"kvlink: the name {name!r} does not resolve to an IPv4 address")
    return str(found[0][4][0])


def _channel_argument(value: int, what: str) -> int:
    # ctypes would wrap 256 into the 8-bit type 0 silently; only 0 and 1 exist.
    if not isinstance(value, bool):
        try:
            value = operator.index(value)
        except TypeError:
            pass
        else:
            if value in (0, 1):
                return value
    raise ValueError(f"{what} must be 0 or 1, not {value!r}")


def _port_argument(port: int) -> int:
    # ctypes would wrap a larger number silently into 16 bits and name another port.
    if isinstance(port, bool) or not isinstance(port, int) or not 0 <= port <= 65535:
        raise ValueError(f"port must be an int from 0 to 65535, not {port!r}")
    return port


class _Object:
    """One library object, reached through its table of operations."""

    _factory = ""
    _table_type: type = _native._Vtbl

    def __init__(self) -> None:
        library = _native.load()
        address = getattr(library, self._factory)()
        if not address:
            raise MemoryError(f"kvlink {self._factory} returned null")
        self._self: int = address
        self._ops: Any = _native.vtable(address, self._table_type)

    def __repr__(self) -> str:
        return f"<kvlink.{type(self).__name__} object at 0x{self._self:x}>"


class _Client(_Object):
    def open(self: _ClientT, address: str, port: int) -> _ClientT:
        """Records the server's address and port and starts the engine.

        `address` is dotted IPv4 text or a name that resolves to IPv4 (``"localhost"``), resolved
        here, once; :class:`ResolveError` when it does not resolve.
        """
        _check("Open", self._ops.Open(self._self, _address_argument(address), _port_argument(port)))
        return self

    def connect(self: _ClientT) -> _ClientT:
        """Connects to the address given to :meth:`open` (waits up to 10 s)."""
        _check("Connect", self._ops.Connect(self._self))
        return self

    def disconnect(self) -> None:
        """Closes the connection; the object may connect again."""
        _check("Disconnect", self._ops.Disconnect(self._self))

    def _leave(self) -> None:
        # Disconnect fails for a connection the server closed already; it is gone either way.
        try:
            self.disconnect()
        except KvlinkError:
            logger.debug("disconnect on leaving a block failed: the connection was closed already")

    def __exit__(self, kind: Any, value: Any, trace: Any) -> None:
        self._leave()


class TypedClient(_Client):
    """Sends typed frames: type 0 goes to channel 0 of the server, type 1 to channel 1.

    ``with TypedClient().open("127.0.0.1", 5000).connect() as client: client.send(1, b"abc")``
    disconnects at the end. The library offers no way to end this client's engine: once opened,
    its worker thread runs until the process ends.
    """

    _factory = "CreateQVPIPEClient"
    _table_type = _native.TypedClientVtbl

    def send(self, frame_type: int, data: BytesLike) -> None:
        """Sends `data` (at most MAX_TYPED_PAYLOAD bytes) as one frame of type 0 or 1."""
        frame_type = _channel_argument(frame_type, "frame type")
        pointer, length = _buffer(data)
        _check("SendTyped", self._ops.SendTyped(self._self, frame_type, pointer, length))

    def __enter__(self) -> "TypedClient":
        return self


class SocketClient(_Client):
    """Sends plain frames, each handed whole to the server's handler.

    As a context manager it disconnects and closes (ends the engine) at the end.
    """

    _factory = "CreateSocketClient"
    _table_type = _native.SocketClientVtbl

    def send(self, data: BytesLike) -> None:
        """Sends `data` (at most MAX_PLAIN_PAYLOAD bytes) as one plain frame."""
        pointer, length = _buffer(data)
        _check("Send", self._ops.Send(self._self, pointer, length))

    def close(self) -> None:
        """Ends the engine; a later :meth:`open` starts a new one."""
        _check("Close", self._ops.Close(self._self))

    def __enter__(self) -> "SocketClient":
        return self

    def __exit__(self, kind: Any, value: Any, trace: Any) -> None:
        try:
            self._leave()
        finally:
            self.close()


class _Request:
    """One Read asked of a channel's reader thread, and its outcome once done."""

    def __init__(self, number: int, into: Optional[memoryview]):
        self.number = number
        # read_into's buffer as ctypes memory: it pins the caller's buffer (no resize, no free)
        # until the library's Read, which cannot be cancelled, has returned.
        self.into: Optional[ctypes.Array] = None
        if into is not None:
            self.into = (ctypes.c_char * into.nbytes).from_buffer(into)
        self.for_into = into is not None
        self.started = False
        self.done = False
        self.callers = 1  # callers waiting for this outcome
        self.payload: Optional[bytes] = None
        self.length = -1
        self.error: Optional[BaseException] = None


class _ChannelReader:
    """Serves reads of one channel from a thread of its own.

    The library's Read waits without limit and allows one waiter per channel; this thread is
    that waiter, so callers can give up after a time-out (or on Ctrl-C) while it goes on waiting.
    A plain read that gave up leaves its outcome for a later read of that number; read_into's
    outcome is its caller's alone, and a frame stays filed, so a later read simply reads it again.
    """

    def __init__(self, server: "TypedServer", channel: int):
        self._server = server
        self._channel = channel
        self._condition = threading.Condition()
        self._current: Optional[_Request] = None  # guarded by _condition
        self._thread: Optional[threading.Thread] = None  # guarded by _condition
        self._destination: Optional[ctypes.Array] = None  # the reader thread's own

    def read(self, number: int, timeout: Optional[float]) -> bytes:
        request = self._outcome(number, None, timeout)
        assert request.payload is not None
        return request.payload

    def read_into(self, number: int, into: memoryview, timeout: Optional[float]) -> int:
        return self._outcome(number, into, timeout).length

    def _outcome(
        self, number: int, into: Optional[memoryview], timeout: Optional[float]
    ) -> _Request:
        deadline = None if timeout is None else time.monotonic() + timeout
        mine: Optional[_Request] = None
        with self._condition:
            try:
                while True:
                    current = self._current
                    if mine is None and into is None and current is not None:
                        if not current.for_into and current.number == number:
                            # The same plain read, asked already or left by one that gave up.
                            mine = current
                            mine.callers += 1
                    if mine is not None and mine.done:
                        if mine.error is not None:
                            raise mine.error
                        return mine
                    idle = current is None or (current.done and current.callers == 0)
                    if mine is None and idle:
                        mine = self._current = _Request(number, into)
                        self._start_thread()
                        self._condition.notify_all()
                        continue
                    remaining = None if deadline is None else deadline - time.monotonic()
                    if remaining is not None and remaining <= 0:
                        raise TimeoutError(
                            f"kvlink: frame {number} of channel {self._channel} did not arrive "
                            f"within {timeout} s"
                        )
                    # Short waits: on Windows only a timed lock wait lets Ctrl-C through.
                    self._condition.wait(0.25 if remaining is None else min(remaining, 0.25))
            finally:
                if mine is not None:
                    mine.callers -= 1
                    self._condition.notify_all()

    def _start_thread(self) -> None:
        if self._thread is None:
            self._thread = threading.Thread(
                target=self._run, name=f"kvlink read channel {self._channel}", daemon=True
            )
            self._thread.start()

    def forget(self) -> None:
        """Drops an outcome nobody collected: after a reset its number names another frame."""
        with self._condition:
            if self._current is not None and self._current.done and self._current.callers == 0:
                self._current = None
                self._condition.notify_all()

    def _run(self) -> None:
        while True:
            with self._condition:
                while self._current is None or self._current.started:
                    self._condition.wait()
                request = self._current
                request.started = True
            read = self._server._read_now
            try:
                if request.into is not None:
                    request.length = read(self._channel, request.number, request.into)
                else:
                    if self._destination is None:
                        self._destination = ctypes.create_string_buffer(MAX_TYPED_PAYLOAD)
                    length = read(self._channel, request.number, self._destination)
                    request.payload = ctypes.string_at(self._destination, length)
                    request.length = length
            except BaseException as error:  # handed to the caller, raised on its thread
                request.error = error
            with self._condition:
                request.into = None  # unpins the caller's buffer
                request.done = True
                self._condition.notify_all()


class TypedServer(_Object):
    """Receives typed frames and files them by channel (0 or 1) and number (0, 1, 2, ...).

    ``with TypedServer().start(5000) as server: payload = server.read(1, 0, timeout=5)``
    stops the server at the end. Frames stay readable after :meth:`stop`.
    """

    _factory = "CreateQVPIPEServer"
    _table_type = _native.TypedServerVtbl

    def __init__(self) -> None:
        super().__init__()
        self._readers_lock = threading.Lock()
        self._readers: Dict[int, _ChannelReader] = {}

    def start(self, port: int) -> "TypedServer":
        """Listens on `port` on every local IPv4 address (0: starts without listening)."""
        _check("Start", self._ops.Start(self._self, _port_argument(port)))
        return self

    def read(self, channel: int, number: int, timeout: Optional[float] = None) -> bytes:
        """Returns the payload of frame `number` of `channel`, waiting for it to arrive.

        With `timeout` (seconds) raises TimeoutError when the frame is not in by then; Ctrl-C
        interrupts the wait either way. The library's wait itself cannot be cancelled: it goes
        on, and a later read of the same number takes its result, while a read of another
        number of that channel waits for it first. Reading frame n releases frame n - 20.
        """
        return self._reader(channel).read(number, timeout)

    def read_into(
        self, channel: int, number: int, buffer: Any, timeout: Optional[float] = None
    ) -> int:
        """Reads frame `number` of `channel` straight into `buffer`; returns the payload length.

        `buffer` is writable, C-contiguous and holds at least MAX_TYPED_PAYLOAD bytes (the
        library's Read is told no size): a bytearray, a NumPy array, an mmap. The payload is
        copied once, by the library, into its first bytes. Waits as :meth:`read` does; after a
        time-out or Ctrl-C the library's wait goes on and may still fill `buffer` when the frame
        comes, so the buffer stays held (a bytearray cannot be resized) until then.
        """
        view = _writable_bytes(buffer)
        if view.nbytes < MAX_TYPED_PAYLOAD:
            raise ValueError(
                f"kvlink: read_into needs a buffer of at least MAX_TYPED_PAYLOAD "
                f"({MAX_TYPED_PAYLOAD}) bytes, not {view.nbytes}"
            )
        return self._reader(channel).read_into(number, view, timeout)

    def _reader(self, channel: int) -> _ChannelReader:
        channel = _channel_argument(channel, "channel")
        with self._readers_lock:
            reader = self._readers.get(channel)
            if reader is None:
                reader = self._readers[channel] = _ChannelReader(self, channel)
        return reader

    def _read_now(self, channel: int, number: int, destination: ctypes.Array) -> int:
        length = ctypes.c_int32(-1)
        result = self._ops.Read(self._self, channel, number, destination, ctypes.byref(length))
        _check("Read", result)
        if not 0 <= length.value <= MAX_TYPED_PAYLOAD:
            raise KvlinkError("Read", E_FAIL)
        return length.value

    def reset(self) -> None:
        """Empties both channels and numbers them from 0 again.

        As with the library's Reset, it may run while a read waits or copies: that read
        returns a frame filed before the reset, whole, or waits for the new numbering.
        """
        _check("Reset", self._ops.Reset(self._self))
        for reader in list(self._readers.values()):
            reader.forget()

    clear = reset

    def stop(self) -> None:
        """Ends the engine; the filed frames stay readable and :meth:`start` may follow."""
        _check("Stop", self._ops.Stop(self._self))

    def __enter__(self) -> "TypedServer":
        return self

    def __exit__(self, kind: Any, value: Any, trace: Any) -> None:
        self.stop()


# Handler tables the library may call, by server address: a table must outlive every call.
_installed: Dict[int, Tuple[Any, ...]] = {}
_installed_lock = threading.Lock()
_handler_thread = threading.local()


class SocketServer(_Object):
    """Receives plain frames and calls `handler(payload)` for each one, in order.

    The payload is a `bytes` copy, or with ``view=True`` a read-only `memoryview` of the
    server's own buffer, valid only during the call (copy what you keep: ``bytes(payload)``,
    ``numpy.array(payload)``); the view is released when the handler returns.
    The handler runs on the server's engine thread, one call at a time; its result is ignored.
    An exception in it is logged through the ``kvlink`` logger and the server goes on. It
    should return promptly (stopping waits for it) and must not stop its own server.
    ``with SocketServer(print).start(5000): ...`` stops the server at the end.
    """

    _factory = "CreateSocketServer"
    _table_type = _native.SocketServerVtbl

    def __init__(self, handler: Optional[Handler] = None, *, view: bool = False) -> None:
        super().__init__()
        self.handler = handler
        self.view = view

    def start(self, port: int, handler: Optional[Handler] = None) -> "SocketServer":
        """Listens on `port`, delivering to `handler` or else the one given at construction.

        Without any handler the frames are received and dropped.
        """
        chosen = handler if handler is not None else self.handler
        table = _handler_table(chosen, self._self, self.view) if chosen is not None else None
        pointer = ctypes.addressof(table[0]) if table is not None else None
        with _installed_lock:
            _check("Start", self._ops.Start(self._self, None, _port_argument(port), pointer))
            if table is not None:
                _installed[self._self] = table
            else:
                _installed.pop(self._self, None)
        self.handler = chosen
        return self

    def stop(self) -> None:
        """Ends the engine; once this returns the handler is not called again."""
        if getattr(_handler_thread, "server", None) == self._self:
            raise RuntimeError("kvlink: a handler must not stop a server from inside a call")
        _stop_socket_server(self._self, self._ops)

    def __enter__(self) -> "SocketServer":
        return self

    def __exit__(self, kind: Any, value: Any, trace: Any) -> None:
        self.stop()


def _stop_socket_server(address: int, ops: Any) -> None:
    _check("Stop", ops.Stop(address))
    with _installed_lock:
        _installed.pop(address, None)


def _handler_table(handler: Handler, server: int, view: bool) -> Tuple[Any, ...]:
    """A MessageHandler whose OnMessage calls `handler`; the tuple keeps every part alive."""

    def reserved(self: Optional[int]) -> int:
        return 0

    def on_message(self: Optional[int], length: int, payload: Optional[int]) -> int:
        # Nothing may escape into the library's thread: ctypes would print it and return junk.
        try:
            _handler_thread.server = server
            try:
                if view:
                    _call_with_view(handler, payload or 0, length)
                else:
                    handler(ctypes.string_at(payload, length) if length > 0 and payload else b"")
            finally:
                _handler_thread.server = None
        except BaseException:
            logger.exception("the plain-frame handler %r raised", handler)
        return 0

    reserved_function = _native.HandlerReservedFunction(reserved)
    on_message_function = _native.HandlerOnMessageFunction(on_message)
    functions = _native.MessageHandlerVtbl(reserved_function, on_message_function)
    instance = _native.MessageHandler(ctypes.pointer(functions))
    return (instance, functions, reserved_function, on_message_function, handler)


def _call_with_view(handler: Handler, payload: int, length: int) -> None:
    view = _native.memory_view(payload, length)
    unheld = sys.getrefcount(view)
    handler(view)
    # A view kept past the call would read the server's buffer while later frames overwrite
    # it (and after stop, freed memory). What was made from it (np.frombuffer) goes unseen.
    kept = sys.getrefcount(view) > unheld
    try:
        view.release()
    except BufferError:
        kept = True
    if kept:
        logger.error("the plain-frame handler %r kept its payload view past the call", handler)


@atexit.register
def _stop_servers_at_exit() -> None:
    # An engine must not call into an interpreter that is shutting down.
    with _installed_lock:
        addresses = list(_installed)
    library = _native._library
    for address in addresses:
        if library is not None:
            _stop_socket_server(address, _native.vtable(address, _native.SocketServerVtbl))


class Content(_Object):
    """Holds a private copy of one block of bytes.

    The library does not report the length it holds, so this wrapper remembers the length of
    its last :meth:`set`; every object it makes is its alone.
    """

    _factory = "CreateContent"
    _table_type = _native.ContentVtbl

    def __init__(self, data: Optional[BytesLike] = None) -> None:
        super().__init__()
        self._lock = threading.Lock()
        self._length = 0
        if data is not None:
            self.set(data)

    def set(self, data: BytesLike) -> None:
        """Replaces the content with a copy of `data`."""
        pointer, length = _buffer(data)
        with self._lock:
            _check("SetData", self._ops.SetData(self._self, length, pointer))
            self._length = length

    def get(self) -> bytes:
        """A copy of the content."""
        with self._lock:
            destination = ctypes.create_string_buffer(max(self._length, 1))
            _check("GetData", self._ops.GetData(self._self, None, destination))
            return destination.raw[: self._length]

    def __len__(self) -> int:
        return self._length

    def __bytes__(self) -> bytes:
        return self.get()
