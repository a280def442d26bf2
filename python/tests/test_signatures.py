"""Every function takes its vornc command's flags as keyword arguments, with
the same names (dashes as underscores), the same required ones and the same
defaults, as help() shows them.

The planners of the workload table (plan_gemm, plan_mlp, plan_attention,
plan_transformer) and their vornc commands both take their keywords and flags
from the options their configurations declare, so they agree by
construction; the functions compared here are bound by hand."""
import re
import subprocess

import pytest

import vorn

# Flags that are about vornc's own output (what it writes, its log, whether
# it verifies, the trace's cost model), not the workload.
OUTPUT_FLAGS = {"help", "log", "emit", "output", "input", "verify", "macs_per_cycle", "elements_per_cycle", "launch_cycles"}
# The repeatable --arena is one list argument.
RENAMED = {"arena": "arenas"}


def vornc_flags(vornc, command):
    text = subprocess.run([vornc, *command, "--help"], capture_output=True, text=True, check=True).stdout
    flags = {}
    for match in re.finditer(r"^\s+(?:-\w,)?--([\w-]+)(?: (\S+?)(?:=(\S+))?( REQUIRED)?)?\s", text, re.M):
        name, _, default, required = match.groups()
        name = name.replace("-", "_")
        if name not in OUTPUT_FLAGS:
            flags[RENAMED.get(name, name)] = None if required else default
    return flags


def python_parameters(function):
    signature = function.__doc__.splitlines()[0]
    parameters = {}
    for part in re.split(r", (?=\w+: )", re.search(r"\((.*)\) ->", signature).group(1)):
        name, _, default = part.partition(" = ")
        parameters[name.split(":")[0]] = default or None
    return parameters


def same_default(vornc_default, python_default):
    if vornc_default is None:
        return python_default in (None, "None")  # required, or a list vornc repeats
    if re.fullmatch(r"0x[0-9a-f]+|\d+", vornc_default):
        return int(vornc_default, 0) == int(python_default, 0)
    return python_default == repr(vornc_default)


@pytest.mark.parametrize(
    "function, command",
    [
        (vorn.compile_encoder, ["encoder"]),
        (vorn.choose_gemm_row_block, ["tune"]),
        (vorn.gemm_row_block_candidates, ["tune"]),
        (vorn.encoder_reference, ["reference"]),
    ],
    ids=lambda value: getattr(value, "__name__", None) or " ".join(value),
)
def test_keyword_arguments_match_vornc_flags(vornc, function, command):
    flags = vornc_flags(vornc, command)
    parameters = python_parameters(function)
    assert set(parameters) - {"input"} == set(flags)
    for name, default in flags.items():
        assert same_default(default, parameters[name]), (name, default, parameters[name])


def test_every_public_function_and_class_has_a_docstring():
    for name in dir(vorn):
        if not name.startswith("_"):
            assert (getattr(vorn, name).__doc__ or "").strip(), name
