# The real client for the benchmarks that mount the volume
# (scripts/bench-volume.sh, scripts/bench-creates.sh), imported by their Python
# part: the status-bar program `wendrix` as built, run the way the end-to-end
# tests run it. It gets a desktop of its own (Desktop: Xvfb on a display
# number of its own, trayer as status bar for its icon, a session bus
# on which no service is started), a program folder of its own (the program,
# its resources, the shipped config.xml with the server, profile and mount
# point added, so the shipped log level holds unless LOGLEVEL names another)
# and a sign-in stored the way the sign-in window stores it (tools/pxstorelogin),
# so it signs in and mounts at its start without a window. SIGTERM makes it
# unmount its volume and exit.
#
# wait_mounted() waits for the kernel to list a mount point in the mount table
# (a change of the table wakes it), not for a time; its bound only catches a
# program that never mounts.
import fcntl, os, re, select, shutil, subprocess, sys, tempfile, time

MOUNT_BOUND = 120  # seconds: a program that has not mounted by then never will


def _unescape(field):
    # The mount table writes space, tab, newline and backslash as \ooo.
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), field)


def _mount_points(table):
    return {_unescape(line.split()[4]) for line in table.splitlines() if len(line.split()) > 4}


def mounted(path):
    with open("/proc/self/mountinfo") as f:
        return path in _mount_points(f.read())


def wait_mounted(path, proc, what, bound=MOUNT_BOUND):
    """Returns once `path` is a mount point; exits the benchmark when `proc`
    ends first or the bound passes."""
    table = open("/proc/self/mountinfo")
    pidfd = os.pidfd_open(proc.pid)
    try:
        poller = select.poll()
        poller.register(table, select.POLLPRI)  # the table changed since it was last polled
        poller.register(pidfd, select.POLLIN)   # the process ended
        end = time.monotonic() + bound
        while True:
            table.seek(0)
            if path in _mount_points(table.read()):
                return
            if proc.poll() is not None:
                sys.exit(f"{what} ended (status {proc.returncode}) before it mounted {path}")
            left = end - time.monotonic()
            if left <= 0:
                sys.exit(f"{what} did not mount {path} within {bound} s")
            poller.poll(left * 1000)
    finally:
        table.close()
        os.close(pidfd)


class Desktop:
    """A private X display with a status bar and a session bus of its own
    (its configuration in a folder of its own under `base`)."""

    def __init__(self, base):
        self.procs, self.display, self.bus, self.lock = [], None, None, None
        self.folder = tempfile.mkdtemp(prefix="pxbench-desktop-", dir=base)
        self._start_x()
        # A session bus as a session's own, less its service folders: nothing
        # installed on the machine is started on it.
        conf = os.path.join(self.folder, "session-bus.conf")
        with open(conf, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    "<busconfig><type>session</type><keep_umask/><listen>unix:tmpdir=/tmp</listen>"
                    "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                    "<allow own=\"*\"/></policy></busconfig>\n")
        bus = subprocess.Popen(["dbus-daemon", f"--config-file={conf}", "--nofork", "--nosyslog", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.procs.append(bus)
        self.bus = bus.stdout.readline().decode().strip()
        if not self.bus:
            self.stop()
            sys.exit("dbus-daemon did not start")
        self.procs.append(subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                            "--height", "32"], env=dict(os.environ, **self.env()),
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def _start_x(self):
        # A display number as the tests take one (tests/support/PrivateDisplay.cpp):
        # 90 and up, none an X server has a lock or socket of, under the tests'
        # lock of it, so a test run beside this one never tries the same.
        # Xvfb writes the number to the pipe when it is ready.
        known = lambda n: os.path.lexists(f"/tmp/.X{n}-lock") or os.path.lexists(f"/tmp/.X11-unix/X{n}")
        for n in range(90, 1000):
            if known(n): continue
            try:
                lock = os.open(f"/tmp/.pexoria-test-display-{n}.lock", os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o666)
            except OSError:
                continue
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                os.fchmod(lock, 0o666)
            except OSError:
                os.close(lock); continue
            if known(n):
                os.close(lock); continue
            r, w = os.pipe()
            x = subprocess.Popen(["Xvfb", f":{n}", "-displayfd", str(w), "-nolisten", "tcp", "-noreset"],
                                 pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(w)
            with os.fdopen(r) as f:
                ready = select.select([f], [], [], MOUNT_BOUND)[0]
                reported = f.readline().strip() if ready else ""
            if reported == str(n):
                self.procs.append(x)
                self.lock, self.display = lock, f":{n}"
                return
            x.terminate()
            try: x.wait(10)
            except subprocess.TimeoutExpired: x.kill(); x.wait()
            os.close(lock)
        self.stop()
        sys.exit("Xvfb did not start on any display from :90 to :999")

    def env(self):
        return {"DISPLAY": self.display, "DBUS_SESSION_BUS_ADDRESS": self.bus, "NO_AT_BRIDGE": "1"}

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try: p.wait(10)
                except subprocess.TimeoutExpired: p.kill()
        self.procs = []
        if self.lock is not None:
            os.close(self.lock); self.lock = None
        shutil.rmtree(self.folder, ignore_errors=True)


def client_config(shipped, url, profile, mnt, loglevel="", settings=None):
    """The shipped configuration with the sign-in's server, profile and mount
    point (and `settings`, name to value) added; the log level replaced only
    when `loglevel` names one."""
    text = open(shipped).read()
    values = {"url": url, "profile": profile, "mountpoint": mnt, "openexploreronstartup": "0"}
    values.update(settings or {})
    extra = "".join(f"    <{k}>{v}</{k}>\n" for k, v in values.items())
    if loglevel:
        text = re.sub(r"<loglevel>[^<]*</loglevel>", f"<loglevel>{loglevel}</loglevel>", text)
    return text.replace("<config>\n", "<config>\n" + extra, 1)


def client_env(home, desktop):
    """The client's environment: its own home (settings, cache, log) and
    runtime folder, on `desktop`."""
    env = dict(os.environ, HOME=home)
    for k in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
        env.pop(k, None)
    os.makedirs(home, exist_ok=True)
    run = os.path.join(home, ".run")
    os.makedirs(run, mode=0o700, exist_ok=True)
    env.update(desktop.env(), XDG_RUNTIME_DIR=run)
    return env


def install_client(build, root, app, env, url, profile, password, mnt, loglevel="", settings=None):
    """Puts the program of `build` with its resources into the folder `app`
    with its configuration, and stores the sign-in in the settings of `env`'s
    home. Returns the command that starts it (in `app`)."""
    os.makedirs(app, exist_ok=True)
    for f in ("wendrix", "NetworkDrive-64.png", "translationsdc.zip"):
        if os.path.exists(os.path.join(build, "client", f)):
            shutil.copy(os.path.join(build, "client", f), app)
    with open(os.path.join(app, "config.xml"), "w") as f:
        f.write(client_config(os.path.join(root, "client", "resources", "config.xml"), url, profile, mnt,
                              loglevel, settings))
    subprocess.run([os.path.join(build, "tools", "pxstorelogin"), "--url", url, "--profile", profile,
                    "--mountpoint", mnt], input=(password + "\n").encode(), env=env, check=True,
                   stdout=subprocess.DEVNULL)
    return ["./wendrix"]


def stop_client(proc, bound=30):
    """SIGTERM: the client unmounts its volume and exits."""
    if proc.poll() is None:
        proc.terminate()
        try: proc.wait(bound)
        except subprocess.TimeoutExpired: proc.kill(); proc.wait()


def log_file(home):
    return os.path.join(home, ".local", "share", "Pexoria", "Wendrix", "data", "Wendrix.log")
