#!/usr/bin/env python3
"""Planning the full-board 4096^3 GEMM from Python against the same call in C++.

Runs gemm_bench's BM_PlanBlockedGemmSquare/4096 (the C++ call), then times
vorn.plan_gemm with the same configuration in this process, and prints both
medians and their ratio. Freeing the plan is left out of both timings, as
gemm_bench does. Pass GLIBC_TUNABLES=glibc.malloc.hugetlb=1 in the
environment to take the kernel's first-touch cost out of both (see
bench/bench_support.hpp); it is passed on to gemm_bench.

    python3 bench/python_plan_bench.py --module-dir build/default/python \\
        --gemm-bench build/default/bench/gemm_bench
"""
import argparse
import json
import statistics
import subprocess
import sys
import time


def cpp_median_ms(gemm_bench, repetitions):
    run = subprocess.run(
        [gemm_bench, "--benchmark_filter=^BM_PlanBlockedGemmSquare/4096$", "--benchmark_format=json",
         f"--benchmark_repetitions={repetitions}", "--benchmark_report_aggregates_only=true"],
        capture_output=True, text=True, check=True)
    for entry in json.loads(run.stdout)["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            assert entry["time_unit"] == "ms"
            return entry["real_time"], entry["iterations"]
    raise RuntimeError("gemm_bench reported no median")


def python_median_ms(vorn, repetitions, **arguments):
    times = []
    for _ in range(repetitions):
        start = time.perf_counter()
        plan = vorn.plan_gemm(**arguments)
        counts = (len(plan.schedule.phases), len(plan.schedule.allocations))  # only counts: nothing is copied
        times.append((time.perf_counter() - start) * 1000)
        del plan  # freeing is not timed
    return statistics.median(times), counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module-dir", required=True)
    parser.add_argument("--gemm-bench", required=True)
    parser.add_argument("--repetitions", type=int, default=5)
    options = parser.parse_args()
    sys.path.insert(0, options.module_dir)
    import vorn

    row_block = vorn.choose_gemm_row_block(rows=4096, inner_block=32, columns=4096)
    cpp, iterations = cpp_median_ms(options.gemm_bench, options.repetitions)
    python, counts = python_median_ms(vorn, options.repetitions, rows=4096, inner=4096, columns=4096,
                                      row_block=row_block)
    python_auto, _ = python_median_ms(vorn, options.repetitions, rows=4096, inner=4096, columns=4096)
    print(f"4096^3 GEMM on 1472 tiles (row block {row_block}; {counts[0]} phases, {counts[1]} allocations)")
    print(f"C++    plan_blocked_gemm                 median {cpp:9.1f} ms  ({options.repetitions} x {iterations} iterations)")
    print(f"Python vorn.plan_gemm(row_block={row_block})     median {python:9.1f} ms  ratio {python / cpp:.3f}")
    print(f"Python vorn.plan_gemm(row_block='auto')  median {python_auto:9.1f} ms  ratio {python_auto / cpp:.3f}")


if __name__ == "__main__":
    main()
