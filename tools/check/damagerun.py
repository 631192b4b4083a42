#!/usr/bin/env python3
"""Damage run: copies of a database damaged at random, then `sampledb repair`, then checks.

  damagerun.py [--build DIR] [--copies N] [--seed S] [--jobs J] [--work DIR] [--churn SECONDS] [--keep]

Two databases are made once: the road database (scripts/road.sh, ROAD_LIMIT=6 records unless
DAMAGE_ROAD_LIMIT says otherwise; "all" for the whole catalogue) and a larger generated one
(`sampledb create`, the sample catalogue loaded, `sampledb churn` for --churn seconds). Each copy
takes one of them, and 1 to 3 of its files (.dbf, .ndx, .pos, .qth, the journal) get damage: cut at
a random point, a zeroed range, flipped bytes, deleted, emptied, or taken from the other database.
After `sampledb repair` the run checks:
  - exit 0 ("whole"), or 1 with "records were lost" (made whole): every checker accepts every file
    (tests/fab_var/check_dbf.py, tools/check/ndxcheck.py, ndxtool check);
  - every record whose block bytes (head to end tag) and entry were untouched is stored with the
    same bytes; every other record that is not stored is named by the repair ("record R lost");
    no data set grows by more than a step of its record table;
  - the database opens, takes 30 new records (`sampledb load`) and a second repair finds the
    indexes in agreement with the records' keys (every new entry there);
  - any other verdict (1 without loss, 3) only for damage the repair cannot undo: a data set taken
    from the other database, deleted or emptied, or the identity stamp (bytes 128-135) of a data set
    other than qvsys.dbf touched (a lost identity record or stamp of qvsys.dbf is written anew from
    the other files). These are counted as refused.
With --table, a fixed table instead: each file kind (the two data sets, the index sets, the hit-set
file) times each damage (cut in half, a zeroed KiB, 16 bytes flipped in the first KiB; for the index
sets also the first KiB of every second page zeroed) on a copy of
the road database, run through the programs from outside. The server's start must refuse a damaged
data set (exit 4, "Sérült" and "Javítás: sampledb repair DIR" in its log) and ostrana must end
non-zero naming the repair; over a damaged index set ostrana's import of the catalogue the database
already holds must change no record unless it names the repair; a server that starts must stop cleanly (exit 2) with no crash, and a
clean stop over a damaged data set is a failure. Then `sampledb repair` must make every case whole
(exit 0, or 1 with the lost records named), every checker must accept the files, and the server
must start and stop cleanly on a repaired data set. Three more rows zero an index page that a run
meets while open: the word index's root under a question to the server, the identifier index's
root under ostrana's look-up, the login names' root under `sampledb user`. The run must name the repair (the server's stop "OK(64)"), the next
start must refuse (exit 4, the repair named), and after the repair the server must serve and
answer the question with the hits of the undamaged database. Four rows put an intent file of the
write cache beside the data sets, as a writer that is gone leaves it: cut short (at the file's
end, or written in place over an emptied image of the same layout), it is dropped and the server
serves; whole with a flipped byte (in its data, or in its record's length with an emptied older
image's bytes after it), the server and ostrana refuse naming it and the repair, and the repair
sets it aside (NAME.unreadable1), after which the server serves.
Copy K draws its damage from its own generator (seed S, copy K), so a run gives the same copies with
any --jobs, and one copy can be run again alone with --only K. Prints the figures; exit 0 when every copy passed, 1 otherwise (the failing copies are kept).
"""
import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace", **kw)


def u32(b, p):
    return int.from_bytes(b[p:p + 4], "little")


def records(path):
    """Record key -> (data hex, block range, entry range), read from the data set's bytes."""
    out = {}
    try:
        b = open(path, "rb").read()
    except OSError:
        return out
    n = u32(b, 748)
    for i in range(n):
        e = 770 + 9 * i
        if e + 9 > len(b):
            break
        fid, uniq, size, pos = b[e], int.from_bytes(b[e + 1:e + 3], "little"), \
            int.from_bytes(b[e + 3:e + 5], "little"), u32(b, e + 5)
        if (fid == 0xFF and i) or not size:
            continue
        room = int.from_bytes(b[pos + 4:pos + 6], "little")
        out["%d.%d.%d" % (i, fid, uniq)] = (b[pos + 14:pos + 14 + size].hex(), (pos, pos + 17 + room),
                                           (e, e + 9))
    return out


def dump(path):
    r = run([sys.executable, os.path.join(REPO, "tests/fab_var/check_dbf.py"), "--dump", path])
    m = {}
    for line in r.stdout.splitlines():
        f = line.split()
        if len(f) == 4:
            m["%s.%s.%s" % (f[0], f[1], f[2])] = f[3] if f[3] != "-" else ""
    return m


def db_files(d):
    fs = [f for f in sorted(os.listdir(d)) if f.endswith((".dbf", ".ndx", ".pos", ".qth"))]
    fs += ["ment/" + f for f in sorted(os.listdir(os.path.join(d, "ment"))) if f.endswith(".qnf")]
    return fs


def make_bases(args, work, road_only=False):
    road = os.path.join(work, "road")
    env = dict(os.environ, ROAD_LIMIT=os.environ.get("DAMAGE_ROAD_LIMIT", "6"))
    if env["ROAD_LIMIT"] == "all":
        del env["ROAD_LIMIT"]
    r = run(["bash", os.path.join(REPO, "scripts/road.sh"), args.build, road], env=env)
    if r.returncode:
        sys.exit("damagerun: road.sh failed:\n" + r.stdout[-2000:])
    if road_only:
        return [road + "/db"]
    gen = os.path.join(work, "gen")
    pw = os.path.join(work, "pw")
    open(pw, "w").write("Damage-Run-1\n")
    sdb = os.path.join(args.build, "sampledb")
    for cmd in ([sdb, "create", gen + "/db", "--password-file", pw],
                [sdb, "load", gen + "/db", os.path.join(REPO, "tools/sample/catalogue.txt")],
                [sdb, "churn", gen + "/db", "--seconds", str(args.churn), "--seed", str(args.seed)]):
        if os.path.isdir(gen + "/db") and cmd[1] == "create":
            shutil.rmtree(gen)
        os.makedirs(gen, exist_ok=True)
        r = run(cmd)
        if r.returncode:
            sys.exit("damagerun: %s failed:\n%s" % (" ".join(cmd), r.stdout[-2000:]))
    return [road + "/db", gen + "/db"]


NEW_RECORDS = "".join("@SZEMELY n%d\nNEV Kár#Próba %d\nEVEK 1900-19%02d\n\n" % (i, i, i) for i in range(30))


def damage(rng, d, other, files):
    """Damages 1-3 files of d; returns [(file, kind, touched ranges or None for all)]."""
    done = []
    picked = rng.sample(files, rng.randint(1, min(3, len(files))))
    dbfs = [f for f in files if f.endswith(".dbf")]
    if dbfs and not any(f in dbfs for f in picked) and rng.random() < 0.5:
        picked[0] = rng.choice(dbfs)  # the data sets, where records live, get half the runs
    for f in picked:
        p = os.path.join(d, f)
        size = os.path.getsize(p) if os.path.exists(p) else 0
        kind = rng.choice(["cut", "zero", "flip", "delete", "empty", "other"])
        if kind == "other" and not os.path.exists(os.path.join(other, f)):
            kind = "flip"
        if size == 0 and kind in ("cut", "zero", "flip"):
            kind = "delete"
        if kind == "cut":
            at = rng.randrange(size)
            os.truncate(p, at)
            done.append((f, kind, [(at, 1 << 40)]))
        elif kind == "zero":
            at = rng.randrange(size)
            n = rng.choice([1, 3, 16, 512, 4096, rng.randrange(1, size + 1)])
            with open(p, "r+b") as fh:
                fh.seek(at)
                fh.write(bytes(min(n, size - at)))
            done.append((f, kind, [(at, at + n)]))
        elif kind == "flip":
            b = bytearray(open(p, "rb").read())
            ranges = []
            for _ in range(rng.randint(1, 8)):
                at = rng.randrange(size)
                b[at] ^= rng.randrange(1, 256)
                ranges.append((at, at + 1))
            open(p, "wb").write(b)
            done.append((f, kind, ranges))
        elif kind == "delete":
            os.unlink(p)
            done.append((f, kind, None))
        elif kind == "empty":
            open(p, "wb").close()
            done.append((f, kind, None))
        else:
            shutil.copyfile(os.path.join(other, f), p)
            done.append((f, kind, None))
    return done


def touched(ranges, span):
    return ranges is None or any(a < span[1] and span[0] < b for a, b in ranges)


def checkers(args, d):
    bad = []
    dbfs = [os.path.join(d, f) for f in os.listdir(d) if f.endswith(".dbf")]
    r = run([sys.executable, os.path.join(REPO, "tests/fab_var/check_dbf.py"), "--each"] + dbfs)
    if r.returncode:
        bad.append("check_dbf: " + r.stdout[-500:])
    idx = [f for f in os.listdir(d) if f.endswith((".ndx", ".qth"))]
    r = run([sys.executable, os.path.join(REPO, "tools/check/ndxcheck.py")] + idx, cwd=d)
    if r.returncode:
        bad.append("ndxcheck: " + r.stdout[-500:])
    for f in idx:
        r = run([os.path.join(args.build, "ndxtool"), "check", os.path.join(d, f)])
        if r.returncode:
            bad.append("ndxtool check %s: %s" % (f, r.stdout[-300:]))
    return bad


LOCK = threading.Lock()


def count(stats, what):
    with LOCK:
        stats[what] += 1


def one(args, k, bases, work, stats):
    rng = random.Random("%d:%d" % (args.seed, k))
    src = rng.randrange(len(bases))
    base, other = bases[src], bases[1 - src]
    d = os.path.join(work, "copy%d" % k)
    shutil.rmtree(d, ignore_errors=True)
    shutil.copytree(base, d)
    before = {f: records(os.path.join(base, f)) for f in os.listdir(base) if f.endswith(".dbf")}
    done = damage(rng, d, other, db_files(base))
    what = ", ".join("%s %s" % (f, kind) for f, kind, _ in done)
    sdb = os.path.join(args.build, "sampledb")
    r = run([sdb, "repair", d])
    out = r.stdout
    if args.verbose:
        print("copy %d: %s -> exit %d: %s" % (k, what, r.returncode,
                                             " | ".join(l for l in out.splitlines() if "not whole" in l or "could not" in l)[:300]))
    made_whole = r.returncode == 0 or (r.returncode == 1 and "records were lost" in out)
    can_refuse = any(f.endswith(".dbf") and (kind in ("other", "delete", "empty") or
                                            (f != "qvsys.dbf" and touched(rg, (128, 136))))
                     for f, kind, rg in done)
    fails = []
    if not made_whole:
        if can_refuse:
            count(stats, "refused")
            shutil.rmtree(d, ignore_errors=True)
            return []
        return ["repair exit %d without cause (%s):\n%s" % (r.returncode, what, out[-1500:])]
    count(stats, "whole" if r.returncode == 0 else "lost")
    fails += checkers(args, d)
    lost = set(re.findall(r"record (\S+) lost", out)) or ("entries of its record table are damaged" in out)
    for f, recs in before.items():
        # A data set written anew holds no more than the original's records: a damaged number or
        # size in it must not grow the file (room for one more step of the record table).
        path = os.path.join(d, f)
        grown = os.path.getsize(path) - os.path.getsize(os.path.join(base, f)) if os.path.exists(path) else 0
        if grown > 1024:
            fails.append("%s grew by %d bytes" % (f, grown))
        now = dump(os.path.join(d, f))
        rg = [x for x in done if x[0] == f]
        for key, (data, span, entry) in recs.items():
            if f == "qvsys.dbf" and key.startswith("0."):
                continue  # the identity record: the repair keeps its journal fields
            hit = any(touched(x[2], span) or touched(x[2], entry) for x in rg)
            if not hit:
                if now.get(key) != data:
                    fails.append("%s record %s untouched but %s" % (f, key, "changed" if key in now else "missing"))
            elif key not in now:
                count(stats, "reported")
                if not lost:
                    fails.append("%s record %s gone and not reported" % (f, key))
    # Opens, takes 30 records with their index entries; a second repair finds all in agreement.
    cat = os.path.join(work, "new%d.txt" % k)
    open(cat, "w").write(NEW_RECORDS)
    lr = run([sdb, "load", d, cat])
    if lr.returncode:
        fails.append("load of 30 records failed: " + lr.stdout[-500:])
    again = run([sdb, "repair", d])
    if again.returncode or "indexes agree" not in again.stdout:
        fails.append("second repair: " + again.stdout[-800:])
    fails += checkers(args, d)
    os.unlink(cat)
    if fails:
        return ["copy %d (%s):\n  %s\n  repair said:\n%s" % (k, what, "\n  ".join(fails), out[-1500:])]
    shutil.rmtree(d, ignore_errors=True)
    return []


TABLE_FILES = ["qvkat.dbf", "qvsys.dbf", "qvkatx.ndx", "qvsysx.ndx", "qvth.qth"]


def table_damage(path, kind):
    b = bytearray(open(path, "rb").read())
    if kind == "cut":
        b = b[:len(b) // 2]
    elif kind == "zero":
        # A KiB at a KiB boundary: for a data set the one behind its header text and stamp.
        at = 256 if path.endswith(".dbf") else len(b) // 3 // 1024 * 1024
        b[at:at + 1024] = bytes(len(b[at:at + 1024]))
    elif kind == "pages":
        # Pages changed in place, not cut: the first KiB of every second page (2 KiB each, behind
        # the file's 1 KiB header), the open's own pages too.
        for at in range(1024 + 2048, len(b) - 2048 + 1, 2 * 2048):
            b[at:at + 1024] = bytes(1024)
    else:
        # 16 bytes 64 apart, clear of a data set's stamp (128-159): a stamp of another database
        # is refused by the repair, not mended.
        for p in range(40, min(1024, len(b)), 64):
            b[p] ^= 0xA5
    open(path, "wb").write(b)


def serve(args, db, work, port, while_serving=None):
    """Starts dorvik on db, calls while_serving(run_dir) once it serves (when given), then stops it;
    (started, exit code, log text, output)."""
    run_dir, log, pid = os.path.join(work, "run"), os.path.join(work, "log"), os.path.join(work, "pid")
    for d in (run_dir, log, pid):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    os.makedirs(os.path.join(run_dir, "wqm"))
    shutil.copy(os.path.join(db, "wqm", "dbdescx.wqm"), os.path.join(run_dir, "wqm"))
    shutil.copy(os.path.join(args.build, "dorvik"), run_dir)  # its configuration is read beside it
    run([os.path.join(args.build, "sampledb"), "qvcomm", os.path.join(run_dir, "qvcomm.cfg"), str(port)])
    env = dict(os.environ, VARKONA_LOGPATH=log, VARKONA_PIDPATH=pid)
    out = open(os.path.join(work, "dorvik.out"), "w")
    p = subprocess.Popen([os.path.join(run_dir, "dorvik"), "-D" + db], cwd=run_dir,
                         stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env)
    started = False
    logf = os.path.join(log, "dorvik.log")
    for _ in range(600):
        if p.poll() is not None:
            break
        if os.path.exists(logf) and "működik" in open(logf, "rb").read().decode("utf-8", "replace"):
            started = True
            break
        time.sleep(0.1)
    if started and while_serving:
        while_serving(run_dir)
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(60)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    out.close()
    text = open(logf, "rb").read().decode("utf-8", "replace") if os.path.exists(logf) else ""
    return started, p.returncode, text, open(os.path.join(work, "dorvik.out"), errors="replace").read()


def import_catalogue(args, base, work, db):
    """ostrana importing the road's catalogue into db, from a run folder of its own under work."""
    imp = os.path.join(work, "imp")
    shutil.rmtree(imp, ignore_errors=True)
    os.makedirs(imp)
    for x in ("catalogue.qcs", "ostrana.cfg"):
        shutil.copy(os.path.join(os.path.dirname(base), "run", x), imp)
    shutil.copytree(os.path.join(db, "wqm"), os.path.join(imp, "wqm"))
    shutil.copy(os.path.join(args.build, "ostrana"), imp)
    return run(["./ostrana", "catalogue.qcs", "/D" + db, "/Aigen"], cwd=imp,
               env=dict(os.environ, VARKONA_LOGPATH=imp))


def table_case(args, base, work, f, kind, port):
    fails = []
    d = os.path.join(work, "db")
    shutil.rmtree(d, ignore_errors=True)
    shutil.copytree(base, d)
    table_damage(os.path.join(d, f), kind)
    damaged = os.path.join(work, "damaged")
    shutil.rmtree(damaged, ignore_errors=True)
    shutil.copytree(d, damaged)
    started, rc, log, out = serve(args, d, work, port)
    refused = rc == 4 and "Sérült" in log and "Javítás: sampledb repair " + d in log
    if "AddressSanitizer" in out or "runtime error" in out or rc is None or rc < 0:
        fails.append("server crashed (exit %s): %s" % (rc, out[-500:]))
    elif f.endswith(".dbf") and not refused:
        fails.append("server did not refuse the damaged data set (exit %s): %s" % (rc, log[-600:]))
    elif not refused and rc != 2:
        fails.append("server neither refused (4, the repair named) nor stopped cleanly (exit %s): %s"
                     % (rc, log[-600:]))
    # ostrana on the copy as the damage left it (the server's refusal may have marked the database).
    o = import_catalogue(args, base, work, damaged)
    if "AddressSanitizer" in o.stdout or o.returncode < 0 or o.returncode >= 128:
        fails.append("ostrana crashed (exit %d): %s" % (o.returncode, o.stdout[-500:]))
    elif f.endswith(".dbf") and (o.returncode == 0 or "Javítás: sampledb repair" not in o.stdout):
        fails.append("ostrana over the damaged data set: exit %d: %s" % (o.returncode, o.stdout[-500:]))
    else:
        # The road database holds this catalogue already: importing it again changes nothing, or
        # the import stops naming the repair; never new or changed records over a damaged file.
        m = re.search(r"új:(\d+), mod:(\d+)", o.stdout)
        changed = m and (int(m.group(1)) or int(m.group(2)))
        if changed and "Javítás: sampledb repair" not in o.stdout:
            fails.append("ostrana changed records over the damage without naming the repair: exit %d: %s"
                         % (o.returncode, o.stdout[-500:]))
    # The repair makes it whole; the checkers and the server agree.
    r = run([os.path.join(args.build, "sampledb"), "repair", d])
    if not (r.returncode == 0 or (r.returncode == 1 and "records were lost" in r.stdout)):
        fails.append("repair exit %d: %s" % (r.returncode, r.stdout[-800:]))
    else:
        fails += checkers(args, d)
        if f.endswith(".dbf"):  # the index sets and the hit-set file: the checkers suffice
            started, rc, log, out = serve(args, d, work, port)
            if not started or rc != 2:
                fails.append("server after the repair: exit %s: %s" % (rc, log[-600:]))
    return fails


QUESTION = "KERESS SZAVAK=masterpieces"


def ask(args, run_dir, port, base, question):
    """The hit count skarvel reports for question, or its exit code and output."""
    shutil.copy(os.path.join(args.build, "skarvel"), run_dir)
    cfg = os.path.join(run_dir, "skarvel.cfg")
    pw = open(os.path.join(os.path.dirname(base), "admin.pw")).read().strip()
    with open(os.open(cfg, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as fh:
        fh.write("servertcp=127.0.0.1:%d\nuser=admin\npassword=%s\nlogfile=%s\n"
                 % (port, pw, os.path.join(run_dir, "skarvel.log")))
    r = run([os.path.join(run_dir, "skarvel"), "--count", question], cwd=run_dir,
            env=dict(os.environ, HOME=run_dir, LANG="C.UTF-8"))
    m = re.search(r"Találatok: (\d+)", r.stdout)
    return int(m.group(1)) if r.returncode == 0 and m else "exit %d: %s" % (r.returncode, r.stdout[-300:])


def zero_root(args, path, index):
    """Zeroes the first KiB of the root page of index in the index set at path (page N at 1 KiB +
    (N - 1) * 2 KiB): every look-up in that index reads it."""
    r = run([os.path.join(args.build, "ndxtool"), "dump", path])
    m = re.search(r"^index %d .* root (\d+) " % index, r.stdout, re.M)
    at = 1024 + (int(m.group(1)) - 1) * 2048
    with open(path, "r+b") as fh:
        fh.seek(at)
        fh.write(bytes(1024))


def met_case(args, base, work, who, port):
    """Damage met while open: an index page its check refuses, read by a question (the server) or by
    the import's identifier look-up (ostrana). The run names the repair and its end keeps the open
    mark, so the next start refuses (exit 4, the repair named) until `sampledb repair` has run; then
    the server serves and the question answers the hits of the undamaged database."""
    fails = []
    d = os.path.join(work, "db")
    shutil.rmtree(d, ignore_errors=True)
    shutil.copytree(base, d)
    want = []
    serve(args, d, work, port, lambda run_dir: want.append(ask(args, run_dir, port, base, QUESTION)))
    if not want or not isinstance(want[0], int) or not want[0]:
        return ["the undamaged database did not answer the question: %s" % want]
    if who == "server":
        zero_root(args, os.path.join(d, "qvkatx.ndx"), 50)  # the word index the question reads
        got = []
        started, rc, log, out = serve(args, d, work, port,
                                      lambda run_dir: got.append(ask(args, run_dir, port, base, QUESTION)))
        if not started or rc != 2 or "OK(64)" not in log or "Javítás: sampledb repair " + d not in log:
            fails.append("the run over the damage: exit %s, no OK(64) and the repair: %s" % (rc, log[-600:]))
        if got and isinstance(got[0], int):
            fails.append("the question over the damaged page answered %d hits" % got[0])
    elif who == "sampledb user":
        zero_root(args, os.path.join(d, "qvsysx.ndx"), 34)  # the login names the new user's is sought in
        u = run([os.path.join(args.build, "sampledb"), "user", d, "uj", "--no-password"])
        if u.returncode != 1 or "sampledb repair " + d not in u.stdout:
            fails.append("sampledb user over the damage: exit %d: %s" % (u.returncode, u.stdout[-600:]))
    else:
        zero_root(args, os.path.join(d, "qvsysx.ndx"), 45)  # the identifier index of the look-up
        o = import_catalogue(args, base, work, d)
        if o.returncode == 0 or "Sérült index (110)" not in o.stdout or \
                "Javítás: sampledb repair " + d not in o.stdout:
            fails.append("ostrana over the damage: exit %d: %s" % (o.returncode, o.stdout[-600:]))
    started, rc, log, out = serve(args, d, work, port)
    if rc != 4 or "Javítás: sampledb repair " + d not in log:
        fails.append("the next start did not refuse naming the repair: exit %s: %s" % (rc, log[-600:]))
    r = run([os.path.join(args.build, "sampledb"), "repair", d])
    if r.returncode != 0:
        fails.append("repair exit %d: %s" % (r.returncode, r.stdout[-800:]))
    got = []
    started, rc, log, out = serve(args, d, work, port,
                                  lambda run_dir: got.append(ask(args, run_dir, port, base, QUESTION)))
    if not started or rc != 2 or got != want:
        fails.append("after the repair: exit %s, %s hits where the undamaged database answered %s: %s"
                     % (rc, got, want, log[-600:]))
    return fails


def crc32c(b):
    c = 0xFFFFFFFF
    for x in b:
        c ^= x
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
    return c ^ 0xFFFFFFFF


def intent_file(db, name, pos, n):
    """An intent file of the write cache as a writer that is gone leaves it (the layout of
    qvfile/include/qvfintent.h): one image, one data record that writes n bytes of data set name
    at pos as they stand (its replay changes nothing). Returns the path and the image's bytes."""
    pid = subprocess.Popen(["true"])
    pid.wait()
    data = open(os.path.join(db, name), "rb").read()
    le = lambda v, k: v.to_bytes(k, "little")
    img = b"VKFCINT3" + le(7, 8) + le(1, 4) + le(1, 4) + bytes(16) + le(0, 8) + le(pid.pid, 4) + bytes(4)
    img += bytes([2]) + le(0, 2) + le(pos, 4) + le(n, 4) + data[pos:pos + n]
    img += le(1, 2) + le(len(name), 2) + name.encode() + le(len(data), 4) + data[128:160]
    img += le(crc32c(img), 4) + b"VKFCEND1"
    return os.path.join(db, "fcintent-%d.fci" % pid.pid), img


def intent_case(args, base, work, kind, port):
    """An intent file left by a writer that is gone: cut short (a kill in its write; "cut" at the
    file's end, "cut over" written in place over the same image emptied before: its magic and tail
    cleared) it is dropped and the server serves; written whole with a byte flipped ("flip" in its
    data, "length" in its record's length with an emptied older image after it) it is damage: the
    server and ostrana refuse naming the file and the repair, the file stays; `sampledb repair`
    sets it aside as NAME.unreadable1, then the server serves."""
    fails = []
    d = os.path.join(work, "db")
    shutil.rmtree(d, ignore_errors=True)
    shutil.copytree(base, d)
    path, img = intent_file(d, "qvkat.dbf", 1024, 200)
    name = os.path.basename(path)
    emptied = bytes(8) + img[8:-12] + bytes(12)
    if kind in ("cut", "cut over"):
        cut = img[:len(img) // 2]
        open(path, "wb").write(cut if kind == "cut" else cut + emptied[len(cut):])
        started, rc, log, out = serve(args, d, work, port)
        if not started or rc != 2 or os.path.exists(path):
            fails.append("a cut intent file: exit %s, file %s: %s"
                         % (rc, "kept" if os.path.exists(path) else "gone", log[-600:]))
        return fails
    bad = bytearray(img)
    if kind == "flip":
        bad[56 + 11 + 100] ^= 0x5A  # a byte of the record's data
    else:
        bad[56 + 7] ^= 0x5A  # the record's length
        bad += emptied + emptied
    open(path, "wb").write(bad)
    started, rc, log, out = serve(args, d, work, port)
    if rc != 4 or name not in log or "Javítás: sampledb repair " + d not in log:
        fails.append("the server over a damaged intent file: exit %s: %s" % (rc, log[-600:]))
    o = import_catalogue(args, base, work, d)
    if o.returncode == 0 or name not in o.stdout or "Javítás: sampledb repair " + d not in o.stdout:
        fails.append("ostrana over a damaged intent file: exit %d: %s" % (o.returncode, o.stdout[-600:]))
    if open(path, "rb").read() != bytes(bad):
        fails.append("the damaged intent file was not kept as it was")
    r = run([os.path.join(args.build, "sampledb"), "repair", d])
    if r.returncode != 0 or os.path.exists(path) or \
            open(path + ".unreadable1", "rb").read() != bytes(bad):
        fails.append("repair exit %d, the intent file not set aside as %s.unreadable1: %s"
                     % (r.returncode, name, r.stdout[-800:]))
    fails += checkers(args, d)
    started, rc, log, out = serve(args, d, work, port)
    if not started or rc != 2:
        fails.append("the server after the repair: exit %s: %s" % (rc, log[-600:]))
    return fails


def table(args, work):
    base = make_bases(args, work, road_only=True)[0]
    t0 = time.time()
    fails = []
    port = 20000 + os.getpid() % 20000
    cases = 0
    for f in TABLE_FILES:
        for kind in ("cut", "zero", "flip") + (("pages",) if f.endswith(".ndx") else ()):
            cases += 1
            port += 1
            got = table_case(args, base, os.path.join(work, "table"), f, kind, port)
            print("%s %s %s: %s" % ("FAIL" if got else "ok  ", f, kind, " | ".join(got)[:2000]), flush=True)
            fails += ["%s %s" % (f, kind)] if got else []
    for who in ("server", "ostrana", "sampledb user"):
        cases += 1
        port += 1
        got = met_case(args, base, os.path.join(work, "table"), who, port)
        print("%s met by %s: %s" % ("FAIL" if got else "ok  ", who, " | ".join(got)[:2000]), flush=True)
        fails += ["met by %s" % who] if got else []
    for kind in ("cut", "cut over", "flip", "length"):
        cases += 1
        port += 1
        got = intent_case(args, base, os.path.join(work, "table"), kind, port)
        print("%s intent file %s: %s" % ("FAIL" if got else "ok  ", kind, " | ".join(got)[:2000]), flush=True)
        fails += ["intent file %s" % kind] if got else []
    print("damagerun --table: %d cases in %.0f s, %d failed" % (cases, time.time() - t0,
                                                               len(fails)))
    return 1 if fails else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(REPO, "build"))
    ap.add_argument("--copies", type=int, default=int(os.environ.get("DAMAGE_COPIES", "6")))
    ap.add_argument("--seed", type=int, default=int(os.environ.get("DAMAGE_SEED", "1")))
    ap.add_argument("--churn", type=int, default=2)
    ap.add_argument("--jobs", type=int, default=1, help="copies damaged and repaired side by side")
    ap.add_argument("--only", type=int, help="run copy K alone")
    ap.add_argument("--work")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--verbose", action="store_true")
    ap.add_argument("--table", action="store_true", help="the table of file kinds and damages")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    work = args.work or tempfile.mkdtemp(prefix="damagerun.")
    os.makedirs(work, exist_ok=True)
    if args.table:
        rc = table(args, work)
        if not rc and not args.keep and not args.work:
            shutil.rmtree(work, ignore_errors=True)
        return rc
    t0 = time.time()
    bases = make_bases(args, work)
    stats = {"whole": 0, "lost": 0, "refused": 0, "reported": 0}
    fails = []
    ks = [args.only] if args.only is not None else range(args.copies)

    def task(k):
        got = one(args, k, bases, work, stats)
        with LOCK:
            fails.extend(got)
            for f in got:
                print(f, flush=True)
        return got

    with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        list(pool.map(task, ks))
    print("damagerun: %d copies (seed %d) in %.0f s: %d made whole with nothing lost, %d made whole "
          "with records lost (%d lost records, each reported), %d refused (a data set of another "
          "database, deleted or emptied, or its identity stamp damaged), %d failed"
          % (len(ks), args.seed, time.time() - t0, stats["whole"], stats["lost"], stats["reported"],
             stats["refused"], len(fails)))
    if not fails and not args.keep and not args.work:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main())
