#!/usr/bin/env python3
"""Planning the full-board 4096^3 GEMM from Python against the same call in C++.

Runs gemm_bench's BM_PlanBlockedGemmSquare/4096 (the C++ call), then times
vorn.plan_gemm with the same configuration in this process, the same way,
for a few rounds, and prints both medians and their ratio per round. Freeing the plan is left out of both timings, as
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


def python_median_ms(vorn, repetitions, iterations, **arguments):
    """Like gemm_bench: the median over repetitions of the mean time of
    `iterations` calls."""
    means = []
    for _ in range(repetitions):
        total = 0.0
        for _ in range(iterations):
            start = time.perf_counter()
            plan = vorn.plan_gemm(**arguments)
            counts = (len(plan.schedule.phases), len(plan.schedule.allocations))  # only counts: nothing is copied
            total += time.perf_counter() - start
            del plan  # freeing is not timed
        means.append(total / iterations * 1000)
    return statistics.median(means), counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module-dir", required=True)
    parser.add_argument("--gemm-bench", required=True)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3, help="C++ then Python, this many times over")
    options = parser.parse_args()
    sys.path.insert(0, options.module_dir)
    import vorn

    row_block = vorn.choose_gemm_row_block(rows=4096, inner_block=32, columns=4096)
    shape = dict(rows=4096, inner=4096, columns=4096)
    ratios = {"given": [], "auto": []}
    for round_number in range(1, options.rounds + 1):
        cpp, iterations = cpp_median_ms(options.gemm_bench, options.repetitions)
        given, counts = python_median_ms(vorn, options.repetitions, iterations, row_block=row_block, **shape)
        auto, _ = python_median_ms(vorn, options.repetitions, iterations, **shape)
        ratios["given"].append(given / cpp)
        ratios["auto"].append(auto / cpp)
        if round_number == 1:
            print(f"4096^3 GEMM on 1472 tiles (row block {row_block}; {counts[0]} phases, {counts[1]} allocations); "
                  f"medians of {options.repetitions} means of {iterations} calls")
        print(f"round {round_number}: C++ plan_blocked_gemm {cpp:7.1f} ms | "
              f"vorn.plan_gemm(row_block={row_block}) {given:7.1f} ms ({given / cpp:.3f}) | "
              f"vorn.plan_gemm(row_block='auto') {auto:7.1f} ms ({auto / cpp:.3f})")
    print(f"median ratio Python / C++: row_block={row_block} {statistics.median(ratios['given']):.3f}, "
          f"'auto' {statistics.median(ratios['auto']):.3f}")

if __name__ == "__main__":
    main()
