#!/usr/bin/env python3
"""Disk-full runs of the server and the importer on a small file system (needs root).

  python3 tools/check/diskfull.py [--bin DIR] [--fs tmpfs,ext4] [--margins K,...] [--what server,server-stop,import]
                            [--keep]

Each run mounts a small file system (tmpfs, or an ext4 image on a loop device) under a temporary
directory, makes a database there and fills the rest with a ballast file but for a margin of K KiB:

  server  dorvik serves the database under the data service's counter load
          (tools/bench/bench_dataservice.py --attach, its ledger outside the small file system) until its
          writes fail; the ballast is deleted, the server stopped with SIGTERM and started again. It
          must open (or be refused naming `sampledb repair`, after which the repair ends 0 and it
          opens), hold every acknowledged increment, take a new one, and after its clean stop the
          data-set, index and journal checkers accept every file.
  server-stop  hit sets fill the disk (their pages wait in the page cache) and SIGTERM comes while
          it is full: the close cannot write them, so the stop ends 6 naming `sampledb repair`
          (never 2, the clean stop); with space back the start is refused until the repair, which
          makes it whole, and the checkers accept every file.
  import  ostrana imports generated records into the filling database: it must end non-zero with
          its reason on the console, without running on through write errors. After the ballast is
          deleted (and `sampledb repair` where the open is refused) the same file again ends 0, the
          records equal those of an uninterrupted import into a fresh database and the checkers
          accept every file.

--bin: the build holding dorvik, ostrana and sampledb (default build-release when it has them,
else build). --fs: the file systems (default tmpfs; tmpfs,ext4 in the long form). --margins: the
free room left per run (KiB; default 96 for the server; 64 and 160 for the importer, where the
journal and the files' write-out failed first in the runs). --records: the
records of the exchange file (default 1000; 3000 in the long form, whose largest margin 1000 records
do not fill). The long form (VK_DISKFULL_LONG=1) runs both file
systems at five margins each, so that the first failing write falls on different files (journal,
data set, index, intent file) and at different moments of a transaction. Prints one line per run ("ok ..." or "FAIL ..." with findings).
Exit 0 when every run passed, 1 when one failed, 77 when no file system could be mounted (not
root, or no mount in this container): the CTest entry reports itself skipped then.
Only the standard library."""
import argparse
import glob
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools", "dev"))
sys.path.insert(0, os.path.join(REPO, "tools", "bench"))
import bench_dataservice as ds  # noqa: E402  (the counter load's requests)
from loopback_port import free_port  # noqa: E402

SKIP = 77
PASSWORD = ds.PASSWORD
CLIENTS = 3
READY = "Varkona server működik".encode("utf-8")
SIGNATURE = "Varkona Csere file - Pelmaro 1995\n"
DESC = ("Varkona Import leiro file - Pelmaro 1995\n&d DOK\nAtvesz: /MIND\n"
        "&d SZEMELY\nAtvesz: /MIND\n")


class Failed(Exception):
    pass


def run(cmd, **kw):
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    kw.setdefault("timeout", 600)
    return subprocess.run(cmd, **kw)


# ---- The small file system ------------------------------------------------------------------------

class SmallFs:
    """A tmpfs or a loop-mounted ext4 image of size_mb MiB at a new directory; unmounted on exit."""

    def __init__(self, kind, size_mb, root):
        self.kind, self.root = kind, root
        self.mnt = tempfile.mkdtemp(prefix="fs_", dir=root)
        self.image = None
        if kind == "tmpfs":
            r = run(["mount", "-t", "tmpfs", "-o", "size=%dm" % size_mb, "tmpfs", self.mnt])
        else:
            self.image = self.mnt + ".img"
            with open(self.image, "wb") as f:
                f.truncate(size_mb << 20)
            r = run(["mkfs.ext4", "-q", "-F", "-m", "0", self.image])
            if r.returncode == 0:
                r = run(["mount", "-o", "loop", self.image, self.mnt])
        if r.returncode != 0:
            self.cleanup()
            raise OSError("cannot mount %s: %s" % (kind, r.stderr.decode(errors="replace").strip()))
        self.mounted = True

    def free(self):
        st = os.statvfs(self.mnt)
        return st.f_bavail * st.f_frsize

    def fill(self, margin):
        """A ballast file takes all the free room but margin bytes (written, not sparse)."""
        ballast = os.path.join(self.mnt, "ballast")
        want = self.free() - margin
        chunk = b"\xa5" * (1 << 20)
        with open(ballast, "wb") as f:
            while want > 0:
                n = min(want, len(chunk))
                try:
                    f.write(chunk[:n])
                    f.flush()
                except OSError:
                    break
                want -= n
            os.fsync(f.fileno())
        return ballast

    def cleanup(self):
        if getattr(self, "mounted", False):
            for _ in range(20):
                if run(["umount", self.mnt]).returncode == 0:
                    break
                time.sleep(0.2)
            self.mounted = False
        if self.image and os.path.exists(self.image):
            os.unlink(self.image)
        shutil.rmtree(self.mnt, ignore_errors=True)


def can_mount(root):
    try:
        SmallFs("tmpfs", 1, root).cleanup()
        return True
    except OSError as e:
        print("diskfull: skipped: %s" % e)
        return False


# ---- Programs -------------------------------------------------------------------------------------

def env_for(root):
    env = dict(os.environ)
    for k in ("LC_ALL", "LC_CTYPE", "VARKONA_DEBUG_FLAG", "QVPARAM"):
        env.pop(k, None)
    env.update(VARKONA_LOGPATH=os.path.join(root, "log"), VARKONA_PIDPATH=os.path.join(root, "pid"),
               LANG="C.UTF-8")
    return env


def run_dir(bins, root, db):
    """The run directory (outside the small file system): programs, module, parameter file."""
    rd = os.path.join(root, "run")
    for d in ("run/wqm", "log", "pid"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for p in ("dorvik", "ostrana"):
        shutil.copy(os.path.join(bins, p), os.path.join(rd, p))
    shutil.copy(os.path.join(db, "wqm", "dbdescx.wqm"), os.path.join(rd, "wqm"))
    return rd


def make_db(bins, db, pwfile, users):
    r = run([os.path.join(bins, "sampledb"), "create", db, "--password-file", pwfile])
    if r.returncode:
        raise Failed("sampledb create: %s" % r.stdout.decode(errors="replace"))
    for k in range(users):
        r = run([os.path.join(bins, "sampledb"), "user", db, "bench%d" % k, "--password-file", pwfile])
        if r.returncode:
            raise Failed("sampledb user: %s" % r.stdout.decode(errors="replace"))


def repair(bins, db, notes):
    r = run([os.path.join(bins, "sampledb"), "repair", db], stderr=subprocess.STDOUT)
    out = r.stdout.decode(errors="replace")
    notes.append("repair exit %d" % r.returncode)
    if r.returncode != 0:
        raise Failed("sampledb repair ended %d:\n%s" % (r.returncode, out))
    return out


def checkers(db):
    """The independent checkers on every file of a cleanly closed database: [] or findings."""
    bad = []
    dbf = sorted(glob.glob(os.path.join(db, "*.dbf")))
    ndx = sorted(glob.glob(os.path.join(db, "*.ndx")) + glob.glob(os.path.join(db, "*.qth")))
    qnf = sorted(glob.glob(os.path.join(db, "**", "*.qnf"), recursive=True))
    for what, cmd in (("data sets", [os.path.join(REPO, "tests", "fab_var", "check_dbf.py"), "--each"] + dbf),
                      ("indexes", [os.path.join(REPO, "tools", "check", "ndxcheck.py")] + ndx),
                      ("journal", [os.path.join(REPO, "tests", "journal", "check_qnf.py"), "--closed"] + qnf)):
        r = run([sys.executable] + cmd, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            out = r.stdout.decode(errors="replace").strip().splitlines()
            bad.append("%s checker: %s" % (what, "; ".join(l for l in out if not l.startswith("OK"))[:600]))
    return bad


# ---- The server -----------------------------------------------------------------------------------

class Server:
    def __init__(self, root, rd, db):
        self.root, self.rd, self.db = root, rd, db
        self.log = os.path.join(root, "log", "dorvik.log")
        self.p = None

    def start(self):
        """Starts dorvik on a free port: True when ready, False when it ended (its exit code in
        self.code)."""
        self.port = free_port()
        v = [0] * 41
        v[4], v[29], v[31], v[32], v[34], v[39], v[40] = 1400, 4, 100000, 20, self.port, 1, 1
        with open(os.path.join(self.rd, "qvcomm.cfg"), "w") as f:
            f.write("".join("%d\n" % x for x in v))
        self.mark = os.path.getsize(self.log) if os.path.exists(self.log) else 0
        self.p = subprocess.Popen([os.path.join(self.rd, "dorvik"), "-D" + self.db], cwd=self.rd,
                                  stdin=subprocess.PIPE, env=env_for(self.root),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.time() + 120
        while time.time() < end:
            if self.p.poll() is not None:
                self.code = self.p.returncode
                return False
            if READY in self.log_text():
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return True
                except OSError:
                    pass
            time.sleep(0.1)
        self.kill()
        raise Failed("dorvik was not ready within 120 s")

    def log_text(self):
        """The log since this start."""
        try:
            with open(self.log, "rb") as f:
                f.seek(self.mark)
                return f.read()
        except OSError:
            return b""

    def alive(self):
        return self.p is not None and self.p.poll() is None

    def stop(self):
        """SIGTERM; the exit code."""
        if self.alive():
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(120)
            except subprocess.TimeoutExpired:
                self.kill()
                raise Failed("dorvik did not end within 120 s of SIGTERM")
        return self.p.returncode

    def kill(self):
        if self.alive():
            self.p.kill()
            self.p.wait(60)


def require_whole(db):
    """Raises Failed with the checkers' findings unless every file of the database passes them."""
    bad = checkers(db)
    if bad:
        raise Failed("; ".join(bad))


def read_ledger(path):
    refs, best = {}, {}
    with open(path) as f:
        for line in f:
            w = line.split()
            if len(w) == 3 and w[:2] == ["ref", "shared"]:
                refs["shared"] = bytes.fromhex(w[2])
            elif len(w) == 4 and w[:2] == ["ref", "own"]:
                refs["own %s" % w[2]] = bytes.fromhex(w[3])
            elif len(w) == 4 and w[0] == "ack" and w[3].isdigit():
                key = "shared" if w[2] == "shared" else "own %s" % w[1]
                best[key] = max(best.get(key, 0), int(w[3]))
    return refs, best


def stored_counter(c, ref):
    a = c.ask(ds.read_req(ref, ds.NO_LOCK))
    if ds.code(a) != ds.SA_RECORD:
        return None
    m = re.match(rb"\0\x01\0\x2b(\d+)\0", ds.body_of(a))
    return int(m.group(1)) if m else None


def release(fs, root, keep, notes):
    """Unmounts the small file system; with keep its files are copied to root/fs first and root
    stays, else root goes."""
    if fs:
        if keep:
            shutil.copytree(fs.mnt, os.path.join(root, "fs"), ignore=shutil.ignore_patterns("ballast"),
                            dirs_exist_ok=True)
            notes.append("kept in %s (the small file system's files in fs/)" % root)
        fs.cleanup()
    if not keep:
        shutil.rmtree(root, ignore_errors=True)


def server_run(bins, kind, margin, keep, long_form, journal_apart=False):
    root = tempfile.mkdtemp(prefix="diskfull_srv_")
    fs = None
    srv = None
    notes = []
    try:
        fs = SmallFs(kind, 12, root)
        db = os.path.join(fs.mnt, "db")
        pw = os.path.join(root, "pw")
        with open(pw, "w") as f:
            f.write(PASSWORD + "\n")
        make_db(bins, db, pw, CLIENTS)
        if journal_apart:
            # The journal on the large disk: the data files' write-out is what fails.
            shutil.move(os.path.join(db, "ment"), os.path.join(root, "ment"))
            os.symlink(os.path.join(root, "ment"), os.path.join(db, "ment"))
        rd = run_dir(bins, root, db)
        ballast = fs.fill(margin << 10)
        srv = Server(root, rd, db)
        if not srv.start():
            raise Failed("dorvik did not start on the nearly full disk (exit %d)" % srv.code)
        ledger = os.path.join(root, "ledger")
        seconds = 60 if long_form else 25
        load = subprocess.Popen([sys.executable, os.path.join(REPO, "tools", "bench", "bench_dataservice.py"), "--attach",
                                 str(srv.port), "--ledger", ledger, "--clients", str(CLIENTS),
                                 "--seconds", str(seconds)], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        # The load runs until the writes fail: no acknowledgement for 2 s, or the server ended.
        end = time.time() + seconds + 30
        last_size, last_change = -1, time.time()
        stalled = False
        while time.time() < end and load.poll() is None:
            if not srv.alive():
                stalled = True
                break
            size = os.path.getsize(ledger) if os.path.exists(ledger) else 0
            if size != last_size:
                last_size, last_change = size, time.time()
            elif size and time.time() - last_change > 2.0:
                stalled = True
                break
            time.sleep(0.1)
        os.killpg(load.pid, signal.SIGTERM)
        load.wait(60)
        refs, acked = read_ledger(ledger)
        if not refs:
            raise Failed("the load wrote no counter records (the disk filled before it began?)")
        notes.append("acked %d" % sum(acked.values()))
        notes.append("free %d KiB" % (fs.free() >> 10))
        # Space returns; the clean stop.
        os.unlink(ballast)
        if srv.alive():
            code = srv.stop()
            notes.append("stop exit %d" % code)
            if code != 2:
                raise Failed("dorvik's clean stop ended %d" % code)
        else:
            notes.append("server ended by itself (exit %d)" % srv.p.returncode)
        stop_log = srv.log_text().decode("utf-8", "replace")
        # The next start: opens, or is refused naming the repair.
        if not srv.start():
            text = srv.log_text().decode("utf-8", "replace")
            if srv.code != 4 or "sampledb repair" not in text:
                raise Failed("the start after space returned ended %d without naming the repair:\n%s" %
                             (srv.code, text[-1500:]))
            notes.append("start refused (4)")
            repair(bins, db, notes)
            if not srv.start():
                raise Failed("the start after the repair ended %d:\n%s" %
                             (srv.code, srv.log_text().decode("utf-8", "replace")[-1500:]))
        # Every acknowledged increment is there, and the server writes again.
        c = ds.open_session(srv.port, 0, False)
        lost = []
        for key, ref in sorted(refs.items()):
            v = stored_counter(c, ref)
            if v is None or v < acked.get(key, 0):
                lost.append("%s: stored %s, acknowledged %d" % (key, v, acked.get(key, 0)))
        if lost:
            raise Failed("acknowledged increments lost: " + "; ".join(lost))
        counts = {"refused": 0, "errors": 0}
        if not ds.increment(c, refs["shared"], False, counts):
            raise Failed("the restarted server refused a new increment")
        c.s.close()
        code = srv.stop()
        if code != 2:
            raise Failed("the last clean stop ended %d" % code)
        require_whole(db)
        if not stalled:
            raise Failed("the writes did not fail: the disk never filled (margin too large?)")
        if "Naplo iras hiba" in stop_log:
            notes.append("journal write failed")
        return True, notes
    except Failed as e:
        notes.append(str(e))
        if srv:
            srv.kill()
        return False, notes
    finally:
        if srv:
            srv.kill()
        release(fs, root, keep, notes)


def stop_full_run(bins, kind, margin, keep):
    """Hit sets fill the disk (their pages wait in the page cache), then SIGTERM while it is still
    full: the close cannot write them, so the stop must not pass for a clean one (exit 2); it ends
    6 naming the repair. With space back the repair makes the database whole and it serves again."""
    root = tempfile.mkdtemp(prefix="diskfull_stop_")
    fs = None
    srv = None
    notes = []
    try:
        fs = SmallFs(kind, 12, root)
        db = os.path.join(fs.mnt, "db")
        make_db(bins, db, _pwfile(root), 1)
        rd = run_dir(bins, root, db)
        srv = Server(root, rd, db)
        if not srv.start():
            raise Failed("dorvik did not start (exit %d)" % srv.code)
        ballast = fs.fill(margin << 10)
        c = ds.open_session(srv.port, 0, False)
        made = 0
        for k in range(60):
            refs = b"".join(struct.pack("<IH", (1 + j) | 40 << 24, (7 * k + j) % 65000) for j in range(2000))
            if ds.code(c.ask(struct.pack("<HHH", 0x0005, 511, 2000) + refs)) == 0x8002:
                made += 1
        c.s.close()
        notes.append("%d sets of 2000" % made)
        code = srv.stop()
        log = srv.log_text().decode("utf-8", "replace")
        failed = re.search(r"sikertelen\((\d+)\)", log)
        notes.append("stop exit %d, close %s" % (code, "error " + failed.group(1) if failed else "OK"))
        if re.search(r"Adatbázis lezárás \.\.\. OK\(", log):
            raise Failed("the close wrote every page on the full disk (margin too large?)")
        if code != 6 or "sampledb repair" not in log:
            raise Failed("a stop whose close failed ended %d %s naming the repair:\n%s" %
                         (code, "and" if "sampledb repair" in log else "without", log[-1200:]))
        os.unlink(ballast)
        if srv.start():
            raise Failed("the database opened after a failed close, without the repair")
        repair(bins, db, notes)
        if not srv.start():
            raise Failed("the start after the repair ended %d" % srv.code)
        code = srv.stop()
        if code != 2:
            raise Failed("the clean stop after the repair ended %d" % code)
        require_whole(db)
        return True, notes
    except Failed as e:
        notes.append(str(e))
        return False, notes
    finally:
        if srv:
            srv.kill()
        release(fs, root, keep, notes)


# ---- The importer ---------------------------------------------------------------------------------

def exchange_file(path, n):
    """n person records with a long name each (ASCII, so the exchange file's code page is moot)."""
    with open(path, "w") as f:
        f.write(SIGNATURE + "AbAzon:TELE\n")
        for i in range(1, n + 1):
            f.write("$f%d\nNEV Nev %d %s\nEVEK %d\n" % (i, i, "x" * (100 + i % 50), 1800 + i % 200))


def ostrana(rd, root, db, notes):
    r = run(["./ostrana", "tele.qcs", "/D" + db, "/Aigen"], cwd=rd, env=env_for(root), stdin=subprocess.DEVNULL,
            stderr=subprocess.STDOUT)
    return r.returncode, r.stdout.decode("utf-8", "replace")  # LANG=C.UTF-8: the console follows it


def records_of(bins, db):
    out = run([os.path.join(bins, "sampledb"), "list", db]).stdout.decode("utf-8", "replace")
    at = out.find("\nrecord ")
    return out[at:] if at >= 0 else ""


def import_run(bins, kind, margin, keep, records, want, rd_ref):
    root = tempfile.mkdtemp(prefix="diskfull_imp_")
    fs = None
    notes = []
    try:
        fs = SmallFs(kind, 12, root)
        db = os.path.join(fs.mnt, "db")
        make_db(bins, db, _pwfile(root), 0)
        rd = run_dir(bins, root, db)
        shutil.copy(os.path.join(rd_ref, "tele.qcs"), rd)
        shutil.copy(os.path.join(rd_ref, "ostrana.cfg"), rd)
        ballast = fs.fill(margin << 10)
        code, out = ostrana(rd, root, db, notes)
        log = open(os.path.join(root, "log", "ostrana.log"), "rb").read().decode("iso-8859-2", "replace")
        notes.append("full run exit %d" % code)
        if code == 0 and fs.free() > 0:
            raise Failed("the disk never filled: %d records fit in a margin of %d KiB (more records or a "
                         "smaller margin)" % (records, margin))
        if code == 0:
            raise Failed("the import into the full disk ended 0:\n%s" % out[-800:])
        if code < 0:
            raise Failed("the import died of signal %d:\n%s" % (-code, out[-800:]))
        errors = len(re.findall(r"(?m)^.*(hiba|Hiba|HIBA).*$", log))
        reason = [l.strip() for l in out.splitlines() if re.search(r"hiba|leáll|Sikertelen", l)]
        if not reason:
            raise Failed("the import ended %d without a reason on its console:\n%s" % (code, out[-800:]))
        notes.append("reason: %s" % reason[0][:90])
        # Not run on through the failure: the run ends within a few records of it.
        m = re.search(r"Hibás rekordok\D*(\d+)", out)
        if m and int(m.group(1)) > 3:
            raise Failed("the import ran on through %s failed records:\n%s" % (m.group(1), out[-800:]))
        notes.append("error lines %d" % errors)
        if keep:
            shutil.copytree(db, os.path.join(root, "after-full-run"))
            with open(os.path.join(root, "full-run.txt"), "w") as f:
                f.write(out)
        os.unlink(ballast)
        code, out = ostrana(rd, root, db, notes)
        if code != 0:
            if "sampledb repair" not in out:
                raise Failed("the rerun after space returned ended %d without naming the repair:\n%s" %
                             (code, out[-1200:]))
            notes.append("rerun refused (%d)" % code)
            repair(bins, db, notes)
            code, out = ostrana(rd, root, db, notes)
            if code != 0:
                raise Failed("the rerun after the repair ended %d:\n%s" % (code, out[-1200:]))
        got = records_of(bins, db)
        if got != want:
            a, b = got.splitlines(), want.splitlines()
            diff = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
            raise Failed("the records differ from an uninterrupted import (%d lines against %d; first at "
                         "line %d: %r against %r)" % (len(a), len(b), diff, a[diff] if diff < len(a) else None,
                                                     b[diff] if diff < len(b) else None))
        require_whole(db)
        return True, notes
    except Failed as e:
        notes.append(str(e))
        return False, notes
    finally:
        release(fs, root, keep, notes)


def _pwfile(root):
    pw = os.path.join(root, "pw")
    with open(pw, "w") as f:
        f.write(PASSWORD + "\n")
    return pw


def reference_import(bins, records):
    """The uninterrupted import into a fresh database on the ordinary disk: (records, run dir)."""
    root = tempfile.mkdtemp(prefix="diskfull_ref_")
    db = os.path.join(root, "db")
    make_db(bins, db, _pwfile(root), 0)
    rd = run_dir(bins, root, db)
    exchange_file(os.path.join(rd, "tele.qcs"), records)
    with open(os.path.join(rd, "ostrana.cfg"), "w") as f:
        f.write(DESC)
    code, out = ostrana(rd, root, db, [])
    if code != 0:
        raise Failed("the uninterrupted import ended %d:\n%s" % (code, out[-800:]))
    return records_of(bins, db), rd, root


# ---- Main -----------------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin")
    ap.add_argument("--fs")
    ap.add_argument("--margins")
    ap.add_argument("--what", default="server,server-stop,import",
                    help="server, server-data (the journal kept on a large disk, so the data files fill), "
                    "server-stop (SIGTERM while hit sets fill the disk), import")
    ap.add_argument("--records", type=int)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    bins = args.bin
    if not bins:
        rel = os.path.join(REPO, "build-release")
        bins = rel if os.path.exists(os.path.join(rel, "ostrana")) else os.path.join(REPO, "build")
    long_form = bool(os.environ.get("VK_DISKFULL_LONG"))
    if args.records is None:
        args.records = 3000 if long_form else 1000
    scratch = tempfile.mkdtemp(prefix="diskfull_")
    try:
        if not can_mount(scratch):
            return SKIP
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    kinds = [k for k in (args.fs or ("tmpfs,ext4" if long_form else "tmpfs")).split(",") if k]
    what = args.what.split(",")
    ok = True
    t0 = time.time()
    if "server" in what:
        margins = [int(x) for x in args.margins.split(",")] if args.margins else \
            ([16, 64, 96, 256, 1024] if long_form else [96])
        for kind in kinds:
            for m in margins:
                good, notes = server_run(bins, kind, m, args.keep, long_form)
                ok = ok and good
                print("%s server %s margin %d KiB: %s" % ("ok" if good else "FAIL", kind, m, "; ".join(notes)),
                      flush=True)
    if "server-data" in what:
        margins = [int(x) for x in args.margins.split(",")] if args.margins else \
            ([16, 96, 1024] if long_form else [96])
        for kind in kinds:
            for m in margins:
                good, notes = server_run(bins, kind, m, args.keep, long_form, journal_apart=True)
                ok = ok and good
                print("%s server-data %s margin %d KiB: %s" % ("ok" if good else "FAIL", kind, m,
                                                                "; ".join(notes)), flush=True)
    if "server-stop" in what:
        for kind in kinds:
            good, notes = stop_full_run(bins, kind, 64, args.keep)
            ok = ok and good
            print("%s server-stop %s margin 64 KiB: %s" % ("ok" if good else "FAIL", kind, "; ".join(notes)),
                  flush=True)
    if "import" in what:
        margins = [int(x) for x in args.margins.split(",")] if args.margins else \
            ([16, 64, 160, 400, 1000] if long_form else [64, 160])
        want, rd_ref, ref_root = reference_import(bins, args.records)
        try:
            for kind in kinds:
                for m in margins:
                    good, notes = import_run(bins, kind, m, args.keep, args.records, want, rd_ref)
                    ok = ok and good
                    print("%s import %s margin %d KiB: %s" % ("ok" if good else "FAIL", kind, m, "; ".join(notes)),
                          flush=True)
        finally:
            shutil.rmtree(ref_root, ignore_errors=True)
    print("diskfull: %s in %.0f s" % ("all runs passed" if ok else "FAILED", time.time() - t0))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
