"""Ctrl-C while the module writes JSON raises KeyboardInterrupt in Python.

The libraries install no signal handler: Python keeps its own, and the writer
lets it run as the bytes go out, so the writing stops where it is. An
interrupted write to a file leaves neither the file nor a temporary file.
"""
import os
import signal
import subprocess
import sys
import textwrap
import time

CHILD = textwrap.dedent("""
    import pathlib
    import sys
    import traceback

    import vorn

    target = pathlib.Path(sys.argv[1])
    to_file = sys.argv[2] == "file"
    size = int(sys.argv[3])
    schedule = vorn.plan_gemm(rows=size, inner=size, columns=size).schedule
    print("writing", flush=True)
    writes = 0
    try:
        if to_file:
            schedule.to_json(file=target)  # 330 MB: more than a second
        else:
            while True:
                schedule.to_json()
                writes += 1
    except KeyboardInterrupt:
        where = traceback.extract_tb(sys.exc_info()[2])[-1].line
        print(f"KeyboardInterrupt at {where} after {writes} writes", flush=True)
    # The module goes on working after the interrupt.
    text = vorn.plan_gemm(rows=64, inner=64, columns=64).schedule.to_json()
    assert vorn.Schedule.from_json(text).to_json() == text
    print("still working", flush=True)
""")


def interrupted_child(tmp_path, mode, size):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    out = tmp_path / "out"
    out.mkdir()
    target = out / "schedule.json"
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, str(script), str(target), mode, str(size)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=environment)
    try:
        assert child.stdout.readline() == "writing\n", child.stderr.read()
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        stdout, stderr = child.communicate(timeout=300)
    finally:
        child.kill()
    return child.returncode, stdout.splitlines(), stderr, out


def test_ctrl_c_while_writing_a_file_raises_keyboard_interrupt_and_leaves_no_file(tmp_path):
    status, lines, stderr, out = interrupted_child(tmp_path, "file", 4096)
    # Not ended by the signal (status -2), and interrupted inside the call:
    # the file was never finished, and no temporary file is left.
    assert status == 0, stderr
    assert lines == ["KeyboardInterrupt at schedule.to_json(file=target)  # 330 MB: more than a second after 0 writes",
                     "still working"], stderr
    assert list(out.iterdir()) == []


def test_ctrl_c_while_writing_a_text_raises_keyboard_interrupt(tmp_path):
    status, lines, stderr, _ = interrupted_child(tmp_path, "text", 1024)
    assert status == 0, stderr
    assert len(lines) == 2 and lines[1] == "still working", lines
    assert lines[0].startswith("KeyboardInterrupt at schedule.to_json() after "), lines
