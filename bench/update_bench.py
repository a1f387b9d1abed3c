#!/usr/bin/env python3
"""Time of one helper update in the simulated host, from the app's helper_update_prepare to the
saved "committed", split by phase, and the helper's own share of it.

    bench/update_bench.py [--runs N] [--json FILE] [BUILD_DIR]     (as root; default build/)

BUILD_DIR must be a build with tests (the signed test releases, the multi-call app, the simulated
host); a Release one measures what ships (bench/run builds one). Each run boots a fresh host,
installs and enrolls release A as an installer does, then the app (uid 501) updates it to release B
while a poller records when each phase is saved.

The child processes are seen from the kernel: `perf` records every process creation, program start
and exit on the machine and every connect (trace points, on the monotonic clock that the poller
reads too). A child of the helper's processes that runs /bin/launchctl, /usr/bin/ditto,
/usr/bin/codesign or /usr/bin/plutil is waited on from its creation to its exit. The candidate's
start is waited on from the exit of the bootstrap that starts it until the recovery worker's last
health attempt begins (its connect): that covers the candidate's start-up and the health check's
200 ms ticks between attempts. The successful health check and the commit are the helper's own
work, as is everything else. Nothing is put between the helper and its tools, so nothing of a
wrapper lands on either side of the account.

Prints the median of each phase and of the share; --json writes them in Google Benchmark's form
(one benchmark, BM_UpdateTransaction, with the field own_share_pct) for bench/run. Needs `perf`
(Debian package linux-perf).
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STORE = "/Library/Application Support/Quillmere/HelperUpdate"
STABLE = "/Library/PrivilegedHelperTools/com.quillmere.privilegedhelper.app/Contents/MacOS/quillmere"
APP = "/Applications/Quillmere.app/Contents/MacOS/quillmere"
WORK = "/Library/PrivilegedHelperTools/com.quillmere.install-work/clients.app"
RELEASES = "/Users/quill/releases"
TOOLS = {"/bin/launchctl": "launchctl", "/usr/bin/ditto": "ditto", "/usr/bin/codesign": "codesign",
         "/usr/bin/plutil": "plutil"}
HELPER_COMM = "quillmere"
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
            seen.setdefault(phase, time.monotonic_ns())
            last = phase
        time.sleep(0.001)


def one_update(build):
    """Inside a fresh simulated host: install, enroll, update; prints the request's start and the
    first time each phase was seen, on the monotonic clock, as JSON."""
    install(build)
    with open(f"{build}/test-releases/b/envelope.json") as f:
        payload = json.dumps({"envelope": json.load(f), "source_path": f"{RELEASES}/b.zip"})
    as_app = ["setpriv", "--reuid", "501", "--regid", "20", "--clear-groups", APP, "--raw"]
    # The app talks to the running helper at every launch, long before an update comes: the update
    # is measured on a helper that has served a connection, not on its very first one (which takes
    # the helper's own code identity and the app's once per process).
    subprocess.run(as_app + ["version"], capture_output=True, check=True)
    stop, seen = threading.Event(), {}
    poller = threading.Thread(target=poll_phases, args=(stop, seen))
    poller.start()
    t0 = time.monotonic_ns()
    r = subprocess.run(as_app + ["helper_update_prepare", payload], capture_output=True, text=True)
    deadline = time.time() + 60
    while "committed" not in seen and "rolled_back" not in seen and time.time() < deadline:
        time.sleep(0.01)
    stop.set()
    poller.join()
    if "committed" not in seen:
        raise SystemExit(f"update_bench: the update did not commit: {sorted(seen)} {r.stdout}{r.stderr}")
    print(json.dumps({"t0": t0, "seen": seen}))


EVENT = re.compile(r"^\s*(\d+)/(\d+)\s+([\d.]+):\s+(\S+):\s*(.*)$")
WORKER_IMAGE = "/HelperUpdate/recovery.app/Contents/MacOS/quillmere"


def read_trace(trace):
    """From `perf script` lines of the trace points: the helper's tool processes as (tool, created,
    exited), and the times at which the recovery worker connected (its health attempts), in
    nanoseconds of the monotonic clock."""
    created, tool, children, workers, connects = {}, {}, [], set(), []
    for line in trace.splitlines():
        m = EVENT.match(line)
        if not m:
            continue
        pid, at, event, fields = m.group(1), round(float(m.group(3)) * 1e9), m.group(4), m.group(5)
        if event == "syscalls:sys_enter_connect":
            if pid in workers:
                connects.append(at)
            continue
        # A file name may hold spaces: it runs up to the " pid=" that follows it.
        name = re.match(r"filename=(.*) pid=", fields)
        kv = dict(f.split("=", 1) for f in fields.split() if "=" in f)
        if name:
            kv["filename"] = name.group(1)
        if event == "sched:sched_process_fork" and kv.get("comm") == HELPER_COMM:
            created[kv.get("child_pid")] = at
        elif event == "sched:sched_process_exec":
            if kv.get("filename", "").endswith(WORKER_IMAGE):
                workers.add(kv.get("pid"))
            if kv.get("pid") in created and kv.get("filename") in TOOLS:
                tool[kv["pid"]] = TOOLS[kv["filename"]]
        elif event == "sched:sched_process_exit" and kv.get("pid") in tool:
            child = kv["pid"]
            children.append((tool.pop(child), created.pop(child), at))
    return children, connects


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


def measure(marks, children, connects):
    """The phases, the children's time and the helper's own share of one update."""
    t0, seen = marks["t0"], marks["seen"]
    end = seen["committed"]
    inside = [(name, s, e) for name, s, e in children if t0 <= s <= end]
    waits = [(s, e) for _, s, e in inside]
    # The candidate's start: from the exit of the bootstrap that starts it (the last child before
    # the commit) to the worker's last health attempt, which found it serving; the attempts before
    # it and the 200 ms ticks between them fall inside. The successful check itself and the commit
    # are the helper's own work.
    started = [e for name, s, e in inside if name == "launchctl" and s >= seen.get("verifying", end)]
    if not started:
        raise SystemExit("update_bench: no bootstrap of the candidate seen")
    ready = [c for c in connects if max(started) <= c <= end]
    if not ready:
        raise SystemExit("update_bench: no health attempt of the recovery worker seen")
    waits.append((max(started), max(ready)))
    total = (end - t0) / 1e6
    waiting = union_ms(waits, t0, end)
    steps = [("request", t0)] + [(p, seen[p]) for p in PHASES if p in seen]
    phases = {f"{a} -> {b}": (tb - ta) / 1e6 for (a, ta), (b, tb) in zip(steps, steps[1:])}
    per_tool = {}
    for name, s, e in inside:
        per_tool[name] = per_tool.get(name, 0) + (e - s) / 1e6
    return {"total_ms": total, "waiting_ms": waiting, "own_ms": total - waiting, "phases_ms": phases,
            "children_ms": per_tool, "children": len(inside)}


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
    if not shutil.which("perf"):
        raise SystemExit("update_bench: needs perf (Debian package linux-perf) to see the helper's children")
    runs = []
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "sched.data")
        for i in range(args.runs):
            r = subprocess.run(["perf", "record", "-q", "-k", "monotonic", "-a", "-o", data, "-e",
                                "sched:sched_process_fork,sched:sched_process_exec,sched:sched_process_exit,"
                                "syscalls:sys_enter_connect",
                                "--", os.path.join(SRC, "sim/qm-sim"), "run", "--bind", SRC, "--bind", build, "--",
                                "python3", os.path.abspath(__file__), "--inner", build],
                               capture_output=True, text=True, env=dict(os.environ, QM_BUILD_DIR=build))
            if r.returncode != 0:
                sys.stderr.write(r.stdout + r.stderr)
                raise SystemExit(f"update_bench: run {i + 1} failed")
            marks = json.loads(r.stdout.strip().splitlines()[-1])
            trace = subprocess.run(["perf", "script", "-i", data, "-F", "pid,tid,time,event,trace"],
                                   capture_output=True, text=True, check=True).stdout
            runs.append(measure(marks, *read_trace(trace)))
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
