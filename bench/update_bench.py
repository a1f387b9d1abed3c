#!/usr/bin/env python3
"""Time of one helper update in the simulated host, from the app's helper_update_prepare to the
saved "committed", split by phase, and the helper's own share of it.

    bench/update_bench.py [--runs N] [--json FILE] [BUILD_DIR]     (as root; default build/)

BUILD_DIR must be a build with tests (the signed test releases, the multi-call app, the simulated
host). Each run boots a fresh host, installs and enrolls release A as an installer does, then the
app (uid 501) updates it to release B while a poller records when each phase is saved and
/bin/launchctl, /usr/bin/ditto, /usr/bin/codesign and /usr/bin/plutil are wrapped so that every
call's start and end are recorded.

Waiting is the union of those child processes' run times and the candidate's start: from the end
of the launchctl bootstrap that starts it until the commit is saved (its start-up, and the health
check's 200 ms ticks). The helper's own share is the rest of the total. The wrappers read the
clock inside bash, as their first act and right after the tool returns; what remains on the
helper's side of each call is the start of bash itself (about a millisecond).

Prints the median of each phase and of the share; --json writes them in Google Benchmark's form
(one benchmark, BM_UpdateTransaction, with the field own_share_pct) for bench/run.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STORE = "/Library/Application Support/Quillmere/HelperUpdate"
STABLE = "/Library/PrivilegedHelperTools/com.quillmere.privilegedhelper.app/Contents/MacOS/quillmere"
APP = "/Applications/Quillmere.app/Contents/MacOS/quillmere"
WORK = "/Library/PrivilegedHelperTools/com.quillmere.install-work/clients.app"
RELEASES = "/Users/quill/releases"
CALLS = "/var/run/qm-bench/calls"
TOOLS = ["/bin/launchctl", "/usr/bin/ditto", "/usr/bin/codesign", "/usr/bin/plutil"]
PHASES = ["staged", "worker_owned", "stopping", "switching", "verifying", "committed"]


def sh(script, **kw):
    r = subprocess.run(["/bin/sh", "-c", "set -e; " + script], capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise SystemExit(f"update_bench: step failed ({r.returncode}): {script}\n{r.stdout}{r.stderr}")
    return r.stdout


def q(s):
    return "'" + s.replace("'", "'\"'\"'") + "'"


def version_of(build, name):
    with open(f"{build}/test-releases/{name}/authorization.json") as f:
        return json.load(f)["version"]


def install(build):
    """The installer's steps: release A at the stable path, the app's roles, the app, enrollment."""
    rel = f"{build}/test-releases"
    sh(f"/bin/sh {q(SRC + '/sim/install-helper.sh')} --version {q(version_of(build, 'a'))} {q(rel + '/a/quillmere')}")
    sh(f"rm -rf {q(WORK)}; mkdir -p {q(WORK + '/Contents/MacOS')}; "
       f"cp {q(build + '/tests/qm-e2e-multicall')} {q(WORK + '/Contents/MacOS/quillmere')}; "
       f"cp {q(build + '/tools/qm-client/qm-client')} {q(WORK + '/Contents/MacOS/quillmered')}; chmod -R 0755 {q(WORK)}")
    sh(f"{q(STABLE)} --quillmere-helper-install-roles --user 501 --client-bundle {q(WORK)}")
    sh(f"rm -rf /Applications/Quillmere.app; cp -a {q(WORK)} /Applications/Quillmere.app")
    hand = f"mkdir -p {RELEASES}"
    for name in ("a", "b"):
        hand += f"; cp {q(rel + '/' + name + '/helper.zip')} {RELEASES}/{name}.zip"
        hand += f"; cp {q(rel + '/' + name + '/envelope.json')} {RELEASES}/{name}.envelope.json"
    sh(hand + f"; chown -R 501:20 {RELEASES}; chmod 0644 {RELEASES}/*")
    sh(f"{q(STABLE)} --quillmere-helper-enroll-update --user 501 --authorization {RELEASES}/a.envelope.json "
       f"--artifact {RELEASES}/a.zip")


def wrap_tools():
    """Each tool is moved aside (a link keeps its name, which picks the part of the multi-call
    program) and replaced by a script that records the call's start and end. The times come from
    bash's own clock ($EPOCHREALTIME, microseconds): the start is taken as the wrapper's first act
    and the end right after the tool returns, with no process started to read the clock, so the
    wrapper's own start-up and its clock readings do not land on the helper's side of the
    account."""
    os.makedirs("/var/run/qm-bench/real", exist_ok=True)
    for tool in TOOLS:
        name = os.path.basename(tool)
        real = "/var/run/qm-bench/real/" + name
        if os.path.islink(tool):
            os.symlink(os.path.realpath(tool), real)
            os.unlink(tool)
        else:
            shutil.copy2(tool, real)
            os.unlink(tool)
        with open(tool, "w") as f:
            f.write("#!/bin/bash\n"
                    "s=$EPOCHREALTIME\n"
                    f"{real} \"$@\"\n"
                    "rc=$? e=$EPOCHREALTIME\n"
                    f"echo \"{name} ${{s/./}}000 ${{e/./}}000 $*\" >> {CALLS}\n"
                    "exit $rc\n")
        os.chmod(tool, 0o755)


def poll_phases(stop, seen):
    """Records the first time each phase of the journal is seen in state.json (every millisecond)."""
    path = STORE + "/state.json"
    last = None
    while not stop.is_set():
        try:
            with open(path) as f:
                state = json.load(f)
            phase = state.get("transaction", {}).get("phase")
        except (OSError, ValueError):
            phase = None
        if phase and phase != last:
            seen.setdefault(phase, time.time_ns())
            last = phase
        time.sleep(0.001)


def union_ms(intervals, lo, hi):
    total, end = 0, lo
    for s, e in sorted((max(s, lo), min(e, hi)) for s, e in intervals):
        if e <= s:
            continue
        if s > end:
            total += e - s
        elif e > end:
            total += e - end
        end = max(end, e)
    return total / 1e6


def one_update(build):
    """Inside a fresh simulated host: install, enroll, update, and print the measures as JSON."""
    install(build)
    wrap_tools()
    with open(f"{build}/test-releases/b/envelope.json") as f:
        payload = json.dumps({"envelope": json.load(f), "source_path": f"{RELEASES}/b.zip"})
    stop, seen = threading.Event(), {}
    poller = threading.Thread(target=poll_phases, args=(stop, seen))
    poller.start()
    t0 = time.time_ns()
    r = subprocess.run(["setpriv", "--reuid", "501", "--regid", "20", "--clear-groups", APP, "--raw",
                        "helper_update_prepare", payload], capture_output=True, text=True)
    deadline = time.time() + 60
    while "committed" not in seen and "rolled_back" not in seen and time.time() < deadline:
        time.sleep(0.01)
    stop.set()
    poller.join()
    if "committed" not in seen:
        raise SystemExit(f"update_bench: the update did not commit: {sorted(seen)} {r.stdout}{r.stderr}")
    end = seen["committed"]
    calls = []
    with open(CALLS) as f:
        for line in f:
            name, s, e, *args = line.split()
            calls.append((name, int(s), int(e), " ".join(args)))
    # The candidate's start: from the end of the bootstrap of the helper job to the commit.
    starts = [e for name, s, e, args in calls
              if name == "launchctl" and args.startswith("bootstrap") and "privilegedhelper.plist" in args]
    waits = [(s, e) for _, s, e, _ in calls]
    if starts:
        waits.append((max(starts), end))
    total = (end - t0) / 1e6
    waiting = union_ms(waits, t0, end)
    marks = [("request", t0)] + [(p, seen[p]) for p in PHASES if p in seen]
    phases = {f"{a} -> {b}": (tb - ta) / 1e6 for (a, ta), (b, tb) in zip(marks, marks[1:])}
    children = {}
    for name, s, e, _ in calls:
        if t0 <= s <= end:
            children[name] = children.get(name, 0) + (e - s) / 1e6
    print(json.dumps({"total_ms": total, "waiting_ms": waiting, "own_ms": total - waiting,
                      "phases_ms": phases, "children_ms": children}))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build", nargs="?", default=os.path.join(SRC, "build"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--json")
    ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    if args.inner:
        one_update(build)
        return
    for need in ("test-releases/b/envelope.json", "tests/qm-e2e-multicall", "sim/qm-sim-runner"):
        if not os.path.exists(os.path.join(build, need)):
            raise SystemExit(f"update_bench: {build} has no {need}: build it with -DQM_BUILD_TESTS=ON")
    runs = []
    for i in range(args.runs):
        r = subprocess.run([os.path.join(SRC, "sim/qm-sim"), "run", "--bind", SRC, "--bind", build, "--",
                            "python3", os.path.abspath(__file__), "--inner", build],
                           capture_output=True, text=True, env=dict(os.environ, QM_BUILD_DIR=build))
        if r.returncode != 0:
            sys.stderr.write(r.stdout + r.stderr)
            raise SystemExit(f"update_bench: run {i + 1} failed")
        runs.append(json.loads(r.stdout.strip().splitlines()[-1]))
    med = statistics.median
    total, own = med(x["total_ms"] for x in runs), med(x["own_ms"] for x in runs)
    share = med(100 * x["own_ms"] / x["total_ms"] for x in runs)
    print(f"helper update, prepare to committed, median of {len(runs)} runs in the simulated host")
    for key in runs[0]["phases_ms"]:
        vals = [x["phases_ms"][key] for x in runs if key in x["phases_ms"]]
        print(f"  {key:28} {med(vals):8.1f} ms")
    for name in sorted({n for x in runs for n in x["children_ms"]}):
        print(f"  child {name:22} {med(x['children_ms'].get(name, 0) for x in runs):8.1f} ms")
    print(f"  {'total':28} {total:8.1f} ms")
    print(f"  {'waiting (children, candidate)':28} {med(x['waiting_ms'] for x in runs):8.1f} ms")
    print(f"  {'helper own work':28} {own:8.1f} ms")
    print(f"  {'own share':28} {share:8.1f} %   (goal <= 20 %)")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"benchmarks": [{"name": "BM_UpdateTransaction", "run_name": "BM_UpdateTransaction",
                                       "run_type": "iteration", "real_time": total, "time_unit": "ms",
                                       "own_ms": own, "own_share_pct": share}]}, f)


if __name__ == "__main__":
    main()
