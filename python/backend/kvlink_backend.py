"""The package's build backend, from the standard library alone.

pip builds a wheel through it in any Python 3.8+ environment without fetching anything:
nothing to install first, so no network, no setuptools or wheel in the environment.
The package's metadata lives here; its version is ``__version__`` of ``kvlink/__init__.py``.
"""

import base64
import hashlib
import io
import os
import re
import sysconfig
import tarfile
import time
import zipfile

NAME = "kvlink"
SUMMARY = "Typed and plain frames over TCP/IPv4 through the kvlink library's C view"
REQUIRES_PYTHON = ">=3.8"
LICENSE = "MIT"
CLASSIFIERS = (
    "Programming Language :: Python :: 3",
    "Operating System :: POSIX :: Linux",
    "Operating System :: Microsoft :: Windows",
)
# A copy of the library placed in the package folder before building travels with it.
LIBRARY_FILES = ("libkvlink.so", "libkvlink.so.0", "kvlink.dll")
SDIST_FILES = ("pyproject.toml", "README.md", "backend/kvlink_backend.py")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = os.path.join(ROOT, NAME)


def _version():
    with open(os.path.join(PACKAGE, "__init__.py"), encoding="utf-8") as source:
        found = re.search(r'^__version__ = "([^"]+)"$', source.read(), re.MULTILINE)
    if found is None:
        raise RuntimeError("kvlink/__init__.py has no __version__")
    return found.group(1)


def _package_files():
    """(path in the wheel, path on disk) of every file the package installs."""
    files = []
    for name in sorted(os.listdir(PACKAGE)):
        path = os.path.join(PACKAGE, name)
        if os.path.isfile(path) and (name.endswith(".py") or name == "py.typed"):
            files.append((NAME + "/" + name, path))
        elif os.path.isfile(path) and name in LIBRARY_FILES:
            files.append((NAME + "/" + name, path))
    return files


def _bundles_library():
    return any(os.path.isfile(os.path.join(PACKAGE, name)) for name in LIBRARY_FILES)


def _tag():
    # A bundled library ties the wheel to this platform; the Python code alone runs anywhere.
    if not _bundles_library():
        return "py3-none-any"
    return "py3-none-" + re.sub(r"[-.]", "_", sysconfig.get_platform())


def _dist_info():
    return "%s-%s.dist-info" % (NAME, _version())


def _metadata():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        description = readme.read()
    lines = [
        "Metadata-Version: 2.1",
        "Name: " + NAME,
        "Version: " + _version(),
        "Summary: " + SUMMARY,
        "License: " + LICENSE,
        "Requires-Python: " + REQUIRES_PYTHON,
    ]
    lines += ["Classifier: " + classifier for classifier in CLASSIFIERS]
    lines.append("Description-Content-Type: text/markdown")
    return ("\n".join(lines) + "\n\n" + description).encode("utf-8")


def _wheel_file():
    purelib = "true" if not _bundles_library() else "false"
    return (
        "Wheel-Version: 1.0\nGenerator: kvlink_backend\nRoot-Is-Purelib: %s\nTag: %s\n"
        % (purelib, _tag())
    ).encode("ascii")


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (path, digest, len(data))


def _write_wheel(directory, entries):
    """Writes the wheel of `entries` ((path in the wheel, bytes)) with its metadata."""
    dist_info = _dist_info()
    entries = list(entries) + [
        (dist_info + "/METADATA", _metadata()),
        (dist_info + "/WHEEL", _wheel_file()),
    ]
    record = [_record_line(path, data) for path, data in entries]
    record.append(dist_info + "/RECORD,,")
    entries.append((dist_info + "/RECORD", ("\n".join(record) + "\n").encode("utf-8")))
    name = "%s-%s-%s.whl" % (NAME, _version(), _tag())
    with zipfile.ZipFile(os.path.join(directory, name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in entries:
            info = zipfile.ZipInfo(path, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return name


def _read(path):
    with open(path, "rb") as source:
        return source.read()


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    dist_info = os.path.join(metadata_directory, _dist_info())
    os.makedirs(dist_info, exist_ok=True)
    for name, data in (("METADATA", _metadata()), ("WHEEL", _wheel_file())):
        with open(os.path.join(dist_info, name), "wb") as target:
            target.write(data)
    return _dist_info()


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, [(path, _read(disk)) for path, disk in _package_files()])


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path file puts the source folder on sys.path: edits take effect without reinstalling.
    return _write_wheel(wheel_directory, [(NAME + ".pth", (ROOT + "\n").encode("utf-8"))])


def build_sdist(sdist_directory, config_settings=None):
    base = "%s-%s" % (NAME, _version())
    members = [(name, os.path.join(ROOT, name)) for name in SDIST_FILES]
    members += [(path, disk) for path, disk in _package_files() if not path.endswith(LIBRARY_FILES)]
    name = base + ".tar.gz"
    path = os.path.join(sdist_directory, name)
    with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for path, data in [(p, _read(d)) for p, d in members] + [("PKG-INFO", _metadata())]:
            info = tarfile.TarInfo(base + "/" + path)
            info.size = len(data)
            info.mtime = int(time.time())
            info.mode = 0o644
            sdist.addfile(info, io.BytesIO(data))
    return name
