#!/usr/bin/env python3
"""Kill run: the server and the importer killed (SIGKILL) at random moments, each kill followed by
the operator's repair and every check of the files and of what was acknowledged.

  python3 tools/check/killrun.py --bin BUILD --work DIR [--kills N] [--seed S] [--mode server|import|both]
                           [--clients C] [--records R] [--max-delay SECONDS]

--bin: the build directory with dorvik, ostrana, sampledb (skarvel when present); --work: a new or
empty directory (kept, with the logs of every round); --kills: kills wanted (default 200; in mode
both, half of them import kills, the server and the import rounds running side by side); --seed:
the random seed (default 1); --clients: clients of the counter load (default 3); --records:
documents of the import (default 1500); --max-delay: the longest wait before a server kill
(default 6 s).

Server rounds, all on one database so that damage would accumulate: dorvik on a free loopback port
(delayed flushing, or "-flush" in one round of three so that kills fall inside write-outs), the
counter load of tools/bench/bench_dataservice.py --attach with its ledger, in the first round and about
half of the others questions of skarvel making hit sets, then SIGKILL once at least one increment
is acknowledged and a random wait (from a few milliseconds to --max-delay) has passed. Then `sampledb repair` (exit 0 wanted), the
checkers on every data set (tests/fab_var/check_dbf.py), journal (tests/journal/check_qnf.py
--closed) and index-family file (tools/check/ndxcheck.py: .ndx with its .pos, .qth), no hit-set file
(qvth.qth.badN) nor intent file (fcintent-*.fci.unmatched) set aside by the server's open or the repair,
and the counters
read from the data sets by the data-set checker's dump against every ledger so far: each
acknowledged value present, none beyond the last acknowledged one plus the one in flight, and the
counters of earlier rounds unchanged.

Import rounds, each on a fresh copy of a new database: ostrana importing the sample catalogue's
documents repeated to R records (distinct control numbers), killed at a random moment inside the
import (after it opened its journal, within 90 % of an uninterrupted run's time); the rerun is
refused naming the repair; `sampledb repair` (exit 0), the checkers, the same import run to its
end (exit 0), and the records (`sampledb list`) compared by import identifier (IMPORTAZON; records
without one by their reference) with an uninterrupted import into a fresh database: data file,
record type and every field, reference values replaced by the import identifier of the record they
name; the entry date (BEVITEL) is left out, it differs when a run passes midnight.

Prints one line per kill and a summary line:
  kills K (server S, import I) repairs-ok R checker-failures C other-failures F increments
  acknowledged A present P beyond B imports-equal E/I seconds T
(checker failures: files a checker refused; other failures: a refused or failed step, a counter
lost or beyond its bound, records differing from the uninterrupted import)
Exit 0 when every repair succeeded, no checker failed, every acknowledged increment is present,
no counter is beyond its bound and every resumed import equals the uninterrupted one; 1 otherwise;
2 on a setup failure. Standard library only.
"""
import argparse
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "sample"))
sys.path.insert(0, os.path.join(ROOT, "tools", "dev"))
import cat2qcs  # noqa: E402
from loopback_port import free_port  # noqa: E402

PASSWORD = "Bench-Pw-1"  # the counter load's accounts (tools/bench/bench_dataservice.py)
CHECK_DBF = os.path.join(ROOT, "tests", "fab_var", "check_dbf.py")
CHECK_QNF = os.path.join(ROOT, "tests", "journal", "check_qnf.py")
NDXCHECK = os.path.join(ROOT, "tools", "check", "ndxcheck.py")
LOAD = os.path.join(ROOT, "tools", "bench", "bench_dataservice.py")
DESC = cat2qcs.DESC_SIGNATURE + "\n&d DOK\nAtvesz: /MIND\n&d SZEMELY\nAtvesz: /MIND\n&d PELDANY\n" \
    "Atvesz: /MIND\n&d S_IMPR\nAtvesz: /MIND\n"
COUNTER_FIELD = 43  # the text field of the counter records (tools/bench/bench_dataservice.py)
SKIPPED_FIELDS = ("BEVITEL",)  # the entry date


class SetupError(Exception):
    pass


def run(cmd, timeout=600, **kw):
    """Runs a command; (exit status, standard output and error as text)."""
    try:
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                           timeout=timeout, **kw)
    except subprocess.TimeoutExpired:
        return -1, "timed out after %d s" % timeout
    return r.returncode, r.stdout.decode("utf-8", "replace")


def environment(work):
    env = dict(os.environ)
    for k in ("LC_ALL", "LC_CTYPE", "VARKONA_DEBUG_FLAG", "QVPARAM"):
        env.pop(k, None)
    env.update(VARKONA_LOGPATH=os.path.join(work, "log"), VARKONA_PIDPATH=os.path.join(work, "log"),
               LANG="C.UTF-8")
    return env


def checkers(db):
    """Every checker on every file of the database: a list of "FILE: what the checker said"."""
    files = sorted(os.listdir(db))
    journals = sorted(os.path.join(db, "ment", f) for f in os.listdir(os.path.join(db, "ment")) if f.endswith(".qnf"))
    groups = [
        ([sys.executable, CHECK_DBF], [os.path.join(db, f) for f in files if f.endswith(".dbf")]),
        ([sys.executable, CHECK_QNF, "--closed"], journals),
        ([sys.executable, NDXCHECK], [os.path.join(db, f) for f in files if f.endswith((".ndx", ".qth"))]),
    ]
    jobs = [(cmd, p) for cmd, paths in groups for p in paths]  # one file a call: a finding names its file
    found = {}

    def work():
        while jobs:
            try:
                cmd, p = jobs.pop()
            except IndexError:
                return
            rc, out = run(cmd + [p], timeout=300)
            if rc != 0:
                found[p] = "%s: %s" % (os.path.relpath(p, db), " | ".join(out.strip().splitlines()[:3]))

    threads = [threading.Thread(target=work) for _ in range(3)]  # three checkers at a time
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return [found[p] for p in sorted(found)]


def set_aside(db):
    """What the server's open or the repair set aside in db: hit-set files (qvth.qth.badN) and intent
    files (fcintent-*.fci.unmatched*, in any folder of db). After a kill neither may appear: the
    hit-set file must be whole (its saved hit sets would be lost), and an intent file is set aside
    only when its files were replaced, which a kill never does (its write-out would be lost)."""
    found = set()
    for top, _, files in os.walk(db):
        for f in files:
            if f.startswith("qvth.qth.bad") or (f.startswith("fcintent-") and ".fci.unmatched" in f):
                found.add(os.path.relpath(os.path.join(top, f), db))
    return found


def repair(bindir, db):
    rc, out = run([os.path.join(bindir, "sampledb"), "repair", db])
    return rc, out


def tail(path, n=5):
    try:
        with open(path, "rb") as f:
            return " | ".join(f.read().decode("utf-8", "replace").strip().splitlines()[-n:])
    except OSError:
        return ""


def wait_for(cond, seconds, step=0.01):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()


def stop_group(p, sig=signal.SIGKILL):
    """Ends a process started in a session of its own, with its children (its process group)."""
    if p.poll() is None:
        try:
            os.killpg(p.pid, sig)
        except ProcessLookupError:
            pass
    try:
        p.wait(30)
    except subprocess.TimeoutExpired:
        pass


def verdict(res):
    bad = res["bad"] + ["checker: " + c for c in res["checks"]]
    return "ok" if not bad else "FAILED: " + "; ".join(bad)


# ---- server rounds -------------------------------------------------------------------------------

class ServerRun:
    def __init__(self, args, rng, work):
        self.args, self.rng = args, rng
        self.work = os.path.join(work, "server")
        self.db = os.path.join(self.work, "db")
        self.run_dir = os.path.join(self.work, "run")
        self.ledgers = []   # every round's ledger
        self.frozen = {}    # reference -> value of the counters of ended rounds
        self.round = 0
        os.makedirs(os.path.join(self.run_dir, "wqm"))
        os.makedirs(os.path.join(self.work, "log"))
        sdb = os.path.join(args.bin, "sampledb")
        pw = os.path.join(self.work, "pw")
        with open(os.open(pw, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(PASSWORD + "\n")
        steps = [[sdb, "create", self.db, "--password-file", pw],
                 [sdb, "load", self.db, os.path.join(ROOT, "tools", "sample", "catalogue.txt")]]
        steps += [[sdb, "user", self.db, "bench%d" % k, "--password-file", pw] for k in range(args.clients)]
        for s in steps:
            rc, out = run(s)
            if rc:
                raise SetupError("%s: exit %d: %s" % (" ".join(s[:2]), rc, out[-500:]))
        shutil.copy(os.path.join(self.db, "wqm", "dbdescx.wqm"), os.path.join(self.run_dir, "wqm"))
        shutil.copy(os.path.join(args.bin, "dorvik"), os.path.join(self.run_dir, "dorvik"))
        self.skarvel = None
        if os.path.exists(os.path.join(args.bin, "skarvel")):
            self.skarvel = os.path.join(self.run_dir, "skarvel")
            shutil.copy(os.path.join(args.bin, "skarvel"), self.skarvel)
        self.env = environment(self.work)

    def start(self, flush):
        """dorvik on a free loopback port; (process, port) or raises with the reason."""
        port = free_port()
        v = [0] * 41
        v[4], v[29], v[31], v[32], v[34], v[39], v[40] = 1400, 4, 100000, 20, port, 1, 1
        with open(os.path.join(self.run_dir, "qvcomm.cfg"), "w") as f:
            f.write("".join("%d\n" % x for x in v))
        out = open(os.path.join(self.work, "dorvik.out"), "ab")
        p = subprocess.Popen([os.path.join(self.run_dir, "dorvik"), "-D" + self.db] + (["-flush"] if flush else []),
                             cwd=self.run_dir, env=self.env, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                             start_new_session=True)

        def ready():
            if p.poll() is not None:
                return True
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False

        if not wait_for(ready, 120, 0.05) or p.poll() is not None:
            stop_group(p)
            return None, "dorvik did not start (exit %s): %s" % (p.returncode, tail(os.path.join(self.work, "log",
                                                                                                "dorvik.log")))
        return p, port

    def questions(self, port, stop):
        """skarvel questions (hit sets made and dropped) until stop is set."""
        cfg = os.path.join(self.work, "skarvel.cfg")
        with open(os.open(cfg, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write("servertcp=127.0.0.1:%d\nuser=bench0\npassword=%s\nlogfile=%s\n"
                    % (port, PASSWORD, os.path.join(self.work, "log", "skarvel.log")))
        shutil.copy(cfg, os.path.join(self.run_dir, "skarvel.cfg"))
        words = ["masterpieces", "opera", "music", "opera? ES EV=1990--2010", "songs", "score"]
        i = 0
        while not stop.is_set():
            rc, _ = run([self.skarvel, "--count", "KERESS SZAVAK=" + words[i % len(words)]], timeout=20,
                        cwd=self.run_dir, env=dict(self.env, HOME=self.work))
            self.answered += rc == 0
            i += 1

    def kill_round(self):
        """One kill; (line, outcome) with outcome a dict of the figures."""
        self.round += 1
        rng, res = self.rng, {"repair": None, "bad": [], "checks": [], "acked": 0, "present": 0, "beyond": 0}
        flush = rng.random() < 1 / 3
        # Questions in the first round (the short form has few) and in about half of the others.
        hits = self.skarvel is not None and (self.round == 1 or rng.random() < 0.5)
        self.answered = 0
        # The wait after the first acknowledged increment: short, medium or long, each about a third.
        d = rng.choice((rng.uniform(0, 0.05), rng.uniform(0.05, 1.0), rng.uniform(1.0, self.args.max_delay)))
        aside = set_aside(self.db)
        p, port = self.start(flush)
        if p is None:
            res["bad"].append(port)
            return "server start failed: %s" % port, res
        ledger = os.path.join(self.work, "ledger%04d.txt" % self.round)
        self.ledgers.append(ledger)
        load = subprocess.Popen([sys.executable, LOAD, "--attach", str(port), "--ledger", ledger, "--clients",
                                 str(self.args.clients), "--seconds", "600"], stdin=subprocess.DEVNULL,
                                stdout=open(os.path.join(self.work, "load.out"), "ab"), stderr=subprocess.STDOUT,
                                start_new_session=True)
        stop = threading.Event()
        asker = threading.Thread(target=self.questions, args=(port, stop)) if hits else None
        if asker:
            asker.start()

        def acked():
            try:
                with open(ledger) as f:
                    return "\nack " in "\n" + f.read()
            except OSError:
                return False

        got = wait_for(lambda: acked() or load.poll() is not None, 180, 0.005) and acked()
        if got:
            time.sleep(d)
        p.send_signal(signal.SIGKILL)
        p.wait()
        stop.set()
        if asker:
            asker.join()
        # The load's clients end with their connections; a straggler is ended.
        try:
            load.wait(60)
        except subprocess.TimeoutExpired:
            stop_group(load)
        if not got:
            res["bad"].append("no increment acknowledged: %s" % tail(os.path.join(self.work, "load.out")))
        rc, out = repair(self.args.bin, self.db)
        res["repair"] = rc
        if rc != 0:
            res["bad"].append("repair exit %d: %s" % (rc, " | ".join(out.strip().splitlines()[-4:])))
        for f in set_aside(self.db) - aside:
            res["bad"].append("set aside: %s" % f)
        res["checks"] = checkers(self.db)
        self.counters(res)
        line = "server %s%s wait=%.3fs acked=%d present=%d repair=%s %s" % (
            "flush" if flush else "delayed", "+questions(%d answered)" % self.answered if hits else "", d, res["acked"], res["present"], rc,
            verdict(res))
        return line, res

    def stored(self):
        """reference (6 bytes hex) -> counter value, from the data-set checker's dump."""
        vals = {}
        for f in sorted(os.listdir(self.db)):
            if not f.endswith(".dbf"):
                continue
            rc, out = run([sys.executable, CHECK_DBF, "--dump", os.path.join(self.db, f)], timeout=300)
            for line in out.splitlines():
                x = line.split()
                if len(x) != 4 or x[3] == "-" or not x[0].isdigit():
                    continue
                recno, df, uniq = int(x[0]), int(x[1]), int(x[2])
                m = re.search(rb"\x01\x00" + re.escape(bytes([COUNTER_FIELD])) + rb"(\d+)\x00", bytes.fromhex(x[3]))
                if m and df == 31:
                    vals[struct.pack("<IH", recno | df << 24, uniq).hex()] = int(m.group(1))
        return vals

    def counters(self, res):
        vals = self.stored()
        for i, ledger in enumerate(self.ledgers):
            refs, last, acks = [], {}, []
            with open(ledger) as f:
                for line in f:
                    x = line.split()
                    if x[:1] == ["ref"]:
                        refs.append(x[-1])
                    elif x[:1] == ["ack"] and len(x) == 4:
                        acks.append((x[2], int(x[1]), int(x[3])))
            if not refs:
                res["bad"].append("%s: no counter records" % os.path.basename(ledger))
                continue
            byname = {("shared", 0): refs[0]}
            for k, r in enumerate(refs[1:]):
                byname[("own", k)] = r
            current = i == len(self.ledgers) - 1
            for what, k, v in acks:
                ref = byname[(what, 0 if what == "shared" else k)]
                last[ref] = max(last.get(ref, 0), v)
                if current:
                    res["acked"] += 1
                    if vals.get(ref, -1) >= v:
                        res["present"] += 1
            for ref in refs:
                have = vals.get(ref)
                if have is None:
                    res["bad"].append("counter %s missing" % ref)
                elif not current:
                    if have != self.frozen.get(ref):
                        res["bad"].append("counter %s of an earlier round changed: %s -> %d" %
                                          (ref, self.frozen.get(ref), have))
                elif have < last.get(ref, 0):
                    res["bad"].append("counter %s: %d stored, %d acknowledged" % (ref, have, last[ref]))
                elif have > last.get(ref, 0) + 1:
                    res["beyond"] += 1
                    res["bad"].append("counter %s: %d stored, beyond %d acknowledged and one in flight" %
                                      (ref, have, last.get(ref, 0)))
                if current and have is not None:
                    self.frozen[ref] = have


# ---- import rounds -------------------------------------------------------------------------------

def exchange_file(n):
    """The sample catalogue's persons and its documents repeated to n with distinct control
    numbers, as an exchange file (CWI bytes)."""
    base = cat2qcs.parse(os.path.join(ROOT, "tools", "sample", "catalogue.txt"))
    people = [r for r in base if r["df"] == "SZEMELY"]
    docs = [r for r in base if r["df"] == "DOK"]
    records = list(people)
    for k in range(n):
        src = docs[k % len(docs)]
        fields = [(name, "LC %d" % (900000000 + k)) if name.startswith("KULSOAZON") else (name, value)
                  for name, value in src["fields"]]
        records.append({"df": "DOK", "id": "kdoc%d" % k, "fields": fields})
    return cat2qcs.to_cwi(cat2qcs.convert(records, None, "KILLRUN"))


def canonical(listing):
    """The records of a `sampledb list` by import identifier: key -> (data file, type, fields)."""
    recs, order, cur = {}, [], None
    for line in listing.splitlines():
        if line.startswith("record "):
            x = line.split()
            cur = x[1]
            recs[cur] = (x[2], x[3] if len(x) > 3 else "", [])
            order.append(cur)
        elif cur and line.startswith("  ") and " = " in line:
            name, value = line[2:].split(" = ", 1)
            recs[cur][2].append((name, value))
    key = {}
    for ref, (_, _, fields) in recs.items():
        ids = [v for n, v in fields if n == "IMPORTAZON"]
        key[ref] = "id:" + ids[0] if ids else "ref:" + ref
    out = {}
    for ref in order:
        df, rt, fields = recs[ref]
        kept = tuple((n, "-> " + key[v] if v in key and n != "IMPORTAZON" else v) for n, v in fields
                     if n.split("[")[0] not in SKIPPED_FIELDS)
        k = key[ref]
        if k in out:
            k += " (again)"
        out[k] = (df, rt, kept)
    return out


def differences(want, have, most=3):
    d = []
    for k in sorted(set(want) | set(have)):
        if want.get(k) != have.get(k):
            d.append("%s: want %s, have %s" % (k, want.get(k, "nothing"), have.get(k, "nothing")))
    return len(d), d[:most]


class ImportRun:
    def __init__(self, args, rng, work):
        self.args, self.rng = args, rng
        self.work = os.path.join(work, "import")
        self.run_dir = os.path.join(self.work, "run")
        os.makedirs(os.path.join(self.run_dir, "wqm"))
        os.makedirs(os.path.join(self.work, "log"))
        self.env = environment(self.work)
        self.template = os.path.join(self.work, "template")
        pw = os.path.join(self.work, "admin.pw")
        with open(os.open(pw, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(os.urandom(12).hex() + "\n")
        rc, out = run([os.path.join(args.bin, "sampledb"), "create", self.template, "--password-file", pw])
        if rc:
            raise SetupError("sampledb create: exit %d: %s" % (rc, out[-500:]))
        shutil.copy(os.path.join(self.template, "wqm", "dbdescx.wqm"), os.path.join(self.run_dir, "wqm"))
        shutil.copy(os.path.join(args.bin, "ostrana"), os.path.join(self.run_dir, "ostrana"))
        with open(os.path.join(self.run_dir, "kill.qcs"), "wb") as f:
            f.write(exchange_file(args.records))
        with open(os.path.join(self.run_dir, "ostrana.cfg"), "w") as f:
            f.write(DESC)
        # The uninterrupted import.
        ref = os.path.join(self.work, "whole")
        shutil.copytree(self.template, ref, symlinks=True)
        t0 = time.monotonic()
        rc, out = self.ostrana(ref)
        self.span = time.monotonic() - t0
        if rc:
            raise SetupError("the uninterrupted import: exit %d: %s" % (rc, out[-500:]))
        self.want = self.records(ref)
        if len(self.want) < args.records:
            raise SetupError("the uninterrupted import holds %d records" % len(self.want))
        self.db = os.path.join(self.work, "db")

    def ostrana(self, db, background=False):
        cmd = ["./ostrana", "kill.qcs", "/D" + db, "/Aigen"]
        if background:
            return subprocess.Popen(cmd, cwd=self.run_dir, env=self.env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        rc, out = run(cmd, cwd=self.run_dir, env=self.env, timeout=1800)
        return rc, out

    def records(self, db):
        rc, out = run([os.path.join(self.args.bin, "sampledb"), "list", db])
        if rc:
            return {"listing failed": (str(rc), out[-300:], ())}
        return canonical(out)

    def journal_open(self, pid):
        d = os.path.join(self.db, "ment") + "/"
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith(d):
                        return True
                except OSError:
                    pass
        except OSError:
            pass
        return False

    def kill_round(self):
        """One import killed inside; (line, outcome), or (None, None) when it ended before the kill."""
        res = {"repair": None, "bad": [], "checks": [], "equal": False}
        shutil.rmtree(self.db, ignore_errors=True)
        shutil.copytree(self.template, self.db, symlinks=True)
        aside = set_aside(self.db)
        at = self.rng.uniform(0, 0.9 * self.span)
        t0 = time.monotonic()
        p = self.ostrana(self.db, background=True)
        inside = wait_for(lambda: self.journal_open(p.pid) or p.poll() is not None, 120, 0.002)
        if inside and p.poll() is None:
            time.sleep(at)
        if not inside or p.poll() is not None:
            p.wait()
            # Ended first: the kills aim within the shortest whole run seen (a loaded machine
            # may have slowed the uninterrupted one).
            self.span = min(self.span, time.monotonic() - t0)
            return None, None
        p.send_signal(signal.SIGKILL)
        p.wait()
        rc, out = self.ostrana(self.db)
        refused = rc != 0
        if refused and "sampledb repair" not in out:
            res["bad"].append("the refusal does not name the repair: %s" % out.strip()[-300:])
        rc, out = repair(self.args.bin, self.db)
        res["repair"] = rc
        if rc != 0:
            res["bad"].append("repair exit %d: %s" % (rc, " | ".join(out.strip().splitlines()[-4:])))
        for f in set_aside(self.db) - aside:
            res["bad"].append("set aside: %s" % f)
        res["checks"] = checkers(self.db)
        rc, out = self.ostrana(self.db)
        if rc != 0:
            res["bad"].append("the resumed import: exit %d: %s" % (rc, out.strip()[-300:]))
        n, first = differences(self.want, self.records(self.db))
        res["equal"] = n == 0
        if n:
            res["bad"].append("%d records differ from the uninterrupted import: %s" % (n, " / ".join(first)))
        line = "import at=%.3fs/%.3fs %s repair=%s %s" % (
            at, self.span, "refused" if refused else "closed-before-kill", res["repair"],
            verdict(res))
        return line, res


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--kills", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--mode", choices=("server", "import", "both"), default="both")
    ap.add_argument("--clients", type=int, default=3)
    ap.add_argument("--records", type=int, default=1500)
    ap.add_argument("--max-delay", type=float, default=6.0)
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    work = os.path.abspath(args.work)
    if os.path.exists(work) and os.listdir(work):
        ap.error("--work %s is not empty" % work)
    os.makedirs(work, exist_ok=True)
    t0 = time.monotonic()
    # Server and import rounds are independent (their own directories and random streams): in mode
    # both they run side by side, half the kills each.
    kinds = ["server", "import"] if args.mode == "both" else [args.mode]
    share = {k: args.kills // len(kinds) + (i < args.kills % len(kinds)) for i, k in enumerate(kinds)}
    try:
        runs = {k: (ServerRun if k == "server" else ImportRun)(args, random.Random(args.seed * 2 + i), work)
                for i, k in enumerate(kinds)}
    except SetupError as e:
        print("killrun: setup failed: %s" % e, flush=True)
        return 2
    tot = {"checks": 0, "server": 0, "import": 0, "repairs": 0, "failures": 0, "acked": 0, "present": 0, "beyond": 0,
           "equal": 0, "early": 0}
    lock = threading.Lock()
    count = [0]

    def rounds(kind):
        done, tries = 0, 0
        while done < share[kind] and tries < 3 * share[kind] + 10:
            tries += 1
            line, res = runs[kind].kill_round()
            with lock:
                if line is None:
                    tot["early"] += 1  # the import ended before the kill: not a kill
                    continue
                done += 1
                count[0] += 1
                tot[kind] += 1
                tot["repairs"] += res["repair"] == 0
                tot["failures"] += len(res["bad"])
                tot["checks"] += len(res["checks"])
                if kind == "server":
                    for k in ("acked", "present", "beyond"):
                        tot[k] += res[k]
                else:
                    tot["equal"] += res["equal"]
                print("kill %d %s" % (count[0], line), flush=True)

    threads = [threading.Thread(target=rounds, args=(k,)) for k in kinds]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    kills = count[0]
    secs = time.monotonic() - t0
    print("kills %d (server %d, import %d) repairs-ok %d checker-failures %d other-failures %d increments "
          "acknowledged %d present %d beyond %d imports-equal %d/%d seconds %.0f%s" %
          (kills, tot["server"], tot["import"], tot["repairs"], tot["checks"], tot["failures"], tot["acked"],
           tot["present"],
           tot["beyond"], tot["equal"], tot["import"], secs,
           " (imports ended before the kill: %d)" % tot["early"] if tot["early"] else ""), flush=True)
    ok = (kills >= args.kills and tot["repairs"] == kills and tot["failures"] == 0 and tot["checks"] == 0 and
          tot["present"] == tot["acked"] and tot["equal"] == tot["import"])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
