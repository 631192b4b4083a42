#!/usr/bin/env python3
"""The README's operator recipes, run as written on a fresh database.

  python3 tests/readme_recipes.py BUILD_DIR

Takes every block of README.md marked `<!-- recipe: NAME -->` (a ```sh block right after the
mark), replaces the block "settings" by this run's values (B the build directory, V a scratch
directory, PORT a free loopback port; the rest of the block kept) and runs the blocks from the
repository's root in one bash (set -eu), in the order below, with checks of their effects in
between: the server up from the sample parameter file, a reader (rights olvas) refused when she
writes and allowed to read, the import's records found, the question's count, the export read by
yaz-marcdump, the clean stop, the crash and the repair before the restart, the backup taken while
the server runs and restored. The service manager's unit (scripts/systemd/dorvik.service) cannot
run here: its ExecStartPre and ExecStart are run with its paths mapped onto the scratch layout,
its environment, its kill signal and success status. Exit 0 when every step held."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "bench"))
sys.path.insert(0, os.path.join(ROOT, "tools", "dev"))
import bench_dataservice as ds  # noqa: E402
from loopback_port import free_port  # noqa: E402

ORDER = ["settings", "setup", "users", "import", "start", "console", "logrotate", "question", "export", "stop",
         "crash", "backup", "restore", "second"]


def recipes(text):
    out = {}
    for m in re.finditer(r"<!-- recipe: ([a-z-]+) -->\s*```sh\n(.*?)```", text, re.S):
        if m.group(1) in out:
            raise SystemExit("recipe %s twice" % m.group(1))
        out[m.group(1)] = m.group(2)
    return out


def main():
    bindir = os.path.abspath(sys.argv[1])
    text = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    r = recipes(text)
    missing = [n for n in ORDER if n not in r]
    extra = [n for n in r if n not in ORDER]
    if missing or extra:
        print("recipes missing: %s; not run: %s" % (missing, extra))
        return 1
    work = tempfile.mkdtemp(prefix="vk_readme_")
    v = os.path.join(work, "varkona")
    port = free_port()
    port2 = free_port()
    while port2 == port:
        port2 = free_port()
    settings = r["settings"]
    for name, value in (("B", bindir), ("V", v), ("PORT", str(port)), ("PORT2", str(port2))):
        settings, n = re.subn(r"^%s=\S+" % name, "%s=%s" % (name, value), settings, flags=re.M)
        if n != 1:
            print("settings: no line %s=" % name)
            return 1
    # The checks between the recipes: shell lines of this test (not README commands).
    checks = {
        "setup": 'grep -q "^%d .*tcp_socket" "$V/run/qvcomm.cfg"\n' % port,
        "start": 'test -s "$V/pid/szerver.pid"\n',
        "question": "",
        "export": 'test -s "$V/out.mrc"\nyaz-marcdump -i marc -o line "$V/out.mrc" | grep -q "^245 .*masterpieces"\n',
        "stop": 'tail -1 "$V/log/dorvik.log" | grep -aq "kilépett (2)"\n'
                'test ! -e "$V/log/.qv_vezer.sock"\n',
        "backup": 'test -f "$V/backup1/qvsys.dbf"\n',
        "restore": 'test -d "$V/db.old"\n',
        # The first server still runs on its own port, with its own pid file, after the second's stop.
        "second": 'tail -1 "$V/second/log/dorvik.log" | grep -aq "kilépett (2)"\n'
                  'test -s "$V/pid/szerver.pid"\n'
                  'scripts/console.sh "$V/log/.qv_vezer.sock" "?" >/dev/null\n',
    }
    script = ["set -eu", "cd " + ROOT, settings]
    for name in ORDER[1:]:
        script.append('echo "=== recipe %s"' % name)
        if name == "question":
            # Before the question: the reader may read and is refused when she writes.
            script.append('python3 "%s" rights "$PORT"' % os.path.abspath(__file__))
        script.append(r[name])
        script.append(checks.get(name, ""))
    script.append('echo "=== recipes done"')
    script.append('printf "%s\\n" "$V" > "' + os.path.join(work, "v.txt") + '"')
    rc = 1
    try:
        # Output to a file: the servers the recipes start in the background keep their shell's
        # descriptors, so a pipe would stay open after the script ended.
        log = os.path.join(work, "recipes.out")
        with open(log, "wb") as f:
            p = subprocess.run(["bash", "-c", "\n".join(script)], stdout=f, stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL, timeout=900)
        out = open(log, "rb").read().decode("utf-8", "replace")
        print(out)
        ok = p.returncode == 0 and "=== recipes done" in out
        for want in ("Találatok: 1", "Találatok: 0", "245 10 $a 10 operatic masterpieces", "the database is whole",
                     "backup: " + os.path.join(v, "backup1") + " holds a whole database", "Statisztika",
                     "File statistics", "Felhasználók"):
            if want not in out:
                print("FAIL: the recipes' output lacks %r" % want)
                ok = False
        if ok:
            ok = service(v) and ok
        rc = 0 if ok else 1
    finally:
        pidf = os.path.join(v, "pid", "szerver.pid")
        if os.path.exists(pidf):
            try:
                os.kill(int(open(pidf).read().strip()), signal.SIGKILL)
            except (OSError, ValueError):
                pass
        if rc == 0:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("kept: %s" % work)
    print("ok" if rc == 0 else "FAILED")
    return rc


def rights(port):
    """anna (olvas only): a read answered, a write refused with 71; kata (the default rights): the
    write stored."""
    def session(acct, pw):
        c = ds.Conn(port)
        a = c.ask(ds.reg())
        if ds.code(a) == 0x810C:
            a = c.ask(ds.login(acct, pw))
        if ds.code(a) != ds.SA_OK:
            raise SystemExit("%s: login refused (%d)" % (acct, ds.err(a)))
        return c

    def write(c):
        return c.ask(ds.record(ds.SR_WRITE, ds.null_ref(ds.DF_KERKERD), ds.counter_body(0), ds.NO_LOCK))

    kata = session("kata", "Kata-Katalog-1")
    a = write(kata)
    if ds.code(a) != ds.SA_NEWREC:
        raise SystemExit("kata's write refused: %d" % ds.err(a))
    ref = a[6:12]
    anna = session("anna", "Anna-Olvas-1")
    a = anna.ask(ds.read_req(ref, ds.NO_LOCK))
    if ds.code(a) != ds.SA_RECORD:
        raise SystemExit("anna's read refused: %d" % ds.err(a))
    a = write(anna)
    if ds.err(a) != 71:
        raise SystemExit("anna's write not refused with 71: code %04x error %d" % (ds.code(a), ds.err(a)))
    print("rights: anna reads, her write is refused with 71; kata writes")
    return 0


def service(v):
    """The unit's commands on the scratch layout: ExecStartPre, then ExecStart with its environment,
    stopped with its KillSignal; its exit must be a success status."""
    unit = open(os.path.join(ROOT, "scripts", "systemd", "dorvik.service")).read()
    keys = {}
    for line in unit.splitlines():
        if "=" in line and not line.startswith(("#", "[")):
            k, val = line.split("=", 1)
            keys[k.strip()] = val.strip().replace("/srv/varkona", v)
    ok = True
    for k in ("ExecStartPre", "ExecStart", "WorkingDirectory", "Environment", "KillSignal", "SuccessExitStatus"):
        if k not in keys:
            print("FAIL: the unit has no %s" % k)
            ok = False
    if not ok:
        return False
    for cmd in (keys["ExecStartPre"], keys["ExecStart"]):
        exe = cmd.split()[0]
        if not os.access(exe, os.X_OK):
            print("FAIL: the unit's %s is not where the set-up puts it" % exe)
            ok = False
    # The server of the recipes is stopped first: the unit starts its own.
    pidf = os.path.join(v, "pid", "szerver.pid")
    if os.path.exists(pidf):
        os.kill(int(open(pidf).read().strip()), signal.SIGTERM)
        end = time.time() + 120
        while os.path.exists(pidf) and time.time() < end:
            time.sleep(0.2)
    env = dict(os.environ)
    for item in keys["Environment"].split():
        k, val = item.split("=", 1)
        env[k] = val
    pre = subprocess.run(keys["ExecStartPre"].split(), cwd=keys["WorkingDirectory"], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    print("unit ExecStartPre: exit %d: %s" % (pre.returncode, pre.stdout.decode("utf-8", "replace").strip()))
    ok = ok and pre.returncode == 0
    srv = subprocess.Popen(keys["ExecStart"].split(), cwd=keys["WorkingDirectory"], env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sock = os.path.join(v, "log", ".qv_vezer.sock")
    end = time.time() + 120
    up = False
    while time.time() < end and srv.poll() is None and not up:
        up = subprocess.run([os.path.join(ROOT, "scripts", "console.sh"), sock, "?"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode == 0
        time.sleep(0.2)
    srv.send_signal(getattr(signal, keys["KillSignal"]))
    code = srv.wait(120)
    good = [0] + [int(x) for x in keys["SuccessExitStatus"].split()]
    print("unit ExecStart: ready %s, exit %d at %s (success: %s)" % (up, code, keys["KillSignal"], good))
    return ok and up and code in good


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "rights":
        sys.exit(rights(int(sys.argv[2])))
    sys.exit(main())
