#!/usr/bin/env bash
# The mixed run: one volume against the bundled test server, a few workers
# running ordinary programs on it (cat, cp, echo >>, rsync, mkdir, rmdir,
# stat, ls -l, mv, rm) while a fault driver adds and clears faults on the
# server's call paths at random intervals (stalls, delays of 5-40 s, drops,
# cut replies, trickles, 500s, 401s, floods). Every program call is timed.
# Never run by ctest or scripts/test.sh; run it by hand, as root or not:
#
#   scripts/bench-mixed.sh
#
# The volume runs at the product's defaults (30 s per program call, 2 s
# grace), through the benchmark's mount program. At the end it prints the
# number of calls, the slowest ones (program, arguments, seconds, exit
# status, when each started), how many took more than 33 s and more than
# 60 s, the peak resident memory of the mount process, and a data check:
# once the faults are cleared and the client had time to send, every file a
# worker last wrote successfully (its program exited 0) is on the server with
# those bytes, or is still an unsent change the client holds (its journal
# names it and its cache copy has those bytes).
#
# Environment:
#   DURATION=1200   seconds of work under faults
#   WORKERS=4       workers, each running one program at a time
#   SETTLE=300      at most this many seconds, after the faults are cleared,
#                   for the client to send what it holds
#   SEED=           the random seed (default: from the clock; printed)
#   LOGLEVEL=debug  the client's log level (information, debug, trace)
#   FAULTS=1        0: no faults (a baseline)
#   SLOWEST=15      how many of the slowest calls are listed
#   HANG=600        a program still running after this many seconds is killed
#                   (and counted as such)
#   STRACE=1        each program runs under strace (when installed), so that
#                   each of its system calls on the volume is timed too: one
#                   program (rsync, cp) makes several, each with a limit of
#                   its own; 0: the programs alone
#   STACKS=0        1: whenever a program has run for 33 s, the mount process's
#                   threads' stacks are written to OUT/stacks-*.txt (gdb; at
#                   most one dump per 15 s; it stops the process a moment)
#   HEARTBEAT=30    the mount program's heartbeat in seconds, as the
#                   application's (it sends unsent changes); 0: none
#   BUILD_DIR=build the build folder (RelWithDebInfo), JOBS=4 its build jobs
#   PX_BENCH_TMPDIR=/var/tmp  where the data, the cache and the mount live
#   OUT=            where the results stay (default: a new folder
#                   $PX_BENCH_TMPDIR/pxbench-mixed-results-TIME): the report,
#                   every call (calls.jsonl), the fault schedule (faults.log),
#                   the client's whole log (client.log, followed across its
#                   rotations) and the mount program's output
#   PX_BENCH_KEEP=1 leave the work folder behind too
# Ctrl-C ends the run early: the programs are killed, the volume unmounted,
# the servers stopped, and the report printed for what ran.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in python3 rsync fusermount; do
  command -v "$tool" >/dev/null || { echo "bench-mixed: $tool is needed" >&2; exit 1; }
done
[ -r /dev/fuse ] || { echo "bench-mixed: /dev/fuse is needed" >&2; exit 1; }

BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-4}" --target volume_mount pxtestserver >/dev/null

export PX_BENCH_ROOT="$PWD"
export PX_BENCH_BUILD="$PWD/$BUILD_DIR"
exec python3 - "$@" <<'PY'
import atexit, json, os, random, re, shutil, signal, subprocess, sys, tempfile, threading, time
import urllib.parse, urllib.request

ROOT = os.environ["PX_BENCH_ROOT"]
BUILD = os.environ["PX_BENCH_BUILD"]
DURATION = float(os.environ.get("DURATION", "1200"))
WORKERS = int(os.environ.get("WORKERS", "4"))
SETTLE = float(os.environ.get("SETTLE", "300"))
SEED = int(os.environ.get("SEED") or int(time.time()))
LOGLEVEL = os.environ.get("LOGLEVEL", "debug")
FAULTS = os.environ.get("FAULTS", "1") != "0"
SLOWEST = int(os.environ.get("SLOWEST", "15"))
HANG = float(os.environ.get("HANG", "600"))
STRACE = os.environ.get("STRACE", "1") != "0" and shutil.which("strace") is not None
HEARTBEAT = int(os.environ.get("HEARTBEAT", "30"))
STACKS = os.environ.get("STACKS", "0") == "1" and shutil.which("gdb") is not None
PROFILE, PASSWORD = "bench", "bench-pw"

base = os.environ.get("PX_BENCH_TMPDIR", "/var/tmp")
W = tempfile.mkdtemp(prefix="pxbench-mixed-", dir=base)
OUT = os.environ.get("OUT") or os.path.join(base, "pxbench-mixed-results-" + time.strftime("%Y%m%d-%H%M%S"))
os.makedirs(OUT, exist_ok=True)
D = os.path.join(W, "px", PROFILE)     # the server's data folder of the profile
MNT = os.path.join(W, "mnt")
HOME = os.path.join(W, "home")
DATA = os.path.join(HOME, ".local", "share", "Pexoria", "Wendrix")
LOG = os.path.join(DATA, "data", "Wendrix.log")
JOURNAL = os.path.join(DATA, "data", "unsent-changes")

stop = threading.Event()          # the workers and the drivers stop
ended = threading.Event()         # cleanup ran
procs = []                        # servers and the mount, in start order
children = {}                     # the workers' programs now running: Popen -> (started, shown)
children_lock = threading.Lock()
mounted = []
rng_lock = threading.Lock()
T0 = time.time()

def say(*a):
    print("bench-mixed:", *a, flush=True)

def clock(t):
    return time.strftime("%H:%M:%S", time.localtime(t)) + ".%03d" % int((t % 1) * 1000)

def is_mounted(path):
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)

# ---- the client's log, followed across its rotations --------------------------
class LogFollower(threading.Thread):
    """Copies every line the client writes to its log into OUT/client.log: the
    log is rotated at 2 MB and only one old file is kept, so a long run's
    history lives only here."""
    def __init__(self, path, out):
        super().__init__(daemon=True)
        self.path, self.out, self.done = path, open(out, "ab"), threading.Event()
    def run(self):
        f, ino = None, None
        while True:
            finishing = self.done.is_set()
            if f is None:
                try:
                    f = open(self.path, "rb"); ino = os.fstat(f.fileno()).st_ino
                except OSError:
                    f = None
            if f is not None:
                chunk = f.read()
                if chunk: self.out.write(chunk); self.out.flush()
                try:
                    if os.stat(self.path).st_ino != ino:   # rotated: finish the old file, then the new one
                        chunk = f.read()
                        if chunk: self.out.write(chunk)
                        f.close(); f = None
                        continue
                except OSError:
                    pass
            if finishing: break
            time.sleep(0.2)
        self.out.close()

follower = LogFollower(LOG, os.path.join(OUT, "client.log"))

# ---- cleanup -------------------------------------------------------------------
def cleanup():
    if ended.is_set(): return
    ended.set()
    stop.set()
    with children_lock:
        running = list(children)
    for p in running:
        try: os.killpg(p.pid, signal.SIGKILL)
        except OSError: pass
    try: control("fault/clear")
    except Exception: pass
    mount_proc = procs[1] if len(procs) > 1 else None
    if mount_proc is not None and mount_proc.poll() is None:
        mount_proc.send_signal(signal.SIGTERM)   # the mount program unmounts and ends
        try: mount_proc.wait(20)
        except subprocess.TimeoutExpired: pass
    for m in mounted:
        if is_mounted(m):
            subprocess.run(["fusermount", "-u", "-z", m], stderr=subprocess.DEVNULL)
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
            try: p.wait(10)
            except subprocess.TimeoutExpired: p.kill(); p.wait()
    follower.done.set()
    if follower.is_alive(): follower.join(5)
    if os.environ.get("PX_BENCH_KEEP") != "1":
        shutil.rmtree(W, ignore_errors=True)
    else:
        say("work folder kept:", W)
atexit.register(cleanup)

def on_signal(signum, _frame):
    raise KeyboardInterrupt
for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(s, on_signal)

def start(args, out, **kw):
    # A session of its own: a Ctrl-C at the terminal reaches this script only,
    # which then stops everything in order.
    p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                         start_new_session=True, **kw)
    procs.append(p)
    return p

# ---- the server ------------------------------------------------------------------
say("seed", SEED, "work folder", W, "results", OUT)
os.makedirs(os.path.join(W, "px"))
portfile = os.path.join(W, "px.ports")
start([os.path.join(BUILD, "testserver", "pxtestserver"), "--root", os.path.join(W, "px"),
       "--port-file", portfile, "--quiet"], open(os.path.join(OUT, "server.out"), "wb"))
for _ in range(400):
    if os.path.exists(portfile) and "http=" in open(portfile).read(): break
    time.sleep(0.05)
ports = dict(l.strip().split("=", 1) for l in open(portfile) if "=" in l)
PX = f"http://127.0.0.1:{ports['http']}"

def control(command, content=None, **fields):
    url = f"{PX}/__control/{command}"
    if fields: url += "?" + urllib.parse.urlencode(fields)
    with urllib.request.urlopen(urllib.request.Request(url, data=content), timeout=10) as r:
        return r.read().decode()

control("profile/add", name=PROFILE, password=PASSWORD)

# Each worker owns two folders; "inbox" gets files that "another client" puts
# on the server while the run goes (files added after their folder's listing).
FOLDERS = {w: [f"w{w}a", f"w{w}b"] for w in range(WORKERS)}
for w in range(WORKERS):
    for folder in FOLDERS[w]:
        os.makedirs(os.path.join(D, folder))
os.makedirs(os.path.join(D, "inbox"))
inbox = []                        # names put into inbox so far
for i in range(5):
    name = f"n{i:03d}"
    with open(os.path.join(D, "inbox", name), "wb") as f: f.write(os.urandom(random.randint(1, 300) * 1024))
    inbox.append(name)

# ---- the volume ------------------------------------------------------------------
vwork = os.path.join(W, "volume-work"); os.makedirs(vwork)
with open(os.path.join(vwork, "config.xml"), "w") as f:
    f.write(f'<?xml version="1.0" encoding="UTF-8"?>\n<wendrix>\n  <config>\n    <loglevel>{LOGLEVEL}</loglevel>\n'
            f'  </config>\n</wendrix>\n')
venv = dict(os.environ, HOME=HOME)
for k in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"): venv.pop(k, None)
os.makedirs(HOME); os.makedirs(MNT); os.makedirs(os.path.join(W, "trace"))
follower.start()
mount_proc = start([os.path.join(BUILD, "bench", "volume_mount"), "--url", PX, "--profile", PROFILE,
                    "--password", PASSWORD, "--mount", MNT, "--heartbeat", str(HEARTBEAT)], open(os.path.join(OUT, "mount.out"), "wb"),
                   cwd=vwork, env=venv)
mounted.append(MNT)
end = time.time() + 60
while not is_mounted(MNT):
    if mount_proc.poll() is not None or time.time() > end:
        sys.exit("bench-mixed: the volume did not mount (see mount.out)")
    time.sleep(0.05)
TOP = os.path.join(MNT, "My Files")
os.listdir(MNT); os.listdir(TOP)

# ---- the programs ------------------------------------------------------------------
calls = []                        # one record per program call
calls_lock = threading.Lock()
calls_file = open(os.path.join(OUT, "calls.jsonl"), "w")

def short(arg):
    if arg.rstrip("/") == TOP: return "'My Files'"
    return arg.replace(TOP + "/", "").replace(W + "/", "")

STRACE_LINE = re.compile(r"^(\d+)\s+(\d\d:\d\d:\d\d\.\d+)\s+(.*?)\s+<(\d+\.\d+)>$")
WAITS = {"poll", "ppoll", "select", "pselect6", "wait4", "waitid", "nanosleep", "clock_nanosleep", "rt_sigsuspend"}
RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>")

def system_calls(trace):
    """The system calls of a strace file (-f -tt -T) that took 0.5 s or more:
    [seconds, started, text], the slowest first."""
    out, pending = [], {}
    try: lines = open(trace, errors="replace").read().splitlines()
    except OSError: return out
    for line in lines:
        parts = line.split(None, 2)
        if len(parts) == 3 and line.endswith("<unfinished ...>"):
            pending[parts[0]] = (parts[1], parts[2][:-len("<unfinished ...>")].rstrip())
            continue
        m = STRACE_LINE.match(line)
        if not m: continue
        pid, when, text, secs = m.group(1), m.group(2), m.group(3), float(m.group(4))
        if RESUMED.match(text) and pid in pending:
            when, head = pending.pop(pid)
            text = head + RESUMED.sub("", text)
        # Waits between a program's own processes (rsync's) are not calls on the volume.
        if text.split("(")[0] in WAITS: continue
        if secs >= 0.5: out.append([round(secs, 3), when, short(text)[:300]])
    return sorted(out, key=lambda c: -c[0])

def call(worker, args, shell=None):
    """Runs one program on the mount and records it; answers its record (None
    when the run stopped)."""
    if stop.is_set(): return None
    shown = [short(a) for a in args] if shell is None else ["sh", "-c", short(shell)]
    command = args if shell is None else ["sh", "-c", shell]
    trace = os.path.join(W, "trace", f"w{worker}")
    if STRACE:
        command = ["strace", "-f", "-tt", "-T", "-qq", "-o", trace, "--"] + command
    started = time.time(); t = time.perf_counter()
    p = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
    with children_lock: children[p] = (started, shown)
    try:
        _, err = p.communicate(timeout=HANG)
        rc = p.returncode
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL); _, err = p.communicate(); rc = "killed"
    finally:
        with children_lock: children.pop(p, None)
    seconds = time.perf_counter() - t
    if isinstance(rc, int) and rc < 0 and stop.is_set():
        return None                # killed by the cleanup: not a call of the run
    rec = {"worker": worker, "program": shown[0], "args": shown[1:], "seconds": round(seconds, 3), "rc": rc,
           "start": clock(started), "t": round(started - T0, 3),
           "err": short(err.decode(errors="replace").strip().splitlines()[-1]) if err.strip() else ""}
    if STRACE:
        rec["syscalls"] = system_calls(trace)[:10]
        rec["slowest_syscall"] = rec["syscalls"][0][0] if rec["syscalls"] else 0.0
    with calls_lock:
        calls.append(rec); calls_file.write(json.dumps(rec) + "\n"); calls_file.flush()
    return rec

# What each worker last did to each of its names: ("have", bytes) after a
# write that exited 0, ("gone",) after a removal or a move away that exited 0,
# ("unknown",) after one that failed (either outcome is allowed then).
models = {w: {} for w in range(WORKERS)}
made_dirs = {w: {} for w in range(WORKERS)}   # folder -> True (made) / False (removed) / None (unknown)

def worker(w, rnd):
    model, dirs = models[w], made_dirs[w]
    local = os.path.join(W, "local", f"w{w}"); os.makedirs(local)
    names = [f"{folder}/f{i}" for folder in FOLDERS[w] for i in range(4)]
    pth = lambda rel: os.path.join(TOP, rel)
    seq = 0
    def fresh():
        nonlocal seq
        seq += 1
        data = os.urandom(rnd.randint(0, 200) * 1024 + rnd.randint(0, 1023))
        src = os.path.join(local, f"src{seq % 4}")
        with open(src, "wb") as f: f.write(data)
        return src, data
    def held():
        have = [n for n in names if model.get(n, ("",))[0] == "have"]
        return rnd.choice(have) if have and rnd.random() < 0.85 else rnd.choice(names)
    actions = [("cat", 18), ("stat", 8), ("ls", 8), ("cp-in", 12), ("append", 10), ("rsync", 6), ("mv", 8),
               ("rm", 5), ("cp-within", 5), ("cp-out", 4), ("mkdir", 4), ("rmdir", 3), ("cat-inbox", 6)]
    total = sum(wt for _, wt in actions)
    while not stop.is_set():
        pick = rnd.uniform(0, total)
        for action, wt in actions:
            pick -= wt
            if pick <= 0: break
        if action == "cat":
            call(w, ["cat", pth(held())])
        elif action == "cat-inbox":
            with rng_lock: name = rnd.choice(inbox)
            call(w, ["cat", pth("inbox/" + name)])
        elif action == "stat":
            call(w, ["stat", pth(rnd.choice(names + ["inbox/" + rnd.choice(inbox)]))])
        elif action == "ls":
            call(w, ["ls", "-l", pth(rnd.choice(FOLDERS[w] + ["inbox", ""]))])
        elif action == "cp-out":
            call(w, ["cp", pth(held()), os.path.join(local, "out")])
        elif action in ("cp-in", "rsync"):
            name = rnd.choice(names); src, data = fresh()
            args = ["cp", src, pth(name)] if action == "cp-in" else ["rsync", "-I", src, pth(name)]
            rec = call(w, args)
            if rec is None: break
            model[name] = ("have", data) if rec["rc"] == 0 else ("unknown",)
        elif action == "append":
            name = held(); line = f"w{w} {seq} {time.time():.3f}\n".encode(); seq += 1
            rec = call(w, None, shell=f"echo '{line.decode().strip()}' >> '{pth(name)}'")
            if rec is None: break
            before = model.get(name, ("gone",))
            if rec["rc"] != 0 or before[0] == "unknown": model[name] = ("unknown",)
            else: model[name] = ("have", (before[1] if before[0] == "have" else b"") + line)
        elif action in ("mv", "cp-within"):
            a = held(); b = rnd.choice([n for n in names if n != a])
            rec = call(w, ["mv" if action == "mv" else "cp", pth(a), pth(b)])
            if rec is None: break
            before = model.get(a, ("gone",))
            if rec["rc"] == 0:
                if before[0] == "gone":      # the program found the name after all: its bytes are not known
                    before = ("unknown",)
                model[b] = before
                if action == "mv": model[a] = ("gone",)
            elif before[0] == "gone" and "No such file" in rec["err"]:
                pass                         # nothing to move: nothing changed
            else:
                model[b] = ("unknown",)
                if action == "mv" and before[0] != "gone": model[a] = ("unknown",)
        elif action == "rm":
            name = held()
            rec = call(w, ["rm", "-f", pth(name)])
            if rec is None: break
            model[name] = ("gone",) if rec["rc"] == 0 else ("unknown",)
        elif action == "mkdir":
            folder = f"{rnd.choice(FOLDERS[w])}/d{rnd.randint(0, 2)}"
            rec = call(w, ["mkdir", "-p", pth(folder)])
            if rec is None: break
            dirs[folder] = True if rec["rc"] == 0 else None
        elif action == "rmdir":
            made = [d for d, v in dirs.items() if v]
            if not made: continue
            folder = rnd.choice(made)
            rec = call(w, ["rmdir", pth(folder)])
            if rec is None: break
            dirs[folder] = False if rec["rc"] == 0 else None
        time.sleep(rnd.uniform(0.05, 0.5))

# ---- the mount process's stacks while a program waits long ------------------------
def fuse_connection():
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[4] == MNT: return fields[2].split(":")[1]
    return "?"

def stack_watch():
    dumped, last = set(), 0.0
    while not stop.wait(1):
        with children_lock: running = [(p.pid, st, shown) for p, (st, shown) in children.items()]
        late = [(pid, st, shown) for pid, st, shown in running if time.time() - st > 33 and pid not in dumped]
        if not late or time.time() - last < 15: continue
        last = time.time()
        name = os.path.join(OUT, f"stacks-{time.strftime('%H%M%S')}.txt")
        with open(name, "w") as f:
            for pid, st, shown in late:
                dumped.add(pid)
                f.write(f"running since {clock(st)}: {' '.join(shown)}\n")
            # The kernel's side: requests waiting for the mount process, and
            # its bound on background requests (releases, read-ahead).
            conn = fuse_connection()
            for key in ("waiting", "max_background", "congestion_threshold"):
                try: f.write(f"fuse connection {conn} {key}: {open(f'/sys/fs/fuse/connections/{conn}/{key}').read().strip()}\n")
                except OSError: pass
            f.flush()
            subprocess.run(["gdb", "-p", str(mount_proc.pid), "-batch", "-nx", "-ex", "set pagination off",
                            "-ex", "thread apply all bt"], stdout=f, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL, timeout=120)

# ---- another client: files put on the server during the run --------------------
def other_client(rnd):
    n = len(inbox)
    while not stop.wait(rnd.uniform(10, 40)):
        name = f"n{n:03d}"; n += 1
        try:
            control("file/put", content=os.urandom(rnd.randint(1, 300) * 1024), path=f"/{PROFILE}/inbox/{name}")
            with rng_lock: inbox.append(name)
        except Exception as e:
            say("file/put failed:", e)

# ---- the faults ------------------------------------------------------------------
faults_file = open(os.path.join(OUT, "faults.log"), "w")
kinds_used = {}
fault_spans = []                  # [added, cleared (None: until the end), what, path]
def fault_note(text):
    line = f"{clock(time.time())} +{time.time() - T0:7.1f}s {text}"
    faults_file.write(line + "\n"); faults_file.flush()

# The calls the volume makes, and which field names a folder for `where`.
PATHS = {"/core/getfilelist": "path", "/core/fileinfo": None, "/core/downloadfile": None, "/upload": "path",
         "/app/explorer/createfolder": "path", "/app/explorer/deletefile": "path",
         "/app/explorer/renameormove": None, "/app/explorer/renamefile": None, "/app/explorer/fileexists": None,
         "/core/lock": None, "/core/getsystemstatus": None, "*": None}
PATH_WEIGHTS = {"/core/getfilelist": 5, "/core/fileinfo": 3, "/core/downloadfile": 5, "/upload": 5,
                "/app/explorer/createfolder": 2, "/app/explorer/deletefile": 2, "/app/explorer/renameormove": 3,
                "/app/explorer/renamefile": 2, "/app/explorer/fileexists": 1, "/core/lock": 1,
                "/core/getsystemstatus": 1, "*": 3}

def make_fault(rnd, path, made_401):
    kinds = ["stall", "delay", "delay", "drop", "cut", "trickle", "500", "flood"]
    if path == "/upload": kinds.append("dropbody")
    if path in ("/core/downloadfile", "/core/getfilelist"): kinds += ["cutclose", "cutchunked"]
    if not made_401: kinds.append("401")
    kind = rnd.choice(kinds)
    f = {"path": path}
    if kind == "delay": f.update(kind="delay", ms=rnd.randint(5000, 40000))
    elif kind == "500": f.update(kind="reply", status=500, body="<html><body>Internal Server Error</body></html>")
    elif kind == "401": f.update(kind="reply", status=401, body="Unauthorized", count=rnd.randint(1, 3))
    # A trickle lasts past the call's limit (5 bytes/s), and what it brings
    # is no answer of the server's: a whole empty listing, however slow,
    # would tell the client its folders were emptied.
    elif kind == "trickle": f.update(kind="trickle", status=200, body="<html><body>" + "." * 400 + "</body></html>",
                                     ms=200, bytes=1)
    elif kind == "flood": f.update(kind="flood", status=200, body="<entries>", repeat="<x/>", bytes=-1,
                                   gzip=rnd.randint(0, 1))
    else: f.update(kind=kind)
    if "count" not in f and rnd.random() < 0.3: f["count"] = rnd.randint(1, 4)
    field = PATHS[path]
    if field and rnd.random() < 0.4:
        w = rnd.randrange(WORKERS)
        f["where"] = f"{field}=/{PROFILE}/{rnd.choice(FOLDERS[w])}"
    return kind, f

def fault_driver(rnd):
    try:
        drive_faults(rnd)
    except Exception as e:
        fault_note(f"the fault driver stopped: {e}")

def drive_faults(rnd):
    armed = {}                    # path -> when to clear it
    made_401 = False
    next_add = time.time() + rnd.uniform(5, 20)
    while not stop.wait(0.5):
        now = time.time()
        for path, when in list(armed.items()):
            if now >= when:
                control("fault/clear", path=path); fault_note(f"clear {path}"); del armed[path]
                for span in fault_spans:
                    if span[3] == path and span[1] is None: span[1] = now
        if now >= next_add and len(armed) < 3:
            paths = [p for p in PATHS if p not in armed]
            path = rnd.choices(paths, [PATH_WEIGHTS[p] for p in paths])[0]
            kind, f = make_fault(rnd, path, made_401)
            made_401 = made_401 or kind == "401"
            try:
                control("fault/add", **f)
            except Exception as e:
                fault_note(f"refused {f}: {e}"); continue
            kinds_used[kind] = kinds_used.get(kind, 0) + 1
            fault_spans.append([now, None, " ".join(f"{k}={v}" for k, v in f.items() if k != "body"), path])
            armed[path] = now + rnd.uniform(5, 90)
            fault_note("add " + " ".join(f"{k}={v}" for k, v in f.items() if k != "body") +
                       f" (cleared at +{armed[path] - T0:.0f}s)")
            next_add = now + rnd.uniform(5, 40)
    control("fault/clear"); fault_note("clear all (end of the run)")

# ---- memory ------------------------------------------------------------------------
def status_kib(key):
    try:
        for line in open(f"/proc/{mount_proc.pid}/status"):
            if line.startswith(key + ":"): return int(line.split()[1])
    except OSError:
        pass
    return 0

# ---- the run ----------------------------------------------------------------------
master = random.Random(SEED)
threads = [threading.Thread(target=worker, args=(w, random.Random(master.random())), daemon=True)
           for w in range(WORKERS)]
threads.append(threading.Thread(target=other_client, args=(random.Random(master.random()),), daemon=True))
if STACKS:
    threads.append(threading.Thread(target=stack_watch, daemon=True))
if FAULTS:
    threads.append(threading.Thread(target=fault_driver, args=(random.Random(master.random()),), daemon=True))
say(f"running {DURATION:.0f} s: {WORKERS} workers" + (", faults added and cleared" if FAULTS else ", no faults"))
run_start = time.time()
interrupted = False
rss_max = 0
try:
    for t in threads: t.start()
    while time.time() - run_start < DURATION:
        time.sleep(5)
        rss_max = max(rss_max, status_kib("VmRSS"))
        if mount_proc.poll() is not None:
            say("the mount program ended (see mount.out)"); break
        if int(time.time() - run_start) % 60 < 5:
            with calls_lock: n = len(calls)
            say(f"+{time.time() - run_start:.0f}s: {n} calls, RSS {status_kib('VmRSS') / 1024:.0f} MiB")
except KeyboardInterrupt:
    interrupted = True
    say("interrupted")
stop.set()
run_length = time.time() - run_start
if not interrupted:
    try:
        say("waiting for the programs still running")
        for t in threads: t.join(HANG + 30)
    except KeyboardInterrupt:
        interrupted = True
try: control("fault/clear")
except Exception: pass
faults_file.close()
peak = status_kib("VmHWM")

# ---- what the client still holds -------------------------------------------------
def journal_entries():
    try: text = open(JOURNAL, encoding="utf-8", errors="replace").read()
    except OSError: return []
    out = []
    for line in text.splitlines():
        if not line or line.startswith("#end"): continue
        f = [urllib.parse.unquote(x) for x in line.split("\t")]
        if len(f) >= 4: out.append({"remote": f[2], "cache": f[3]})
    return out

settle_took = None
if not interrupted and mount_proc.poll() is None:
    say(f"faults cleared; waiting up to {SETTLE:.0f} s for the client to send what it holds")
    t = time.time()
    try:
        while time.time() - t < SETTLE:
            if not journal_entries():
                settle_took = time.time() - t; break
            time.sleep(2)
    except KeyboardInterrupt:
        interrupted = True
held = {e["remote"]: e["cache"] for e in journal_entries()}

def read(path):
    try:
        with open(path, "rb") as f: return f.read()
    except OSError:
        return None

def cache_copy(cache):
    for p in (cache, os.path.join(DATA, "Cache", cache.lstrip("/"))):
        data = read(p)
        if data is not None: return data
    return None

check = {"on the server": 0, "unsent, held by the client": 0, "beside as a conflict copy": 0, "lost": 0,
         "not known (last write failed)": 0, "removed, absent": 0, "removed, still on the server": 0,
         "folders present": 0, "folders missing": 0}
problems = []
for w in range(WORKERS):
    for name, state in sorted(models[w].items()):
        server = read(os.path.join(D, name))
        if state[0] == "unknown":
            check["not known (last write failed)"] += 1
        elif state[0] == "gone":
            if server is None: check["removed, absent"] += 1
            else: check["removed, still on the server"] += 1; problems.append(f"{name}: removed here, still on the server")
        elif server == state[1]:
            check["on the server"] += 1
        elif f"/{PROFILE}/{name}" in held and cache_copy(held[f"/{PROFILE}/{name}"]) == state[1]:
            check["unsent, held by the client"] += 1
        else:
            folder, leaf = os.path.split(os.path.join(D, name))
            stem = os.path.splitext(leaf)[0]
            beside = [e for e in (os.listdir(folder) if os.path.isdir(folder) else [])
                      if e.startswith(stem + " (conflict") and read(os.path.join(folder, e)) == state[1]]
            if beside:
                check["beside as a conflict copy"] += 1; problems.append(f"{name}: beside as {beside[0]}")
            else:
                check["lost"] += 1
                problems.append(f"{name}: LOST (server has {'nothing' if server is None else len(server)} "
                                f"bytes, expected {len(state[1])}; journal {'names it' if f'/{PROFILE}/{name}' in held else 'does not name it'})")
    for folder, made in made_dirs[w].items():
        if made is True:
            if os.path.isdir(os.path.join(D, folder)): check["folders present"] += 1
            else: check["folders missing"] += 1; problems.append(f"{folder}/: made here, missing on the server")
# What a removal left half done: a folder moved aside to be removed stays
# under its private name.
for folder, subdirs, _files in os.walk(D):
    for name in subdirs:
        if name.startswith(".removing-"):
            check.setdefault("folders left under a removal's name", 0)
            check["folders left under a removal's name"] += 1
            problems.append(f"{os.path.relpath(os.path.join(folder, name), D)}: left on the server")

# ---- report ------------------------------------------------------------------------
with calls_lock: done = list(calls)
slow = sorted(done, key=lambda c: -c["seconds"])
lines = []
p = lines.append
p(f"# Mixed run, seed {SEED}: {run_length:.0f} s " + ("(interrupted)" if interrupted else "") +
  f"\n\nDURATION={DURATION:.0f} WORKERS={WORKERS} FAULTS={int(FAULTS)} LOGLEVEL={LOGLEVEL}; started "
  f"{clock(run_start)}")
p("")
p(f"- calls: {len(done)} (failed: {sum(1 for c in done if c['rc'] != 0)})")
p(f"- more than 33 s: {sum(1 for c in done if c['seconds'] > 33)}; more than 60 s: "
  f"{sum(1 for c in done if c['seconds'] > 60)}; killed after {HANG:.0f} s: {sum(1 for c in done if c['rc'] == 'killed')}")
if STRACE:
    sys_all = [(sc, c) for c in done for sc in c.get("syscalls", [])]
    p(f"- system calls (strace) over 33 s: {sum(1 for sc, _ in sys_all if sc[0] > 33)}; over 60 s: "
      f"{sum(1 for sc, _ in sys_all if sc[0] > 60)}; the slowest: "
      + (f"{max(sys_all, key=lambda x: x[0][0])[0][0]:.1f} s" if sys_all else "none over 0.5 s"))
p(f"- peak RSS of the mount process: {peak / 1024:.1f} MiB (largest RSS sampled: {rss_max / 1024:.1f} MiB)")
p(f"- faults added: " + (", ".join(f"{k} {v}" for k, v in sorted(kinds_used.items())) or "none"))
p(f"- client sent everything it held: " + (f"after {settle_took:.0f} s" if settle_took is not None
                                           else f"no, {len(held)} unsent change(s) left"))
p("- data check: " + ", ".join(f"{k} {v}" for k, v in check.items()))
for line in problems: p(f"  - {line}")
p("")
p(f"## The slowest {SLOWEST} calls")
p("")
p("| # | started | seconds | exit | program and arguments | error |" + (" its slowest system calls (s) |" if STRACE else ""))
p("|---|---|---|---|---|---|" + ("---|" if STRACE else ""))
for i, c in enumerate(slow[:SLOWEST], 1):
    calls_in = "; ".join(f"{sc[2].split('(')[0]} {sc[0]:.1f}" for sc in c.get("syscalls", [])[:3] if sc[0] >= 1)
    p(f"| {i} | {c['start']} | {c['seconds']:.1f} | {c['rc']} | `{c['program']} {' '.join(c['args'])}` | {c['err']} |"
      + (f" {calls_in} |" if STRACE else ""))
if STRACE:
    p("")
    p(f"## The slowest {SLOWEST} system calls on the volume")
    p("")
    p("| # | started | seconds | system call | program and arguments | program's exit |")
    p("|---|---|---|---|---|---|")
    for i, (sc, c) in enumerate(sorted(sys_all, key=lambda x: -x[0][0])[:SLOWEST], 1):
        p(f"| {i} | {sc[1][:12]} | {sc[0]:.1f} | `{sc[2][:120]}` | `{c['program']} {' '.join(c['args'])}` | {c['rc']} |")
report = "\n".join(lines) + "\n"

# For each call over 33 s: the faults armed while it ran, and the client's log
# lines of that time that name its server paths (or their folders).
def day_seconds(t):
    lt = time.localtime(t)
    return lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec + (t % 1)

def log_lines():
    try: f = open(os.path.join(OUT, "client.log"), encoding="utf-8", errors="replace")
    except OSError: return []
    out = []
    for line in f:
        try:
            h, m, sec, ms = line[:12].split(":")
            out.append((int(h) * 3600 + int(m) * 60 + int(sec) + int(ms) / 1000, line.rstrip("\n")))
        except ValueError:
            pass
    return out

slow_calls = [c for c in done if c["seconds"] > 33]
with open(os.path.join(OUT, "slow-calls.md"), "w") as f:
    every = log_lines() if slow_calls else []
    for c in sorted(slow_calls, key=lambda c: c["t"]):
        begin = T0 + c["t"]; finish = begin + c["seconds"]
        f.write(f"## {c['start']} {c['seconds']:.1f} s exit {c['rc']}: {c['program']} {' '.join(c['args'])}\n\n")
        if c["err"]: f.write(f"error: {c['err']}\n\n")
        for sc in c.get("syscalls", []): f.write(f"  system call {sc[1]} {sc[0]:.3f} s: {sc[2]}\n")
        f.write("faults armed while it ran:\n")
        for a, b, what, _path in fault_spans:
            if a <= finish and (b is None or b >= begin):
                f.write(f"  {clock(a)} to {clock(b) if b else 'the end'}: {what}\n")
        words = set()
        for arg in c["args"] + ([c["args"][0].split("'")[-2]] if c["program"] == "sh" and "'" in c["args"][0] else []):
            arg = arg.strip("'")
            if arg.startswith("local/") or arg.startswith("-") or arg.startswith("echo"): continue
            if arg == "My Files": words.add(f"/{PROFILE}]"); continue
            words.add(f"/{PROFILE}/{arg}"); words.add(f"/{PROFILE}/{os.path.dirname(arg)}")
            words.add(f"/My Files/{arg}")
        lo, hi = day_seconds(begin) - 0.5, day_seconds(finish) + 1
        shown = [l for ts, l in every if lo <= ts <= hi and any(w in l for w in words)]
        f.write(f"\nlog lines naming {', '.join(sorted(words))} ({len(shown)}):\n")
        for l in shown[:300]: f.write("  " + l[:400] + "\n")
        f.write("\n")
open(os.path.join(OUT, "report.md"), "w").write(report)
print(); print(report, flush=True)
say("results in", OUT)
PY
