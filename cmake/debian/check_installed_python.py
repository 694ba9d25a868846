"""Run by CheckDebianPackages.cmake with the unpacked python3-kvlink and libkvlink0 standing
in for /usr, with PYTHONPATH alone set: the package imports, loads the unpacked libkvlink.so.0,
which it finds relative to where it is installed, and a typed frame makes a round trip over
127.0.0.1."""
import os
import socket
import sys

import kvlink

root = sys.argv[1]
if not os.path.realpath(kvlink.__file__).startswith(os.path.realpath(root)):
    sys.exit(f"kvlink came from {kvlink.__file__}, not from the package under {root}")
loaded = kvlink.load_library()
if os.path.realpath(loaded) != os.path.realpath(os.path.join(root, "usr/lib/libkvlink.so.0")):
    sys.exit(f"loaded {loaded}, not the unpacked {root}/usr/lib/libkvlink.so.0")
with open("/proc/self/maps") as maps:
    mapped = {line.split()[-1] for line in maps if "libkvlink.so" in line}
if not mapped or not all(path.startswith(os.path.realpath(root)) for path in mapped):
    sys.exit(f"the library mapped is {sorted(mapped)}, not the one under {root}")

server = kvlink.TypedServer()
for attempt in range(10):
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    try:
        server.start(port)
        break
    except kvlink.KvlinkError:
        continue  # taken meanwhile: another port
else:
    sys.exit("no free port for the typed server")
with server:
    with kvlink.TypedClient().open("127.0.0.1", port).connect() as client:
        client.send(1, b"from the .deb")
        got = server.read(1, 0, timeout=30)
if got != b"from the .deb":
    sys.exit(f"read back {got!r}")
print(f"python3-kvlink: imported from {os.path.dirname(kvlink.__file__)}, library {mapped.pop()}")
