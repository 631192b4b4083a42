#!/usr/bin/env python3
"""Backup run: scripts/backup.sh taken while the server writes, restored and checked; and the clean
stop of a server with sessions logged in.

  python3 tools/check/backuprun.py --bin BUILD --work DIR [--rounds N] [--clients C] [--seconds S]

--bin: the build directory with dorvik and sampledb; --work: a new or empty directory (kept);
--rounds: backups taken (default 3); --clients: clients of the counter load (default 3);
--seconds: the longest wait per round for the load to go on after the backup (default 4).

Each round, on one database: dorvik on a free loopback port with the counter load of
tools/bench/bench_dataservice.py --attach (ledger of acknowledged increments); once increments are
acknowledged, the ledger is read (what was acknowledged before the backup began) and
`scripts/backup.sh --pid-file PIDFILE` copies the database; the load goes on (20 more increments
acknowledged); the server is then
stopped with SIGTERM while the load's sessions are logged in. Checks, each round:
  - backup.sh exit 0 (its repair of the copy passed);
  - the restore (the README's: `cp -a BACKUP DB2`) opens in dorvik without a repair, and the
    checkers of killrun.py (data sets, journals, index files) pass on it;
  - every counter value acknowledged before the backup began is in the copy, none beyond the
    last acknowledged one plus the one in flight;
  - after the clean stop, `sampledb repair` of the live database finds the indexes equal to the
    records' keys: the index of logged-in users (19) is empty, no session's entry is left.
Before the rounds, a table of command lines that backup.sh must refuse (exit 2 for usage, 1 for an
unreadable or empty pid file), each with one line on standard error and no DEST made.
Prints one line per round and "rounds N ok K"; exit 0 when every check held, 1 otherwise, 2 on
a setup failure."""
import argparse
import os
import shutil
import signal
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "check"))
sys.path.insert(0, os.path.join(ROOT, "tools", "dev"))
import killrun  # noqa: E402

BACKUP = os.path.join(ROOT, "scripts", "backup.sh")


def acked_values(ledger):
    """reference -> the highest value acknowledged in the ledger so far."""
    refs, last = [], {}
    with open(ledger) as f:
        lines = f.read().splitlines()
    acks = []
    for line in lines:
        x = line.split()
        if x[:1] == ["ref"]:
            refs.append(x[-1])
        elif x[:1] == ["ack"] and len(x) == 4:
            acks.append((x[2], int(x[1]), int(x[3])))
    for what, k, v in acks:
        ref = refs[0] if what == "shared" else refs[1 + k]
        last[ref] = max(last.get(ref, 0), v)
    return refs, last


def usage_table(sdb, work):
    """backup.sh's refusals: each command line below exits with its code, says why on one line of
    standard error, and makes neither DEST nor DEST.tmp. Returns the rows that did not."""
    db = os.path.join(work, "notadb")
    os.makedirs(db, exist_ok=True)
    empty = os.path.join(work, "empty.pid")
    open(empty, "w").close()
    dest = os.path.join(work, "dest")
    rows = [
        ([], 2),
        (["--pid"], 2),
        (["--frobnicate", db, dest], 2),
        (["--pid", "12x", db, dest], 2),
        ([db], 2),
        (["--pid-file", os.path.join(work, "nonexist.pid"), db, dest], 1),
        (["--pid-file", empty, db, dest], 1),
        (["--sampledb", os.path.join(work, "nonexist"), db, dest], 2),
        ([db, dest], 2),  # not a database directory
    ]
    bad = []
    for argv, want in rows:
        r = subprocess.run(["bash", BACKUP, "--sampledb", sdb] + argv if "--sampledb" not in argv
                           else ["bash", BACKUP] + argv, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=60)
        err = r.stderr.strip().splitlines()
        made = [p for p in (dest, dest + ".tmp") if os.path.exists(p)]
        if r.returncode != want or len(err) != 1 or made:
            bad.append("backup.sh %s: exit %d (want %d), stderr %r, made %s" %
                       (" ".join(argv), r.returncode, want, err, made))
    return bad


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--clients", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=4)
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    if os.listdir(work):
        print("backuprun: %s is not empty" % work)
        return 2
    # The kill run's server set-up (database, accounts bench0.., run directory), its checkers.
    kargs = argparse.Namespace(bin=args.bin, clients=args.clients, max_delay=1.0)
    try:
        srv = killrun.ServerRun(kargs, None, work)
    except killrun.SetupError as e:
        print("backuprun: setup: %s" % e)
        return 2
    sdb = os.path.join(args.bin, "sampledb")
    bad = usage_table(sdb, os.path.join(srv.work, "usage"))
    for b in bad:
        print("usage: " + b)
    if bad:
        return 1
    pidfile = os.path.join(srv.work, "log", "szerver.pid")
    ok_rounds = 0
    for rnd in range(1, args.rounds + 1):
        bad = []
        p, port = srv.start(flush=rnd % 3 == 0)
        if p is None:
            print("round %d: server start failed: %s" % (rnd, port))
            continue
        ledger = os.path.join(srv.work, "ledger%02d.txt" % rnd)
        load = subprocess.Popen([sys.executable, killrun.LOAD, "--attach", str(port), "--ledger", ledger,
                                 "--clients", str(args.clients), "--seconds", "600"], stdin=subprocess.DEVNULL,
                                stdout=open(os.path.join(srv.work, "load.out"), "ab"), stderr=subprocess.STDOUT,
                                start_new_session=True)

        def count():
            try:
                return acked_values(ledger)[1]
            except (OSError, IndexError):
                return {}

        killrun.wait_for(lambda: sum(count().values()) >= 20 or load.poll() is not None, 120, 0.01)
        refs, before = acked_values(ledger)
        dest = os.path.join(srv.work, "backup%02d" % rnd)
        r = subprocess.run(["bash", BACKUP, "--pid-file", pidfile, "--sampledb", sdb, srv.db, dest],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = r.stdout.decode("utf-8", "replace")
        if r.returncode != 0:
            bad.append("backup.sh exit %d: %s" % (r.returncode, " | ".join(out.strip().splitlines()[-4:])))
        # The load goes on: wait for 20 more acknowledged increments, at most --seconds.
        went = sum(count().values())
        killrun.wait_for(lambda: sum(count().values()) >= went + 20 or load.poll() is not None, args.seconds, 0.05)
        after = sum(count().values())
        if after <= sum(before.values()):
            bad.append("the load did not go on after the backup (%d acknowledged)" % after)
        # The clean stop with the sessions logged in.
        p.send_signal(signal.SIGTERM)
        rc = p.wait(120)
        try:
            load.wait(60)
        except subprocess.TimeoutExpired:
            killrun.stop_group(load)
        if rc != 2:
            bad.append("dorvik exit %d at SIGTERM" % rc)
        rrc, rout = killrun.repair(args.bin, srv.db)
        if rrc != 0 or "indexes agree" not in rout or "closed cleanly" not in rout:
            bad.append("after the clean stop: %s" % " | ".join(rout.strip().splitlines()))
        if r.returncode == 0:
            # The restore: a copy of the backup in the database's place, opened by the server.
            restored = os.path.join(srv.work, "restored%02d" % rnd)
            shutil.copytree(dest, restored, symlinks=True)
            bad += ["backup checker: " + c for c in killrun.checkers(restored)]
            keep, srv.db = srv.db, restored
            try:
                vals = srv.stored()
                q, qport = srv.start(flush=False)
                if q is None:
                    bad.append("the restored database did not open: %s" % qport)
                else:
                    q.send_signal(signal.SIGTERM)
                    if q.wait(120) != 2:
                        bad.append("the restored database's server did not stop cleanly")
            finally:
                srv.db = keep
            lost = [(ref, v, vals.get(ref)) for ref, v in before.items() if vals.get(ref, -1) < v]
            if lost:
                bad.append("acknowledged before the backup, missing in it: %s" % lost[:3])
            for ref in refs:
                if ref in vals and vals[ref] > count().get(ref, 0) + 1:
                    bad.append("counter %s beyond the acknowledged ones: %d" % (ref, vals[ref]))
        frozen = [l for l in out.splitlines() if "frozen" in l]
        print("round %d: acknowledged before the backup %d, after %d; %s; %s" % (
            rnd, sum(before.values()), after, frozen[0].split(";")[-1].strip() if frozen else "-",
            "ok" if not bad else "FAILED: " + "; ".join(bad)), flush=True)
        ok_rounds += not bad
    print("rounds %d ok %d" % (args.rounds, ok_rounds))
    return 0 if ok_rounds == args.rounds else 1


if __name__ == "__main__":
    sys.exit(main())
