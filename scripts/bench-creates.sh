#!/usr/bin/env bash
# Small files written through the volume until the server holds them all,
# alternating two builds round by round (the machine's load falls on both):
#
#   scripts/bench-creates.sh BUILD_A BUILD_B
#
# Each BUILD is a build tree with bench/volume_mount. Every round starts a
# fresh test server (this tree's build/, or PX_SERVER) and a fresh mount, runs
# `printf x > f_$i.txt` for N files in one folder (KIB=n: n KiB each, in one
# write), waits until the server's data folder holds them all, and prints the
# seconds until every name is there and until every content is, and the
# requests the server saw per create (method and path, summed); at the end
# the medians of both builds and B's over A's. The load (uptime) is printed
# before and after, as each round's figures depend on it.
#   N=300  ROUNDS=4  KIB=0  PX_BENCH_TMPDIR=/var/tmp
#   PX_WRAP="strace -c -f -o FILE"  a command the mount runs under
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 2 ] || { echo "usage: $0 BUILD_A BUILD_B" >&2; exit 2; }
export PX_A="$(cd "$1" && pwd)" PX_B="$(cd "$2" && pwd)"
export PX_SERVER="${PX_SERVER:-$PWD/build/testserver/pxtestserver}"
export PX_ROOT="$PWD"
exec python3 - <<'PY'
import collections, os, shutil, statistics, subprocess, sys, tempfile, time, urllib.parse, urllib.request

N = int(os.environ.get("N", "300")); ROUNDS = int(os.environ.get("ROUNDS", "4"))
KIB = int(os.environ.get("KIB", "0")); SIZE = KIB * 1024 if KIB > 0 else 1
BUILDS = {"A": os.environ["PX_A"], "B": os.environ["PX_B"]}
base = os.environ.get("PX_BENCH_TMPDIR", "/var/tmp")

def one(build):
    w = tempfile.mkdtemp(prefix="pxbench-creates-", dir=base)
    procs, mnt = [], os.path.join(w, "mnt")
    try:
        os.makedirs(os.path.join(w, "px")); os.makedirs(mnt)
        pf = os.path.join(w, "ports")
        procs.append(subprocess.Popen([os.environ["PX_SERVER"], "--root", os.path.join(w, "px"),
                                       "--port-file", pf, "--quiet"], stdout=subprocess.DEVNULL))
        end = time.time() + 60
        while not os.path.exists(pf) or "http=" not in open(pf).read():
            if procs[0].poll() is not None or time.time() > end: sys.exit("the test server did not start")
            time.sleep(0.02)
        px = "http://127.0.0.1:" + dict(l.strip().split("=", 1) for l in open(pf) if "=" in l)["http"]
        urllib.request.urlopen(px + "/__control/profile/add?name=bench&password=pw").read()
        os.makedirs(os.path.join(w, "px", "bench", "c"))
        vw = os.path.join(w, "vw"); os.makedirs(vw)
        shutil.copy(os.path.join(os.environ["PX_ROOT"], "client", "resources", "config.xml"), vw)
        env = dict(os.environ, HOME=os.path.join(w, "home"))
        for k in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"): env.pop(k, None)
        os.makedirs(env["HOME"])
        wrap = os.environ.get("PX_WRAP", "").split()  # e.g. "strace -c -f -o FILE"
        procs.append(subprocess.Popen(wrap + [os.path.join(build, "bench", "volume_mount"), "--url", px, "--profile", "bench",
                                       "--password", "pw", "--mount", mnt], cwd=vw, env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        folder = os.path.join(mnt, "My Files", "c")
        end = time.time() + 60
        while not os.path.isdir(folder):
            if time.time() > end: sys.exit("no mount")
            time.sleep(0.05)
        os.listdir(folder)
        time.sleep(0.5)
        urllib.request.urlopen(px + "/__control/requests/clear").read()
        data = os.path.join(w, "px", "bench", "c")
        t0 = time.perf_counter()
        body = "x" if KIB <= 0 else f'$(printf "%{SIZE}s" "")'
        subprocess.run(["bash", "-c", f'cd "{folder}" && s="{body}" && for i in $(seq 1 {N}); do printf %s "$s" > f_$i.txt; done'],
                       check=True)
        t_prog = time.perf_counter() - t0
        def all_on_server():
            try:
                names = [n for n in os.listdir(data) if n.startswith("f_")]
                return len(names) == N and all(os.path.getsize(os.path.join(data, n)) == SIZE for n in names)
            except OSError:  # a name moved between the listing and its size
                return False
        def all_names():
            try:
                return sum(1 for n in os.listdir(data) if n.startswith("f_")) == N
            except OSError:
                return False
        end = time.time() + 600
        t_names = None
        while True:
            if t_names is None and all_names(): t_names = time.perf_counter() - t0
            if t_names is not None and all_on_server(): break
            if time.time() > end: sys.exit("not every file reached the server")
            time.sleep(0.005)
        t = time.perf_counter() - t0
        reqs = urllib.request.urlopen(px + "/__control/requests").read().decode("utf-8", "replace")
        calls, remotes = collections.Counter(), set()
        for line in reqs.splitlines():
            f = urllib.parse.parse_qs(line, keep_blank_values=True)
            if "method" not in f: continue
            calls[f["method"][0] + " " + f["path"][0]] += 1
            remotes.add(f["remote"][0])
        conns = len(remotes)
        return t, t_names, t_prog, calls, conns
    finally:
        subprocess.run(["fusermount", "-u", "-z", mnt], stderr=subprocess.DEVNULL)
        for p in reversed(procs):
            p.terminate()
            try: p.wait(10)
            except subprocess.TimeoutExpired: p.kill()
        shutil.rmtree(w, ignore_errors=True)

def load():
    return open("/proc/loadavg").read().split()[:3]
print("load before: " + " ".join(load()), flush=True)
times = {"A": [], "B": []}
names = {"A": [], "B": []}
for r in range(ROUNDS):
    for k in (("A", "B") if r % 2 == 0 else ("B", "A")):
        t, tn, tp, calls, conns = one(BUILDS[k])
        times[k].append(t)
        names[k].append(tn)
        print(f"round {r+1} {k}: names {tn:.2f} s, content {t:.2f} s on server ({tp:.2f} s the loop); load " +
              " ".join(load()) + f"; connections {conns}; per create: " +
              ", ".join(f"{c} {v / N:.2f}" for c, v in sorted(calls.items())), flush=True)
for k in ("A", "B"):
    print(f"{k} {BUILDS[k]}: content " + " ".join(f"{t:.2f}" for t in times[k]) +
          f"  median {statistics.median(times[k]):.2f}; names " + " ".join(f"{t:.2f}" for t in names[k]) +
          f"  median {statistics.median(names[k]):.2f}")
print(f"B/A: content {statistics.median(times['B']) / statistics.median(times['A']):.3f}, "
      f"names {statistics.median(names['B']) / statistics.median(names['A']):.3f}")
print("load after: " + " ".join(load()), flush=True)
PY
