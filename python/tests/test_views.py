"""Records read as views into the result that holds them."""
import gc
import threading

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


def test_planning_releases_the_gil():
    started = threading.Event()
    done = threading.Event()

    def plan():
        started.set()
        vorn.plan_gemm(rows=2048, inner=2048, columns=2048)
        done.set()

    worker = threading.Thread(target=plan)
    worker.start()
    started.wait()
    # This thread only runs Python while the planner runs if the planner let
    # go of the interpreter; otherwise it sees the plan done at once.
    turns = 0
    while not done.is_set():
        turns += 1
    worker.join()
    assert turns > 1000
