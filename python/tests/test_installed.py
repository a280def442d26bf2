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
"""


def test_installed_module_imports_from_the_prefix(installed_module_dir, tmp_path):
    environment = dict(os.environ, PYTHONPATH=str(installed_module_dir))
    run = subprocess.run([sys.executable, "-c", CONSUMER], capture_output=True, text=True, check=True,
                         env=environment, cwd=tmp_path)
    where, version, figures = run.stdout.splitlines()
    assert pathlib.Path(where).parent == installed_module_dir
    assert version == "0.2.0"
    assert figures == "13 18 1472"
