"""The package installs offline into a fresh virtual environment, and its wheel is well formed.

KVLINK_TEST_PYTHONS (interpreter paths, separated by the path separator) adds interpreters to
install into beside the one running the tests.
"""

import base64
import hashlib
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from conftest import PACKAGE_SOURCE

pytestmark = pytest.mark.usefixtures("library_path")

INTERPRETERS = [sys.executable] + [
    path for path in os.environ.get("KVLINK_TEST_PYTHONS", "").split(os.pathsep) if path
]
SLOW = 600  # seconds: making a virtual environment runs pip, slow on a loaded machine


def copy_source(tmp_path):
    source = tmp_path / "source"
    skipped = shutil.ignore_patterns("__pycache__", "build", "*.egg-info", "*.so*", "*.dll")
    shutil.copytree(PACKAGE_SOURCE, source, ignore=skipped)
    return source


def run(command, **kwargs):
    # No index and no proxy: the install must need nothing from the network.
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONPATH="")
    env.update(kwargs.pop("env", {}))
    result = subprocess.run(
        command, capture_output=True, text=True, timeout=SLOW, env=env, **kwargs
    )
    shown = " ".join(map(str, command))
    assert result.returncode == 0, shown + "\n" + result.stdout + result.stderr
    return result


def venv_python(tmp_path, interpreter):
    # Without the system's packages: only the pip that venv brings, no wheel, maybe no setuptools.
    run([interpreter, "-m", "venv", str(tmp_path / "venv")])
    bin_folder = "Scripts" if sys.platform == "win32" else "bin"
    return tmp_path / "venv" / bin_folder / ("python.exe" if sys.platform == "win32" else "python")


@pytest.mark.parametrize("interpreter", INTERPRETERS)
@pytest.mark.parametrize("editable", [False, True], ids=["install", "editable"])
def test_installs_offline_into_a_fresh_virtual_environment(
    tmp_path, interpreter, editable, library_path
):
    source = copy_source(tmp_path)
    python = venv_python(tmp_path, interpreter)
    run([str(python), "-m", "pip", "install", "--no-index"] + (["-e"] if editable else [])
        + [str(source)])
    check = run(
        [str(python), "-c",
         "import kvlink; s = kvlink.TypedServer(); print(kvlink.__file__); "
         "print(kvlink.__version__, kvlink.Content(b'installed').get())"],
        env={"KVLINK_LIBRARY": library_path}, cwd=str(tmp_path),
    )
    module, version_line = check.stdout.strip().splitlines()
    assert version_line == "0.1.0 b'installed'"
    if editable:
        assert Path(module).parent == source / "kvlink"
    else:
        assert Path(module).parent != source / "kvlink" and "site-packages" in module


def record_problems(wheel_path):
    """Each RECORD line's hash and size against the file in the wheel; every file listed."""
    problems = []
    with zipfile.ZipFile(wheel_path) as wheel:
        names = set(wheel.namelist())
        record_name = next(name for name in names if name.endswith(".dist-info/RECORD"))
        listed = set()
        for line in wheel.read(record_name).decode().splitlines():
            path, digest, size = line.rsplit(",", 2)
            listed.add(path)
            if path == record_name:
                continue
            data = wheel.read(path)
            expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
            if digest != "sha256=" + expected.decode() or int(size) != len(data):
                problems.append(path)
        problems += sorted(names - listed)
    return problems


@pytest.mark.parametrize("bundled", [False, True], ids=["pure", "with the library"])
def test_the_wheel(tmp_path, bundled, library_path):
    source = copy_source(tmp_path)
    if bundled:
        shutil.copy(library_path, source / "kvlink" / "libkvlink.so")
    run([sys.executable, "-m", "pip", "wheel", "--no-index", "--no-deps", "-w",
         str(tmp_path / "out"), str(source)])
    (wheel_path,) = (tmp_path / "out").glob("*.whl")
    assert record_problems(wheel_path) == []
    with zipfile.ZipFile(wheel_path) as wheel:
        names = set(wheel.namelist())
        wheel_file = wheel.read("kvlink-0.1.0.dist-info/WHEEL").decode()
        metadata = wheel.read("kvlink-0.1.0.dist-info/METADATA").decode()
    assert {"kvlink/__init__.py", "kvlink/_native.py", "kvlink/py.typed"} <= names
    assert ("kvlink/libkvlink.so" in names) == bundled
    # A bundled library ties the wheel to this platform, and the Python code alone to none.
    assert wheel_path.name.endswith("-py3-none-any.whl") != bundled
    assert ("Root-Is-Purelib: true" in wheel_file) != bundled
    assert "Name: kvlink\nVersion: 0.1.0\n" in metadata and "Requires-Python: >=3.8" in metadata
