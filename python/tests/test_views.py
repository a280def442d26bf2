"""Records read as views into the result that holds them."""
import gc
import sys
import threading
import time

import pytest

import vorn


def test_views_keep_their_result_alive():
    plan = vorn.plan_gemm(rows=128, inner=128, columns=128, row_block=64)
    phases = plan.schedule.phases
    command = phases[-1].commands[0]
    program_steps = plan.lower_tile_programs()[1].steps
    del plan
    gc.collect()
    assert len(phases) == 10
    assert command.specialization.operation == "copy_u64"
    assert command.metadata["label"].startswith("store GEMM block")
    assert program_steps[-1].command.specialization.operation == "copy_u64"


def test_lists_index_slice_and_iterate_like_sequences():
    plan = vorn.plan_gemm(rows=128, inner=128, columns=128, row_block=64)
    phases = plan.schedule.phases
    assert phases[-1].type == phases[9].type == "Compute"
    assert [p.type for p in phases[1:6:2]] == ["Compute"] * 3
    assert [p.type for p in phases[::-1]] == [p.type for p in reversed(list(phases))]
    assert sum(1 for _ in phases) == len(phases)
    assert repr(phases) == "<vorn.PhaseList of 10 phases>"


def run_gemm_256():
    np = pytest.importorskip("numpy")
    plan = vorn.plan_gemm(rows=256, inner=256, columns=256)
    ones = np.ones((256, 256), np.float32)
    return lambda: vorn.run_gemm(plan, ones, ones)


def verify_2048():
    plan = vorn.plan_gemm(rows=2048, inner=2048, columns=2048)
    exchanges = plan.lower_exchanges()
    return lambda: vorn.verify(plan, exchanges=exchanges)


@pytest.mark.parametrize(
    "prepare",
    [lambda: lambda: vorn.plan_gemm(rows=2048, inner=2048, columns=2048), verify_2048, run_gemm_256],
    ids=["planning", "verification", "emulation"])
def test_long_work_releases_the_gil(prepare):
    work = prepare()
    started = threading.Event()
    done = threading.Event()

    def run():
        started.set()
        work()
        done.set()

    # With a long switch interval the interpreter does not take the GIL
    # from the worker by itself, so this thread only runs Python while the
    # work runs if the work let go of the interpreter; otherwise it sees the
    # work done at once.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(5.0)
    try:
        worker = threading.Thread(target=run)
        worker.start()
        started.wait()
        turns = 0
        while not done.is_set():
            turns += 1
            if turns % 1000 == 0:
                time.sleep(0)  # hands the GIL back once the work wants it
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    assert turns > 10000
