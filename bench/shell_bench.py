#!/usr/bin/env python3
"""Shell benchmarks: marlune against a bare WebKitGTK program built in the
same run (same window, same embedded page, an echo-only bridge).

Measures, alternating the programs run by run:
  - invoke round trip of a trivial command (median, p99)
  - start to page mounted
  - total PSS of the program and WebKit's processes after load
and prints each figure with its ratio to the bare program.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1]
runs = int(os.environ.get("BENCH_RUNS", "5"))
# Start-up varies most with the machine's load, so it gets more (short) runs.
start_runs = int(os.environ.get("BENCH_START_RUNS", "15"))
here = os.path.dirname(os.path.abspath(__file__))
probe = os.path.join(here, "probe.js")


def descendants(pid):
    children = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(d))
        except (OSError, IndexError, ValueError):
            pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def memory_kib(pid):
    """PSS and USS (private pages) of the process and all its descendants.
    PSS shares libraries with whatever else runs on the machine, so USS is
    printed beside it as the steadier figure."""
    pss = uss = 0
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
                    elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                        uss += int(line.split()[1])
        except OSError:
            pass
    return pss, uss


def run_once(name, argv, env, start_only=False):
    home = tempfile.mkdtemp(prefix="marlune-bench-")
    env = dict(env, HOME=home)
    t0 = time.monotonic_ns()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    result = {}
    try:
        for line in proc.stdout:
            if not line.startswith("marlune-probe: "):
                continue
            body, _, at = line[len("marlune-probe: "):].rstrip("\n").rpartition(" @")
            if body == "mounted":
                result["start_ms"] = (int(at) - t0) / 1e6
                if start_only:
                    return result
                time.sleep(1.0)  # the page idles for 2 s after mounting
                result["pss_kib"], result["uss_kib"] = memory_kib(proc.pid)
            elif body.startswith("command "):
                result["command"] = body.split(" ", 1)[1]
            elif body.startswith("gaps "):
                gaps = json.loads(body[5:])
                result["gaps_ms"] = [g / 1e6 for g in gaps]
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        # WebKit's helpers may still be writing their data while they exit.
        subprocess.run(["rm", "-rf", home], stderr=subprocess.DEVNULL)
    if "start_ms" not in result or ("gaps_ms" not in result and not start_only):
        raise SystemExit(f"bench: {name} did not finish its probe")
    return result


def percentile(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]


base_env = dict(os.environ, NO_AT_BRIDGE="1")
programs = {
    "marlune": ([os.path.join(build, "marlune")], dict(base_env, MARLUNE_TEST_COMMANDS="1", MARLUNE_TEST_PROBE=probe)),
    "bare": ([os.path.join(build, "bare_shell")], dict(base_env, BARE_PROBE=probe)),
}
extra = os.environ.get("BENCH_BARE_VARIANTS", "never")
for v in filter(None, extra.split(",")):
    programs[f"bare-accel-{v}"] = ([os.path.join(build, "bare_shell"), f"--accel={v}"], dict(base_env, BARE_PROBE=probe))

results = {name: [] for name in programs}
starts = {name: [] for name in programs}
for i in range(start_runs):
    for name, (argv, env) in programs.items():
        starts[name].append(run_once(name, argv, env, start_only=True)["start_ms"])
for i in range(runs):
    for name, (argv, env) in programs.items():
        results[name].append(run_once(name, argv, env))


def summary(name):
    rs = results[name]
    gaps = [g for r in rs for g in r["gaps_ms"]]
    return {
        "median_ms": statistics.median(statistics.median(r["gaps_ms"]) for r in rs),
        "p99_ms": percentile(gaps, 0.99),
        "start_ms": statistics.median(starts[name]),
        "pss_mib": statistics.median(r["pss_kib"] for r in rs) / 1024,
        "uss_mib": statistics.median(r["uss_kib"] for r in rs) / 1024,
        "command": rs[0].get("command", "echo"),
    }


s = {name: summary(name) for name in programs}
m, b = s["marlune"], s["bare"]
print(f"shell bench ({runs} runs each, {start_runs} for start-up; marlune answers `{m['command']}`)")
for name, v in s.items():
    print(f"  {name:18s} invoke median {v['median_ms']:.3f} ms  p99 {v['p99_ms']:.3f} ms  "
          f"start {v['start_ms']:.0f} ms  PSS {v['pss_mib']:.1f} MiB  USS {v['uss_mib']:.1f} MiB")
ratios = {
    "invoke_median": m["median_ms"] / b["median_ms"],
    "start_to_mounted": m["start_ms"] / b["start_ms"],
    "pss": m["pss_mib"] / b["pss_mib"],
}
print(f"  ratio invoke median  {ratios['invoke_median']:.2f}x (limit 1.20x)")
print(f"  marlune invoke p99   {m['p99_ms']:.3f} ms (limit 3 ms)")
print(f"  ratio start-mounted  {ratios['start_to_mounted']:.2f}x (limit 1.15x)")
print(f"  ratio PSS            {ratios['pss']:.2f}x (limit 1.10x)")
print(f"  ratio USS            {m['uss_mib'] / b['uss_mib']:.2f}x")
ok = ratios["invoke_median"] <= 1.2 and m["p99_ms"] < 3 and ratios["start_to_mounted"] <= 1.15 and ratios["pss"] <= 1.1
print("shell bench: " + ("within limits" if ok else "OUTSIDE LIMITS"))
