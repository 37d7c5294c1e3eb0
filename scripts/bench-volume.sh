#!/usr/bin/env bash
# The volume benchmark: this client's volume side by side with curl, an rclone
# mount (WebDAV, vfs cache mode full), sshfs and the local disk, on loopback.
# Never run by ctest or scripts/test.sh; run it by hand (as root, or with sudo
# for the package installation and the private sshd):
#
#   scripts/bench-volume.sh
#
# It installs rclone, sshfs, nginx and the OpenSSH server from Debian when
# missing, builds the test server and the client (Release, in build-bench/),
# and serves one data folder four ways: the test server over plain HTTP (this
# client's volume and curl), `rclone serve webdav` (the rclone mount), a private sshd on
# loopback with its own keys (sshfs), and nginx (curl GET/PUT, a plain HTTP
# reference). The volume is mounted by the real client, the status-bar program
# `wendrix` (CLIENT=real, the default), on a virtual display of its own (Xvfb
# with trayer as status bar and a session bus of its own), signed in as the
# sign-in window stores it, with the shipped configuration (its log level) plus
# the server, the mount point and no single-file cache limit (big files):
# scripts/bench_client.py. CLIENT=harness mounts it with the benchmark's own
# mount program instead (bench/volume_mount: the engine and the volume without
# the windows). Each mount is waited for until the kernel lists it, and where
# it is is printed. Then it runs, in interleaved rounds (the tools take turns
# going first), the workloads:
#   cold read     read a big file that no client has cached
#   warm read     read it again
#   copy in       cp a big local file into the folder; "cp" is when cp returns,
#                 "on server" when the whole file is in the data folder
#   ls -l         first and second listing of a folder of many entries
#   creates       many small files written one by one, until all are on the server
#   huge listing  (volume only) a folder of HUGE_N entries listed ten times: peak memory
# and prints per workload and tool the median time, its speed relative to curl
# (curl's time / the tool's, above 1 is faster) and to the local disk, and the
# peak resident memory of each mount process (sshfs counts its ssh child; the
# volume's is the wendrix process, or the harness's).
#
# Sizes and rounds (environment):
#   ROUNDS=3  BIG_MIB=1024  LIST_N=10000  CREATE_N=1000  CREATE_KIB=1  HUGE_N=100000 (0: skip)
#   PX_BENCH_TMPDIR=/var/tmp  where the data, the caches and the mounts live
#   PX_BENCH_KEEP=1           leave the work folder behind (the client's log is in volume-home/)
#   CLIENT=real|harness       what mounts the volume (real: the wendrix program)
#   LOGLEVEL=                 the real client's log level instead of the shipped one
# A short run: ROUNDS=3 BIG_MIB=64 LIST_N=2000 CREATE_N=200 HUGE_N=0 scripts/bench-volume.sh
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v rclone >/dev/null || need+=(rclone)
command -v sshfs >/dev/null || need+=(sshfs)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx)
[ -x /usr/sbin/sshd ] || need+=(openssh-server)
command -v ssh-keygen >/dev/null || need+=(openssh-client)
command -v curl >/dev/null || need+=(curl)
command -v python3 >/dev/null || need+=(python3)
if [ ${#need[@]} -gt 0 ]; then
  echo "bench-volume: installing ${need[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get install -y --no-install-recommends "${need[@]}" >/dev/null || {
    $SUDO apt-get update >/dev/null
    $SUDO apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
  }
fi
[ -r /dev/fuse ] || { echo "bench-volume: /dev/fuse is needed" >&2; exit 1; }
export CLIENT="${CLIENT:-real}"
case "$CLIENT" in
  real)
    for tool in Xvfb trayer dbus-daemon; do
      command -v $tool >/dev/null || { echo "bench-volume: $tool is needed (scripts/install-deps.sh)" >&2; exit 1; }
    done
    targets=(wendrix px_translations pxstorelogin pxtestserver) ;;
  harness) targets=(volume_mount pxtestserver) ;;
  *) echo "bench-volume: CLIENT is real or harness" >&2; exit 2 ;;
esac

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
cmake --build build-bench -j "$(nproc)" --target "${targets[@]}"

export PX_BENCH_ROOT="$PWD"
export PX_BENCH_BUILD="$PWD/build-bench"
exec python3 - "$@" <<'PY'
import atexit, os, pwd, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

ROOT = os.environ["PX_BENCH_ROOT"]
BUILD = os.environ["PX_BENCH_BUILD"]
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import bench_client
REAL = os.environ["CLIENT"] == "real"
LOGLEVEL = os.environ.get("LOGLEVEL", "")
ROUNDS = int(os.environ.get("ROUNDS", "3"))
BIG = int(os.environ.get("BIG_MIB", "1024")) * 1024 * 1024
LIST_N = int(os.environ.get("LIST_N", "10000"))
CREATE_N = int(os.environ.get("CREATE_N", "1000"))
CREATE_SIZE = int(os.environ.get("CREATE_KIB", "1")) * 1024
HUGE_N = int(os.environ.get("HUGE_N", "100000"))
TIMEOUT = 900
PROFILE, PASSWORD = "bench", "bench-pw"

base = os.environ.get("PX_BENCH_TMPDIR", "/var/tmp")
W = tempfile.mkdtemp(prefix="pxbench-volume-", dir=base)
D = os.path.join(W, "px", PROFILE)          # the one data folder every server serves
procs, mounts = [], []
desktop, client = None, None

def log(*a):
    print("bench-volume:", *a, flush=True)

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def start(args, **kw):
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=kw.pop("stderr", subprocess.DEVNULL), **kw)
    procs.append(p)
    return p

def wait_mount(path, proc, what):
    bench_client.wait_mounted(path, proc, "bench-volume: " + what)
    log(f"{what} (pid {proc.pid}) mounted at {path}")

def wait_port(port, proc, what):
    # Until the server takes connections (a hang bound only).
    end = time.time() + 60
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
            return
        except OSError:
            if proc.poll() is not None: sys.exit(f"bench-volume: {what} ended")
            if time.time() > end: sys.exit(f"bench-volume: {what} does not listen on port {port}")
            time.sleep(0.02)

def cleanup():
    if client is not None:
        bench_client.stop_client(client)  # it unmounts its volume itself
    for m in reversed(mounts):
        subprocess.run(["fusermount", "-u", "-z", m], stderr=subprocess.DEVNULL)
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
            try: p.wait(10)
            except subprocess.TimeoutExpired: p.kill()
    if desktop is not None:
        desktop.stop()
    if os.environ.get("PX_BENCH_KEEP") != "1":
        shutil.rmtree(W, ignore_errors=True)
atexit.register(cleanup)
signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))

def run(args, **kw):
    return subprocess.run(args, check=True, timeout=TIMEOUT, **kw)

def write_pattern(path, size):
    block = os.urandom(1024 * 1024)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(block)); f.write(block[:n]); left -= n

def make_files(folder, n, size):
    os.makedirs(folder, exist_ok=True)
    data = b"x" * size
    for i in range(n):
        with open(os.path.join(folder, f"f{i:06d}"), "wb") as f:
            f.write(data)

# ---- data --------------------------------------------------------------------
log("work folder", W)
os.makedirs(os.path.join(W, "px"))
SRC = os.path.join(W, "src.bin")
SMALL = os.path.join(W, "small.bin")
write_pattern(SRC, BIG)
write_pattern(SMALL, CREATE_SIZE)
LOCAL = os.path.join(W, "local")
os.makedirs(LOCAL)

# ---- servers -----------------------------------------------------------------
portfile = os.path.join(W, "px.ports")
server = start([os.path.join(BUILD, "testserver", "pxtestserver"), "--root", os.path.join(W, "px"),
                "--port-file", portfile, "--quiet"])
end = time.time() + 60
while not os.path.exists(portfile) or "http=" not in open(portfile).read():
    if server.poll() is not None or time.time() > end: sys.exit("bench-volume: the test server did not start")
    time.sleep(0.02)
ports = dict(l.strip().split("=", 1) for l in open(portfile) if "=" in l)
PX = f"http://127.0.0.1:{ports['http']}"
run(["curl", "-sSf", "-o", "/dev/null", f"{PX}/__control/profile/add?name={PROFILE}&password={PASSWORD}"])
JAR = os.path.join(W, "cookies")
run(["curl", "-sSf", "-o", "/dev/null", "-c", JAR, "-d", f"userid={PROFILE}&password={PASSWORD}",
     f"{PX}/core/loginguest"])

# Folders and files that every round needs exist before anything is mounted.
TOOLS = ["curl", "nginx", "rclone", "sshfs", "volume", "local"]
MOUNTED = ["rclone", "sshfs", "volume"]
for r in range(ROUNDS):
    make_files(os.path.join(D, f"list-r{r}"), LIST_N, 0)
    # Every client reads a name of its own (hard links of one file), so no
    # client finds another's copy in its cache.
    for t in TOOLS[:-1]: os.link(SRC, os.path.join(D, f"cold-r{r}-{t}.bin"))
    for t in TOOLS:
        os.makedirs(os.path.join(D, f"creates-r{r}-{t}"))
        os.makedirs(os.path.join(LOCAL, f"creates-r{r}"), exist_ok=True)
if HUGE_N > 0:
    make_files(os.path.join(D, "huge"), HUGE_N, 0)

webdav_port = free_port()
p = start(["rclone", "serve", "webdav", D, "--addr", f"127.0.0.1:{webdav_port}"])
wait_port(webdav_port, p, "rclone serve webdav")

ssh = os.path.join(W, "ssh"); os.makedirs(ssh)
run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(ssh, "host")])
run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(ssh, "id")])
shutil.copy(os.path.join(ssh, "id.pub"), os.path.join(ssh, "authorized_keys"))
ssh_port = free_port()
with open(os.path.join(ssh, "sshd_config"), "w") as f:
    f.write(f"""Port {ssh_port}
ListenAddress 127.0.0.1
HostKey {ssh}/host
AuthorizedKeysFile {ssh}/authorized_keys
PidFile {ssh}/sshd.pid
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp internal-sftp
""")
os.makedirs("/run/sshd", exist_ok=True)
p = start(["/usr/sbin/sshd", "-D", "-e", "-f", os.path.join(ssh, "sshd_config")])
wait_port(ssh_port, p, "sshd")

nginx_port = free_port()
os.makedirs(os.path.join(W, "nginx", "tmp"))
with open(os.path.join(W, "nginx", "nginx.conf"), "w") as f:
    f.write(f"""daemon off; worker_processes 1; pid {W}/nginx/nginx.pid; error_log {W}/nginx/error.log;
{"user root;" if os.getuid() == 0 else ""}
events {{ }}
http {{ access_log off; client_body_temp_path {W}/nginx/tmp;
  server {{ listen 127.0.0.1:{nginx_port}; root {D}; client_max_body_size 0;
           dav_methods PUT DELETE MKCOL; create_full_put_path on; }} }}
""")
p = start([shutil.which("nginx") or "/usr/sbin/nginx", "-p", os.path.join(W, "nginx"), "-c",
           os.path.join(W, "nginx", "nginx.conf")])
wait_port(nginx_port, p, "nginx")

# ---- mounts ------------------------------------------------------------------
MNT = {t: os.path.join(W, "mnt-" + t) for t in MOUNTED}
for m in MNT.values(): os.makedirs(m)
pid = {}

p = start(["rclone", "mount", ":webdav:", MNT["rclone"], "--webdav-url", f"http://127.0.0.1:{webdav_port}",
           "--vfs-cache-mode", "full", "--cache-dir", os.path.join(W, "rclone-cache")])
mounts.append(MNT["rclone"]); wait_mount(MNT["rclone"], p, "rclone mount"); pid["rclone"] = [p.pid]

p = start(["sshfs", "-f", f"{pwd.getpwuid(os.getuid()).pw_name}@127.0.0.1:{D}", MNT["sshfs"], "-p", str(ssh_port),
           "-o", f"IdentityFile={ssh}/id,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes,kernel_cache"])
mounts.append(MNT["sshfs"]); wait_mount(MNT["sshfs"], p, "sshfs"); pid["sshfs"] = [p.pid]

# The volume: the shipped configuration file decides its log level; the
# single-file cache limit is lifted (big files).
vwork = os.path.join(W, "volume-work"); os.makedirs(vwork)
vhome = os.path.join(W, "volume-home")
if REAL:
    desktop = bench_client.Desktop(W)
    log(f"the real client runs on the virtual display {desktop.display}")
    venv = bench_client.client_env(vhome, desktop)
    argv = bench_client.install_client(BUILD, ROOT, vwork, venv, PX, PROFILE, PASSWORD, MNT["volume"], LOGLEVEL,
                                       {"maxdownloadsizeinmb": "0"})
    p = subprocess.Popen(argv, cwd=vwork, env=venv, start_new_session=True,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    client = p
    what = "volume: the real client (wendrix)"
else:
    shipped = open(os.path.join(ROOT, "client", "resources", "config.xml")).read()
    with open(os.path.join(vwork, "config.xml"), "w") as f:
        f.write(shipped.replace("<config>", "<config>\n    <maxdownloadsizeinmb>0</maxdownloadsizeinmb>", 1))
    venv = dict(os.environ, HOME=vhome)
    for k in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"): venv.pop(k, None)
    os.makedirs(vhome)
    p = start([os.path.join(BUILD, "bench", "volume_mount"), "--url", PX, "--profile", PROFILE,
               "--password", PASSWORD, "--mount", MNT["volume"]], cwd=vwork, env=venv)
    what = "volume: the harness (bench/volume_mount)"
mounts.append(MNT["volume"]); wait_mount(MNT["volume"], p, what); pid["volume"] = [p.pid]
# The top folders appear once the volume's root has been listed.
os.listdir(MNT["volume"])
FOLDER = {"rclone": MNT["rclone"], "sshfs": MNT["sshfs"], "volume": os.path.join(MNT["volume"], "My Files"),
          "local": D}
for t in MOUNTED: os.listdir(FOLDER[t])

# ---- memory ------------------------------------------------------------------
def pids_of(tool):
    out = []
    for p in pid.get(tool, []):
        out.append(p)
        if tool != "sshfs": continue
        try:  # sshfs: its ssh child carries the transfer
            for task in os.listdir(f"/proc/{p}/task"):
                out += [int(c) for c in open(f"/proc/{p}/task/{task}/children").read().split()]
        except OSError:
            pass
    return out

def status_kib(p, key):
    try:
        for line in open(f"/proc/{p}/status"):
            if line.startswith(key + ":"): return int(line.split()[1])
    except OSError:
        pass
    return 0

def reset_peak(tool):
    for p in pids_of(tool):
        try:
            with open(f"/proc/{p}/clear_refs", "w") as f: f.write("5")
        except OSError:
            pass

def peak_mib(tool):
    return sum(status_kib(p, "VmHWM") for p in pids_of(tool)) / 1024

idle = {t: sum(status_kib(p, "VmRSS") for p in pids_of(t)) / 1024 for t in MOUNTED}

# ---- workloads ----------------------------------------------------------------
times = {}   # (workload, tool) -> [seconds]
mem = {}     # (workload, tool) -> peak MiB
def note(work, tool, seconds):
    times.setdefault((work, tool), []).append(seconds)

def measure(work, tool, fn):
    reset_peak(tool)
    t0 = time.perf_counter()
    fn()
    dt = time.perf_counter() - t0
    note(work, tool, dt)
    if tool in MOUNTED:
        mem[(work, tool)] = max(mem.get((work, tool), 0), peak_mib(tool))
    return dt

def cat(path):
    with open(path, "rb", buffering=0) as f:
        while f.read(1 << 20): pass

def curl(*args):
    run(["curl", "-sSf", "-b", JAR, *args], stdout=subprocess.DEVNULL)

def wait_until(cond, what):
    end = time.time() + TIMEOUT
    while not cond():
        if time.time() > end: raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.005)

def has_size(path, size):
    try: return os.stat(path).st_size == size
    except OSError: return False

def all_created(folder, n, size):
    try:
        entries = list(os.scandir(folder))
        return len(entries) >= n and all(e.stat().st_size == size for e in entries)
    except OSError:
        return False

def create_many(folder, n):
    data = open(SMALL, "rb").read()
    for i in range(n):
        with open(os.path.join(folder, f"f{i:06d}"), "wb") as f: f.write(data)

def curl_config(path, lines):
    with open(path, "w") as f: f.write("\nnext\n".join(lines) + "\n")
    return path

def ls_l(folder):
    run(["ls", "-l", folder], stdout=subprocess.DEVNULL)

def rotate(seq, r):
    return seq[r % len(seq):] + seq[:r % len(seq)]

for r in range(ROUNDS):
    log(f"round {r + 1} of {ROUNDS}")
    # The server's side is warm for all.
    cold = SRC
    cat(cold)
    for t in MOUNTED: os.listdir(FOLDER[t])

    for t in rotate(["curl", "nginx", "rclone", "sshfs", "volume", "local"], r):
        name = f"cold-r{r}-{t}.bin"
        if t == "curl":
            out = os.path.join(W, "curl-out.bin")
            measure("cold read", t, lambda: curl("-o", out, f"{PX}/core/downloadfile?filepath=/{PROFILE}/{name}"
                                                          f"&filename={name}&redirect=1"))
            os.unlink(out)
        elif t == "nginx":
            out = os.path.join(W, "nginx-out.bin")
            measure("cold read", t, lambda: run(["curl", "-sSf", "-o", out, f"http://127.0.0.1:{nginx_port}/{name}"]))
            os.unlink(out)
        elif t == "local":
            measure("cold read", t, lambda: cat(cold))
            measure("warm read", t, lambda: cat(cold))
        else:
            path = os.path.join(FOLDER[t], name)
            measure("cold read", t, lambda: cat(path))
            measure("warm read", t, lambda: cat(path))

    for t in rotate(["curl", "nginx", "rclone", "sshfs", "volume", "local"], r):
        name = f"in-r{r}-{t}.bin"
        if t == "curl":
            measure("copy in: on server", t, lambda: curl("-o", "/dev/null", "-F", f"filedata=@{SRC};filename={name}",
                                                          f"{PX}/upload?appname=explorer&path=/{PROFILE}&expandzip=0&overwrite=1"))
        elif t == "nginx":
            measure("copy in: on server", t, lambda: run(["curl", "-sSf", "-o", "/dev/null", "-T", SRC,
                                                          f"http://127.0.0.1:{nginx_port}/{name}"]))
        elif t == "local":
            measure("copy in: cp returns", t, lambda: run(["cp", SRC, os.path.join(LOCAL, name)]))
        else:
            dest = os.path.join(FOLDER[t], name)
            reset_peak(t)
            t0 = time.perf_counter()
            run(["cp", SRC, dest])
            note("copy in: cp returns", t, time.perf_counter() - t0)
            wait_until(lambda: has_size(os.path.join(D, name), BIG), name + " on the server")
            note("copy in: on server", t, time.perf_counter() - t0)
            mem[("copy in: on server", t)] = max(mem.get(("copy in: on server", t), 0), peak_mib(t))

    for t in rotate(["curl", "rclone", "sshfs", "volume", "local"], r):
        folder = f"list-r{r}"
        if t == "curl":
            for which in ("first", "second"):
                measure(f"ls -l {LIST_N}: {which}", t, lambda: curl("--compressed", "-o", "/dev/null", "-d",
                                                                     f"path=/{PROFILE}/{folder}", f"{PX}/core/getfilelist"))
        else:
            path = os.path.join(FOLDER[t], folder)
            for which in ("first", "second"):
                measure(f"ls -l {LIST_N}: {which}", t, lambda: ls_l(path))

    for t in rotate(["curl", "nginx", "rclone", "sshfs", "volume", "local"], r):
        folder = f"creates-r{r}-{t}"
        work = f"{CREATE_N} creates: on server"
        if t == "curl":
            cfg = curl_config(os.path.join(W, "creates.curl"), [
                f'url = "{PX}/upload?appname=explorer&path=/{PROFILE}/{folder}&expandzip=0&overwrite=1"\n'
                f'form = "filedata=@{SMALL};filename=f{i:06d}"\ncookie = "{JAR}"\noutput = "/dev/null"'
                for i in range(CREATE_N)])
            measure(work, t, lambda: run(["curl", "-sSf", "-K", cfg]))
        elif t == "nginx":
            cfg = curl_config(os.path.join(W, "creates-nginx.curl"), [
                f'url = "http://127.0.0.1:{nginx_port}/{folder}/f{i:06d}"\nupload-file = "{SMALL}"\n'
                f'output = "/dev/null"' for i in range(CREATE_N)])
            measure(work, t, lambda: run(["curl", "-sSf", "-K", cfg]))
        elif t == "local":
            os.makedirs(os.path.join(LOCAL, f"creates-r{r}"), exist_ok=True)
            measure(work, t, lambda: create_many(os.path.join(LOCAL, f"creates-r{r}"), CREATE_N))
        else:
            target = os.path.join(FOLDER[t], folder)
            def create_and_wait():
                create_many(target, CREATE_N)
                wait_until(lambda: all_created(os.path.join(D, folder), CREATE_N, CREATE_SIZE), folder + " on the server")
            measure(work, t, create_and_wait)

    # What this round left behind goes, through each client so that its
    # cache lets go too.
    for t in MOUNTED:
        for name in (f"cold-r{r}-{t}.bin", f"in-r{r}-{t}.bin"):
            try: os.unlink(os.path.join(FOLDER[t], name))
            except OSError: pass
    for name in os.listdir(D):
        if name.startswith(f"cold-r{r}") or name.startswith(f"in-r{r}"):
            os.unlink(os.path.join(D, name))
    shutil.rmtree(LOCAL, ignore_errors=True); os.makedirs(LOCAL)

if HUGE_N > 0:
    log(f"huge listing: {HUGE_N} entries, ten times")
    path = os.path.join(FOLDER["volume"], "huge")
    def ten(): [ls_l(path) for _ in range(10)]
    measure(f"ls -l {HUGE_N} x10", "volume", ten)

# ---- report -------------------------------------------------------------------
def med(work, tool):
    v = times.get((work, tool))
    return statistics.median(v) if v else None

works = []
for (w, _t) in times:
    if w not in works: works.append(w)
cols = ["curl", "nginx", "rclone", "sshfs", "volume", "local"]
print()
print(f"Volume benchmark: {ROUNDS} rounds, big file {BIG // (1024 * 1024)} MiB, listing {LIST_N} entries, "
      f"{CREATE_N} creates of {CREATE_SIZE} B; median seconds; 'vs curl' and 'vs local' are the reference's time "
      f"divided by the tool's (above 1: faster than the reference); curl and nginx: one connection; "
      f"volume: {'the real client (wendrix)' if REAL else 'the harness (bench/volume_mount)'}.")
print()
print("| workload | " + " | ".join(cols) + " | volume vs curl | volume vs local | volume vs best mount peer |")
print("|---|" + "---|" * (len(cols) + 3))
for w in works:
    cells = []
    for c in cols:
        m = med(w, c)
        cells.append("-" if m is None else f"{m:.3f}")
    v, cu, lo = med(w, "volume"), med(w, "curl"), med(w, "local")
    peers = [med(w, p) for p in ("rclone", "sshfs") if med(w, p) is not None]
    ratio = lambda ref: "-" if ref is None or v is None or v == 0 else f"{ref / v:.2f}"
    print(f"| {w} | " + " | ".join(cells) + f" | {ratio(cu)} | {ratio(lo)} | {ratio(min(peers) if peers else None)} |")
print()
print("Peak resident memory (MiB) of each mount process during each workload (max over rounds); idle: after mounting; "
      f"volume: the {'wendrix' if REAL else 'volume_mount'} process, sshfs with its ssh child")
print()
print("| workload | " + " | ".join(MOUNTED) + " |")
print("|---|" + "---|" * len(MOUNTED))
print("| idle | " + " | ".join(f"{idle[t]:.0f}" for t in MOUNTED) + " |")
for w in works:
    if any((w, t) in mem for t in MOUNTED):
        print(f"| {w} | " + " | ".join(f"{mem[(w, t)]:.0f}" if (w, t) in mem else "-" for t in MOUNTED) + " |")
PY
