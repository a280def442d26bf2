"""Fails when a test of a build carries no label, a label outside the known
ones, or no timeout of its own (ctest's default is 25 minutes): every test
must be selectable by label (the dev test preset leaves the slow labels out)
and show a hang within minutes.

    check_test_labels.py CTEST BUILD_DIR LABEL...
"""
import json
import subprocess
import sys


def main() -> int:
    ctest, build_dir, *known = sys.argv[1:]
    listing = subprocess.run([ctest, "--test-dir", build_dir, "--show-only=json-v1"],
                             capture_output=True, text=True)
    if listing.returncode != 0:
        print(f"ctest --show-only failed ({listing.returncode}): {listing.stderr}")
        return 1
    tests = json.loads(listing.stdout).get("tests", [])
    if not tests:
        print(f"ctest lists no tests in {build_dir}")
        return 1
    faults = []
    for test in tests:
        name = test["name"]
        # gtest_discover_tests' stand-in for a test executable not built yet.
        if name.endswith("_NOT_BUILT"):
            faults.append(f"{name}: the executable is not built, so its tests are unknown")
            continue
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        labels = properties.get("LABELS", [])
        if not labels:
            faults.append(f"{name}: no label")
        faults += [f"{name}: label {label} is none of {' '.join(known)}" for label in labels if label not in known]
        if "TIMEOUT" not in properties:
            faults.append(f"{name}: no timeout")
    if faults:
        print(f"{len(faults)} faults of test labels or timeouts:")
        print("\n".join(f"  {fault}" for fault in faults))
        return 1
    print(f"{len(tests)} tests, each with a label ({' '.join(known)}) and a timeout")
    return 0


if __name__ == "__main__":
    sys.exit(main())
