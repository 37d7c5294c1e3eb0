#!/usr/bin/env bash
# Small files written through the volume until the server holds them all,
# alternating two builds round by round (the machine's load falls on both):
#
#   scripts/bench-creates.sh BUILD_A BUILD_B
#
# Each BUILD is a build tree with bench/volume_mount (CLIENT=harness, the
# default) or with the real client (CLIENT=real: client/wendrix with its
# resources and tools/pxstorelogin; it runs on a virtual display of its own,
# Xvfb with trayer as status bar and a session bus of its own, started once
# for the whole run, signed in as the sign-in window stores it, at the shipped
# configuration's log level or LOGLEVEL: scripts/bench_client.py, shared with
# scripts/bench-volume.sh). Every round starts a fresh test server over plain HTTP (this
# tree's build/, or PX_SERVER) and a fresh mount, runs
# `printf x > f_$i.txt` for N files in one folder (KIB=n: n KiB each, in one
# write), waits until the server's data folder holds them all, and prints the
# seconds until every name is there and until every content is, and the
# requests the server saw per create (method and path, summed); at the end
# the medians of both builds and B's over A's, and the log lines and bytes the
# client wrote per create from the first create until all were on the server.
# The load (uptime) is printed before and after, as each round's figures
# depend on it.
#   N=300  ROUNDS=4  KIB=0  PX_BENCH_TMPDIR=/var/tmp  CLIENT=harness|real  LOGLEVEL=
#   CLIENT_A=, CLIENT_B=  the kind for one build (the same build twice: real against harness)
#   PX_PERF="perf record -g -o FILE"  attached to the client during the loop
#                     ({tag} in it: ROUND-BUILD; "strace -c -f -o FILE" counts its calls)
#   PX_LOOP_WRAP="strace -f -T -o FILE"  a command the loop of creates runs under
#   PX_KEEP_LOGS=DIR  each round's client log and the server's requests kept
#                     there as ROUND-BUILD.log and ROUND-BUILD.requests
#   PX_WRAP="strace -c -f -o FILE"  a command the mount runs under
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 2 ] || { echo "usage: $0 BUILD_A BUILD_B" >&2; exit 2; }
export PX_A="$(cd "$1" && pwd)" PX_B="$(cd "$2" && pwd)"
export PX_SERVER="${PX_SERVER:-$PWD/build/testserver/pxtestserver}"
export PX_ROOT="$PWD"
exec python3 - <<'PY'
import collections, os, shutil, signal, statistics, subprocess, sys, tempfile, time, urllib.parse, urllib.request
sys.path.insert(0, os.path.join(os.environ["PX_ROOT"], "scripts"))
import bench_client

N = int(os.environ.get("N", "300")); ROUNDS = int(os.environ.get("ROUNDS", "4"))
KIB = int(os.environ.get("KIB", "0")); SIZE = KIB * 1024 if KIB > 0 else 1
BUILDS = {"A": os.environ["PX_A"], "B": os.environ["PX_B"]}
base = os.environ.get("PX_BENCH_TMPDIR", "/var/tmp")
# CLIENT=real|harness for both builds; CLIENT_A / CLIENT_B for one of them
# (the same build twice compares the real client with the harness).
KINDS = {k: os.environ.get("CLIENT_" + k, os.environ.get("CLIENT", "harness")) for k in ("A", "B")}
REAL = False  # the kind of the round being run
LOGLEVEL = os.environ.get("LOGLEVEL", "")
desktop = None

def cpu_seconds(pid):
    # The client's processor time (user and system, all its threads) so far.
    try:
        f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0

def log_size(home):
    p = bench_client.log_file(home)
    try:
        with open(p, "rb") as f: data = f.read()
        return len(data), data.count(b"\n")
    except OSError:
        return 0, 0

def one(build, tag):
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
        wrap = os.environ.get("PX_WRAP", "").split()  # e.g. "strace -c -f -o FILE"
        if REAL:
            env = bench_client.client_env(os.path.join(w, "home"), desktop)
            argv = bench_client.install_client(build, os.environ["PX_ROOT"], vw, env, px, "bench", "pw", mnt, LOGLEVEL)
            procs.append(subprocess.Popen(wrap + argv, cwd=vw, env=env, start_new_session=True,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        else:
            env = dict(os.environ, HOME=os.path.join(w, "home"))
            for k in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"): env.pop(k, None)
            os.makedirs(env["HOME"])
            procs.append(subprocess.Popen(wrap + [os.path.join(build, "bench", "volume_mount"), "--url", px, "--profile", "bench",
                                           "--password", "pw", "--mount", mnt], cwd=vw, env=env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        folder = os.path.join(mnt, "My Files", "c")
        bench_client.wait_mounted(mnt, procs[-1], "the client")
        # The top folders appear once the volume's root has been listed.
        os.listdir(mnt)
        os.listdir(os.path.join(mnt, "My Files"))
        os.listdir(folder)
        time.sleep(0.5)
        urllib.request.urlopen(px + "/__control/requests/clear").read()
        data = os.path.join(w, "px", "bench", "c")
        log0 = log_size(env["HOME"])
        perf = None
        if os.environ.get("PX_PERF"):
            perf = subprocess.Popen(os.environ["PX_PERF"].replace("{tag}", tag).split() + ["-p", str(procs[-1].pid)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
        cpu0 = cpu_seconds(procs[-1].pid)
        t0 = time.perf_counter()
        body = "x" if KIB <= 0 else f'$(printf "%{SIZE}s" "")'
        loop_wrap = os.environ.get("PX_LOOP_WRAP", "").replace("{tag}", tag).split()
        subprocess.run(loop_wrap + ["bash", "-c", f'cd "{folder}" && s="{body}" && for i in $(seq 1 {N}); do printf %s "$s" > f_$i.txt; done'],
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
        cpu = cpu_seconds(procs[-1].pid) - cpu0
        if perf:
            perf.send_signal(signal.SIGINT); perf.wait(60)
        log1 = log_size(env["HOME"])
        logged = (log1[0] - log0[0], log1[1] - log0[1])
        if os.environ.get("PX_KEEP_LOGS"):
            os.makedirs(os.environ["PX_KEEP_LOGS"], exist_ok=True)
            shutil.copy(bench_client.log_file(env["HOME"]),
                        os.path.join(os.environ["PX_KEEP_LOGS"], f"{tag}.log"))
        reqs = urllib.request.urlopen(px + "/__control/requests").read().decode("utf-8", "replace")
        if os.environ.get("PX_KEEP_LOGS"):
            with open(os.path.join(os.environ["PX_KEEP_LOGS"], f"{tag}.requests"), "w") as f: f.write(reqs)
        calls, remotes = collections.Counter(), set()
        for line in reqs.splitlines():
            f = urllib.parse.parse_qs(line, keep_blank_values=True)
            if "method" not in f: continue
            calls[f["method"][0] + " " + f["path"][0]] += 1
            remotes.add(f["remote"][0])
        conns = len(remotes)
        return t, t_names, t_prog, calls, conns, logged, cpu
    finally:
        if REAL and len(procs) > 1:
            bench_client.stop_client(procs[-1])  # it unmounts its volume itself and exits
        subprocess.run(["fusermount", "-u", "-z", mnt], stderr=subprocess.DEVNULL)
        for p in reversed(procs):
            p.terminate()
            try: p.wait(10)
            except subprocess.TimeoutExpired: p.kill()
        shutil.rmtree(w, ignore_errors=True)

def load():
    return open("/proc/loadavg").read().split()[:3]
if "real" in KINDS.values(): desktop = bench_client.Desktop(base)
print("load before: " + " ".join(load()) + f"; A {KINDS['A']}, B {KINDS['B']}" +
      (f"; real client on {desktop.display}" if desktop else ""), flush=True)
times = {"A": [], "B": []}
cpus = {"A": [], "B": []}
names = {"A": [], "B": []}
for r in range(ROUNDS):
    for k in (("A", "B") if r % 2 == 0 else ("B", "A")):
        REAL = KINDS[k] == "real"
        try:
            t, tn, tp, calls, conns, logged, cpu = one(BUILDS[k], f"{r + 1}-{k}")
        except BaseException:
            if desktop: desktop.stop()
            raise
        times[k].append(t)
        cpus[k].append(cpu)
        names[k].append(tn)
        print(f"round {r+1} {k}: names {tn:.2f} s, content {t:.2f} s on server ({tp:.2f} s the loop); load " +
              " ".join(load()) + f"; client cpu {cpu:.2f} s; connections {conns}; log {logged[1] / N:.1f} lines {logged[0] / N:.0f} B; per create: " +
              ", ".join(f"{c} {v / N:.2f}" for c, v in sorted(calls.items())), flush=True)
for k in ("A", "B"):
    print(f"{k} {BUILDS[k]}: content " + " ".join(f"{t:.2f}" for t in times[k]) +
          f"  median {statistics.median(times[k]):.2f}; names " + " ".join(f"{t:.2f}" for t in names[k]) +
          f"  median {statistics.median(names[k]):.2f}")
pairs = [b / a for a, b in zip(times["A"], times["B"])]
print("B/A by round: " + " ".join(f"{r:.2f}" for r in pairs) + f"  median {statistics.median(pairs):.3f}")
print(f"client cpu median: A {statistics.median(cpus['A']):.2f} s, B {statistics.median(cpus['B']):.2f} s, "
      f"B/A {statistics.median(cpus['B']) / max(statistics.median(cpus['A']), 1e-9):.3f}")
print(f"B/A: content {statistics.median(times['B']) / statistics.median(times['A']):.3f}, "
      f"names {statistics.median(names['B']) / statistics.median(names['A']):.3f}")
print("load after: " + " ".join(load()), flush=True)
if desktop: desktop.stop()
PY
