"""A consumer of the module installed by `cmake --install`."""
import base64
import hashlib
import os
import pathlib
import subprocess
import sys

import pytest

CONSUMER = """
import importlib.metadata
import vorn
print(vorn.__file__)
print(vorn.__version__)
print(importlib.metadata.version("vorn"))
plan = vorn.plan_gemm(rows=256, inner=256, columns=256)
print(plan.arguments["row_block"], len(plan.schedule.phases), len(plan.lower_tile_programs()))
print(vorn.verify(plan))
try:
    import numpy
except ImportError:
    print("no numpy")
else:
    ones = numpy.ones((256, 256), numpy.float32)
    print(vorn.run_gemm(plan, ones, 2 * ones).sum())
"""


def test_installed_module_imports_from_the_prefix(installed_module_dir, tmp_path):
    environment = dict(os.environ, PYTHONPATH=str(installed_module_dir))
    run = subprocess.run([sys.executable, "-c", CONSUMER], capture_output=True, text=True, check=True,
                         env=environment, cwd=tmp_path)
    where, version, metadata_version, figures, verified, product = run.stdout.splitlines()
    assert pathlib.Path(where).parent == installed_module_dir
    assert version == "0.2.0"
    assert metadata_version == version
    assert figures == "13 18 1472"
    assert verified == "proven: 9 exchange phases, 272 groups, 1356 receive blocks, 9583 words, 0 violations"
    # Each of the 65536 output elements sums 256 products of 1 and 2.
    assert product in ("33554432.0", "no numpy")


def test_installed_metadata_records_every_file(installed_module_dir):
    info = installed_module_dir / "vorn-0.2.0.dist-info"
    metadata = dict(line.split(": ", 1) for line in (info / "METADATA").read_text().splitlines())
    assert metadata["Name"] == "vorn" and metadata["Version"] == "0.2.0" and metadata["Metadata-Version"]
    assert metadata["Summary"]
    assert (info / "INSTALLER").read_text().strip()
    recorded = {}
    for line in (info / "RECORD").read_text().splitlines():
        path, digest, size = line.rsplit(",", 2)
        recorded[path] = (digest, size)
    modules = [path for path in recorded if path.startswith("vorn.") and path.endswith(".so")]
    assert len(modules) == 1, recorded
    assert recorded["vorn-0.2.0.dist-info/RECORD"] == ("", "")
    for path, (digest, size) in recorded.items():
        if path.endswith("/RECORD"):
            continue
        data = (installed_module_dir / path).read_bytes()
        # As pip writes it: the SHA-256 in URL-safe base64 without padding.
        expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        assert (digest, size) == (f"sha256={expected}", str(len(data))), path


def test_default_folder_is_one_the_system_interpreter_reads(default_install_module_dir):
    system = pathlib.Path("/usr/bin/python3")
    if not system.exists() or pathlib.Path(sys.executable).resolve() != system.resolve():
        pytest.skip("the build's interpreter is not /usr/bin/python3")
    run = subprocess.run([str(system), "-c", "import sys; print('\\n'.join(sys.path))"], capture_output=True,
                         text=True, check=True)
    searched = run.stdout.splitlines()
    assert str(pathlib.Path("/usr/local") / default_install_module_dir) in searched, searched
