"""A consumer of the module installed by `cmake --install`."""
import os
import pathlib
import subprocess
import sys

CONSUMER = """
import vorn
print(vorn.__file__)
print(vorn.__version__)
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
    where, version, figures, verified, product = run.stdout.splitlines()
    assert pathlib.Path(where).parent == installed_module_dir
    assert version == "0.2.0"
    assert figures == "13 18 1472"
    assert verified == "proven: 9 exchange phases, 272 groups, 1356 receive blocks, 9583 words, 0 violations"
    # Each of the 65536 output elements sums 256 products of 1 and 2.
    assert product in ("33554432.0", "no numpy")
