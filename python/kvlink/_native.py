"""The C view of kvlink.h spelled in ctypes, and the search for the library that holds it."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from pathlib import Path
from typing import List, Optional, Tuple

S_OK = 0
E_FAIL = -2147467259  # 0x80004005 as a signed 32-bit value
MAX_TYPED_PAYLOAD = 1048576
# The sender's 8,294,400-byte frame less the plain frame's magic, length and terminator.
MAX_PLAIN_PAYLOAD = 8294393

ENVIRONMENT_VARIABLE = "KVLINK_LIBRARY"

_FILE_NAMES = ("kvlink.dll",) if sys.platform == "win32" else ("libkvlink.so", "libkvlink.so.0")

# The 64-bit targets have one calling convention, so __stdcall on Windows is the default one too.
_FUNCTION = ctypes.CFUNCTYPE

KvResult = ctypes.c_int32
_Self = ctypes.c_void_p


class _Vtbl(ctypes.Structure):
    """Base of the tables of operations: each slot a function pointer, in slot order."""


def _table(name: str, slots: List[Tuple[str, object]]) -> type:
    return type(name, (_Vtbl,), {"_fields_": slots})


TypedClientVtbl = _table(
    "IKvQVPIPEClientVtbl",
    [
        ("Open", _FUNCTION(KvResult, _Self, ctypes.c_char_p, ctypes.c_uint16)),
        ("Connect", _FUNCTION(KvResult, _Self)),
        (
            "SendTyped",
            _FUNCTION(KvResult, _Self, ctypes.c_uint8, ctypes.c_void_p, ctypes.c_int32),
        ),
        ("Disconnect", _FUNCTION(KvResult, _Self)),
        ("Reserved", _FUNCTION(KvResult, _Self)),
    ],
)

SocketClientVtbl = _table(
    "IKvSocketClientVtbl",
    [
        ("Open", _FUNCTION(KvResult, _Self, ctypes.c_char_p, ctypes.c_uint16)),
        ("Connect", _FUNCTION(KvResult, _Self)),
        (
            "SendTyped",
            _FUNCTION(KvResult, _Self, ctypes.c_uint8, ctypes.c_void_p, ctypes.c_int32),
        ),
        ("Send", _FUNCTION(KvResult, _Self, ctypes.c_void_p, ctypes.c_int32)),
        ("Disconnect", _FUNCTION(KvResult, _Self)),
        ("Close", _FUNCTION(KvResult, _Self)),
    ],
)

TypedServerVtbl = _table(
    "IKvQVPIPEServerVtbl",
    [
        ("Start", _FUNCTION(KvResult, _Self, ctypes.c_uint16)),
        ("Reset", _FUNCTION(KvResult, _Self)),
        (
            "Read",
            _FUNCTION(
                KvResult,
                _Self,
                ctypes.c_int32,
                ctypes.c_int32,
                ctypes.c_void_p,
                ctypes.POINTER(ctypes.c_int32),
            ),
        ),
        ("Clear", _FUNCTION(KvResult, _Self)),
        ("Stop", _FUNCTION(KvResult, _Self)),
    ],
)

SocketServerVtbl = _table(
    "IKvSocketServerVtbl",
    [
        ("Start", _FUNCTION(KvResult, _Self, ctypes.c_void_p, ctypes.c_uint16, ctypes.c_void_p)),
        ("Reserved1", _FUNCTION(KvResult, _Self)),
        ("Reserved2", _FUNCTION(KvResult, _Self)),
        ("Stop", _FUNCTION(KvResult, _Self)),
    ],
)

ContentVtbl = _table(
    "IKvContentVtbl",
    [
        ("SetData", _FUNCTION(KvResult, _Self, ctypes.c_int32, ctypes.c_void_p)),
        ("GetData", _FUNCTION(KvResult, _Self, ctypes.c_void_p, ctypes.c_void_p)),
    ],
)

HandlerReservedFunction = _FUNCTION(ctypes.c_int32, ctypes.c_void_p)
HandlerOnMessageFunction = _FUNCTION(
    ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p
)


class MessageHandlerVtbl(ctypes.Structure):
    _fields_ = [("Reserved", HandlerReservedFunction), ("OnMessage", HandlerOnMessageFunction)]


class MessageHandler(ctypes.Structure):
    _fields_ = [("lpVtbl", ctypes.POINTER(MessageHandlerVtbl))]


def memory_view(address: int, length: int) -> memoryview:
    """A read-only view of `length` bytes at `address`, owning nothing; release it after use."""
    if length <= 0 or not address:
        return memoryview(b"")
    return _memory_view_from_memory(address, length, _PYBUF_READ)


_PYBUF_READ = 0x100
_memory_view_from_memory = ctypes.pythonapi.PyMemoryView_FromMemory
_memory_view_from_memory.restype = ctypes.py_object
_memory_view_from_memory.argtypes = (ctypes.c_void_p, ctypes.c_ssize_t, ctypes.c_int)


def vtable(address: int, table_type: type) -> _Vtbl:
    """The table of operations of the object at `address` (its first member points to it)."""
    table_address = ctypes.c_void_p.from_address(address).value
    return table_type.from_address(table_address)


FACTORIES = (
    "CreateContent",
    "CreateQVPIPEClient",
    "CreateQVPIPEServer",
    "CreateSocketClient",
    "CreateSocketServer",
)


class LibraryNotFoundError(OSError):
    """No candidate for the kvlink library could be loaded; `tried` lists each with its reason."""

    def __init__(self, tried: List[Tuple[str, str]]):
        self.tried = tried
        lines = "\n".join(f"  {candidate}: {reason}" for candidate, reason in tried)
        super().__init__(
            f"kvlink: could not load the kvlink library; tried:\n{lines}\n"
            f"Set {ENVIRONMENT_VARIABLE} to the path of "
            f"{' or '.join(_FILE_NAMES)}, or install the library."
        )


def candidates() -> List[str]:
    """Where the library is looked for, in order.

    KVLINK_LIBRARY, when set, is the only candidate: an explicit choice that failed must not be
    replaced silently by another copy of the library.
    """
    explicit = os.environ.get(ENVIRONMENT_VARIABLE)
    if explicit:
        return [explicit]
    here = Path(__file__).resolve().parent
    found = [str(here / name) for name in _FILE_NAMES]
    # Installed with the library (a prefix, the .deb): the copy that came with this package.
    try:
        from . import _install_location  # type: ignore[attr-defined]
    except ImportError:
        pass
    else:
        library_dir = (here / _install_location.LIBRARY_DIR).resolve()
        found.extend(str(library_dir / name) for name in reversed(_FILE_NAMES))
    # A bare name makes the loader search its own path (LD_LIBRARY_PATH, ld.so.cache, PATH).
    found.extend(reversed(_FILE_NAMES))
    system = ctypes.util.find_library("kvlink")
    if system and system not in found:
        found.append(system)
    return found


class Library:
    """The loaded library with its five factories typed."""

    def __init__(self, handle: ctypes.CDLL, path: str):
        self.handle = handle
        self.path = path
        for name in FACTORIES:
            factory = _FUNCTION(ctypes.c_void_p)((name, handle))
            setattr(self, name, factory)


_library: Optional[Library] = None
_library_lock = threading.Lock()


def _open(path: str) -> ctypes.CDLL:
    if sys.platform == "win32":
        return ctypes.CDLL(path, winmode=0)
    return ctypes.CDLL(path, mode=os.RTLD_NOW | os.RTLD_LOCAL)


def load(path: Optional[str] = None) -> Library:
    """Loads the library once per process (it is never unloaded: its engine threads run its code).

    With `path`, only that file is tried, and only when no library was loaded yet.
    """
    global _library
    with _library_lock:
        if _library is not None:
            if path is not None and os.path.realpath(path) != os.path.realpath(_library.path):
                raise RuntimeError(f"kvlink: the library is already loaded from {_library.path}")
            return _library
        tried: List[Tuple[str, str]] = []
        for candidate in [path] if path is not None else candidates():
            is_file_path = os.sep in candidate or (os.altsep or os.sep) in candidate
            if is_file_path and not os.path.exists(candidate):
                tried.append((candidate, "no such file"))
                continue
            try:
                handle = _open(candidate)
            except OSError as error:
                tried.append((candidate, str(error)))
                continue
            try:
                library = Library(handle, candidate)
            except AttributeError as error:
                tried.append((candidate, f"not the kvlink library: {error}"))
                continue
            _library = library
            return library
        raise LibraryNotFoundError(tried)
