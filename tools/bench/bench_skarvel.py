#!/usr/bin/env python3
"""The cost of one skarvel question, process start to exit, against the sqlite3 shell answering a
question of the same kind (on demand, never in CI; run it on the release build):
  python3 tools/bench/bench_skarvel.py --dorvik EXE --sampledb EXE --skarvel EXE [--sqlite3 EXE]
      [--questions N] [--runs R] [--cpus LIST]
Makes a sample database (catalogue loaded, one reader account), starts dorvik on it and asks, one
after the other, N title-word questions (`skarvel --count 'KERESS SZAVAK=WORD'`: start, connect,
description module, login, the question, the count printed, exit) and N sqlite3 shell queries of
the same kind (`sqlite3 DB "SELECT count(*) FROM words WHERE word = 'WORD'"`: start, open, the
query on an index, the count printed, exit) over a table holding, for each word, the references
skarvel's `--dref` lists for it. The two sides run one after the other within each run, the order
alternating run by run, all pinned to --cpus (dorvik too; its per-address connection rate is not limited). Every answer is checked: each word's
count from skarvel equals the shell's.
Prints per run the median milliseconds of a question on both sides, their ratio and the load;
then min/median/max over the runs of "skarvel ms", "sqlite3 ms", "ratio sqlite3/skarvel" (above
1: skarvel is faster) and the load. Exit 0 when every answer agreed."""
import argparse
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "dev"))
import bench_dataservice as ds  # noqa: E402
from loopback_port import free_port  # noqa: E402

PASSWORD = "Bench-Pw-1"
COUNT = re.compile(rb"Tal\S*latok: (\d+)")


def title_words(limit):
    """Distinct words (ASCII letters, 4 or more) of the sample catalogue's titles, in order."""
    words = []
    for line in open(os.path.join(HERE, "..", "sample", "catalogue.txt"), encoding="utf-8"):
        if not line.startswith("CIM "):
            continue
        for w in re.findall(r"[A-Za-z]{4,}", line[4:]):
            w = w.lower()
            if w not in words:
                words.append(w)
    return words[:limit]


def skarvel(args, run_dir, flag, word):
    p = subprocess.run([os.path.join(run_dir, "skarvel"), flag, "KERESS SZAVAK=%s" % word],
                       capture_output=True, timeout=120, cwd=run_dir)
    return p.returncode, p.stdout


def timed(cmd, cwd):
    t0 = time.perf_counter()
    p = subprocess.run(cmd, capture_output=True, timeout=120, cwd=cwd)
    return time.perf_counter() - t0, p.returncode, p.stdout


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dorvik", required=True)
    ap.add_argument("--sampledb", required=True)
    ap.add_argument("--skarvel", required=True)
    ap.add_argument("--sqlite3", default="sqlite3")
    ap.add_argument("--questions", type=int, default=100)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cpus", default="", help="processors every process is pinned to (e.g. 2,3)")
    args = ap.parse_args()
    cpus = {int(x) for x in args.cpus.split(",") if x} or None
    if cpus:
        os.sched_setaffinity(0, cpus)  # inherited by dorvik, skarvel and the shell
    args.server_cpus = None
    args.questions, args.runs = max(1, args.questions), max(1, args.runs)
    root = tempfile.mkdtemp(prefix="bench_sk")
    ok = True
    server = None
    try:
        db = os.path.join(root, "db")
        pw = os.path.join(root, "pw")
        open(pw, "w").write(PASSWORD + "\n")
        quiet = dict(check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
        subprocess.run([args.sampledb, "create", db, "--password-file", pw], **quiet)
        subprocess.run([args.sampledb, "load", db, os.path.join(HERE, "..", "sample", "catalogue.txt")], **quiet)
        subprocess.run([args.sampledb, "user", db, "bench", "--password-file", pw], **quiet)
        port = free_port()
        # Every question is a new connection from 127.0.0.1, faster than the server's default
        # rate for one address (100 a second): the limit is off, as for a front end on one host.
        server = ds.start_dorvik(args, root, db, port, rules="limit connrate 0\n")
        sk = os.path.join(root, "sk")
        os.makedirs(sk)
        shutil.copy(args.skarvel, os.path.join(sk, "skarvel"))
        cfg = os.path.join(sk, "skarvel.cfg")
        fd = os.open(cfg, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, ("servertcp=127.0.0.1:%d\nuser=bench\npassword=%s\nlogfile=%s\n" %
                      (port, PASSWORD, os.path.join(root, "skarvel.log"))).encode())
        os.close(fd)
        # The words and their references, as skarvel lists them, into SQLite.
        words = title_words(args.questions)
        if not words:
            raise SystemExit("no title words in the catalogue")
        sq = os.path.join(root, "words.sqlite")
        con = sqlite3.connect(sq)
        con.execute("CREATE TABLE words (word TEXT, ref TEXT)")
        con.execute("CREATE INDEX words_word ON words (word)")
        for w in words:
            rc, out = skarvel(args, sk, "--dref", w)
            if rc != 0:
                raise SystemExit("skarvel --dref %s: exit %d" % (w, rc))
            refs = [x.strip() for x in out.splitlines() if x.strip() and not COUNT.search(x)]
            con.executemany("INSERT INTO words VALUES (?, ?)", [(w, r.decode("latin-1")) for r in refs])
        con.commit()
        con.close()
        asked = [words[i % len(words)] for i in range(args.questions)]
        sk_cmd = lambda w: [os.path.join(sk, "skarvel"), "--count", "KERESS SZAVAK=%s" % w]
        sq_cmd = lambda w: [args.sqlite3, sq, "SELECT count(*) FROM words WHERE word = '%s'" % w]
        ms_sk, ms_sq, ratios, loads, bad = [], [], [], [], []
        for run in range(args.runs):
            l0 = ds.load_text()
            t = {"sk": [], "sq": []}
            sides = ["sk", "sq"] if run % 2 == 0 else ["sq", "sk"]
            for side in sides:
                for w in asked:
                    if side == "sk":
                        dt, rc, out = timed(sk_cmd(w), sk)
                        m = COUNT.search(out)
                        got = int(m.group(1)) if rc == 0 and m else (0 if rc == 0 else -1)
                    else:
                        dt, rc, out = timed(sq_cmd(w), root)
                        got = int(out.strip() or b"-1") if rc == 0 else -1
                    t[side].append(dt * 1000.0)
                    t.setdefault(side + "_n", {})[w] = got
            for w in set(asked):
                if t["sk_n"][w] != t["sq_n"][w] or t["sk_n"][w] < 0:
                    bad.append("%s: skarvel %d, sqlite3 %d" % (w, t["sk_n"][w], t["sq_n"][w]))
            a, b = median(t["sk"]), median(t["sq"])
            ms_sk.append(a)
            ms_sq.append(b)
            ratios.append(b / a)
            l1 = ds.load_text()
            loads += [float(x) for x in (l0, l1) if x != "?"]
            print("run %d: skarvel %.2f ms, sqlite3 %.2f ms a question (medians of %d); ratio %.3f; load %s..%s"
                  % (run + 1, a, b, len(asked), b / a, l0, l1), flush=True)
        if bad:
            ok = False
            print("ANSWERS DIFFER: " + "; ".join(sorted(set(bad))[:10]))
        else:
            print("answers same: %d words, %d questions a side a run" % (len(set(asked)), len(asked)))
        print("skarvel ms min/median/max: %s" % ds.spread(ms_sk, "%.2f"))
        print("sqlite3 ms min/median/max: %s" % ds.spread(ms_sq, "%.2f"))
        print("ratio sqlite3/skarvel min/median/max: %s" % ds.spread(ratios))
        if loads:
            print("load min/max: %.1f/%.1f" % (min(loads), max(loads)))
    finally:
        if server is not None:
            ds.stop(server)
        if not os.environ.get("BENCH_KEEP"):
            shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
