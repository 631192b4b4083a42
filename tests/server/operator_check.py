#!/usr/bin/env python3
"""An operator's day checked from outside: dorvik's command line, its start-up failures and the
files a failed second start must leave alone; sampledb's user command and its messages; the rights
of a user record enforced by the data service. Tables of command lines, messages and exit codes.

  python3 tests/server/operator_check.py BUILD_DIR

Exit 0 when every row holds; 1 with the failing rows listed. Standard library only (the protocol
client is tools/bench/bench_dataservice.py's)."""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "bench"))
sys.path.insert(0, os.path.join(ROOT, "tools", "dev"))
import bench_dataservice as ds  # noqa: E402
from loopback_port import free_port  # noqa: E402

FAILS = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        FAILS.append(what)


def run(cmd, cwd=None, env=None, stdin=b"", timeout=120):
    r = subprocess.run(cmd, cwd=cwd, env=env, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=timeout)
    return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")


def main():
    bindir = os.path.abspath(sys.argv[1])
    sdb, exe = os.path.join(bindir, "sampledb"), os.path.join(bindir, "dorvik")
    w = tempfile.mkdtemp(prefix="vk_operator_")
    try:
        db, run1, run2, log, pid = (os.path.join(w, d) for d in ("db", "run", "run2", "log", "pid"))
        for d in (run1, run2, log, pid):
            os.makedirs(os.path.join(d, "wqm") if d in (run1, run2) else d)
        pw = os.path.join(w, "pw")
        with open(pw, "w") as f:
            f.write(ds.PASSWORD + "\n")
        # The database the logins below use takes its password from standard input ("-", as for
        # user): the logins with ds.PASSWORD show that the line read was the password.
        creates = [
            # (directory, arguments, standard input, exit, text in standard error)
            ("db", ["--password-file", "-"], (ds.PASSWORD + "\n").encode(), 0, ""),
            ("db3", ["--password-file", pw], b"", 0, ""),
            ("db4", ["--password-file", "-"], b"", 2, "cannot read standard input"),
            ("db5", ["--password-file", "-"], b"\n", 2, "standard input holds no password"),
            ("db6", ["--password-file", os.path.join(w, "none")], b"", 2,
             "cannot read the password file " + os.path.join(w, "none")),
        ]
        for name, args, stdin, want, text in creates:
            rc, out, err = run([sdb, "create", os.path.join(w, name)] + args, stdin=stdin)
            check(rc == want and text in err and "password:" not in out
                  and os.path.exists(os.path.join(w, name)) == (want == 0),
                  "sampledb create %s %s: exit %d (want %d) %r" % (name, " ".join(args), rc, want, err))
        rc, out, err = run([sdb, "create", os.path.join(w, "db2")])
        check(rc == 0 and out.startswith("administrator admin, password: "),
              "sampledb create without a password file names the administrator's password: %r" % out)

        # ---- sampledb user: password, rights, messages --------------------------------------
        users = [
            # (arguments, standard input, exit, text in standard error)
            (["reader", "--rights", "olvas"], b"Reader-Pw-1\n", 0, ""),
            (["writer", "--rights", "olvas,ír"], b"Writer-Pw-1\n", 0, ""),
            (["scribe", "--rights", "ír"], b"Scribe-Pw-1\n", 0, ""),
            (["bench0", "--password-file", pw], b"", 0, ""),
            (["locked", "--no-password"], b"", 0, ""),
            (["nopw"], b"", 2, "no password given for nopw"),
            (["bad", "--rights", "read"], b"x\n", 2, "unknown right 'read'"),
            (["bad", "--rights", "read"], b"x\n", 2, "olvas   read records"),
            (["bad", "--rights", "read"], b"x\n", 2, "töröl   delete records"),
            (["reader"], b"x\n", 2, "login name reader is taken"),
            (["both", "--no-password", "--password-file", pw], b"", 2, "admin   everything"),
        ]
        env = dict(os.environ, LANG="C.UTF-8")
        env.pop("LC_ALL", None)
        for args, stdin, want, text in users:
            rc, out, err = run([sdb, "user", db] + args, stdin=stdin, env=env)
            check(rc == want and text in err, "sampledb user %s: exit %d (want %d) %r" % (" ".join(args), rc, want,
                                                                                      text))
        rc, out, err = run([sdb, "list", os.path.join(w, "nothing")], env=env)
        check(rc == 1 and "does not exist" in err and "error 109" in err, "list of a missing directory: %r" % err)
        os.makedirs(os.path.join(w, "empty"))
        rc, out, err = run([sdb, "list", os.path.join(w, "empty")], env=env)
        check(rc == 1 and "is not a database" in err, "list of a directory that is no database: %r" % err)

        # ---- dorvik: the sample parameter file, options, start-up failures -------------------
        port = free_port()
        rc, _, err = run([sdb, "qvcomm", os.path.join(run1, "qvcomm.cfg"), str(port)])
        check(rc == 0, "sampledb qvcomm: exit 0")
        rc, _, err = run([sdb, "qvcomm", os.path.join(run1, "qvcomm.cfg"), str(port)])
        check(rc == 2 and "exists" in err, "sampledb qvcomm over an existing file: exit 2")
        with open(os.path.join(ROOT, "tools", "sample", "qvcomm.cfg")) as f:
            sample = f.read()
        rc, _, _ = run([sdb, "qvcomm", os.path.join(w, "q8000.cfg"), "8000"])
        check(rc == 0 and open(os.path.join(w, "q8000.cfg")).read() == sample,
              "tools/sample/qvcomm.cfg is what sampledb qvcomm FILE 8000 writes")
        for r in (run1, run2):
            shutil.copy(os.path.join(db, "wqm", "dbdescx.wqm"), os.path.join(r, "wqm"))
            shutil.copy(exe, os.path.join(r, "dorvik"))
        denv = dict(env, VARKONA_LOGPATH=log, VARKONA_PIDPATH=pid)
        for k in ("QVPARAM", "VARKONA_DEBUG_FLAG"):
            denv.pop(k, None)
        d1 = os.path.join(run1, "dorvik")
        rc, out, err = run([d1, "--help"], cwd=run1, env=denv)
        check(rc == 0 and "-D<könyvtár>" in out and not os.path.exists(os.path.join(pid, "szerver.pid")),
              "dorvik --help: the options, exit 0, nothing started")
        for args in (["-Xfoo", "--port=1", "-D" + db], ["-D" + db, "positional"]):
            rc, out, err = run([d1] + args, cwd=run1, env=denv)
            bad = [a for a in args if not a.startswith("-D")]
            check(rc == 11 and all("'%s'" % b in err for b in bad) and "-J<könyvtár>" in err,
                  "dorvik %s: refused with the list of options, exit 11 (%d) %r" % (" ".join(args), rc, err[:120]))

        # A parameter file with a wrong line: its line and value named, on standard error and in the log.
        with open(os.path.join(run2, "qvcomm.cfg"), "w") as f:
            f.write("tcp_socket = %d\n" % port)
        rc, out, err = run([os.path.join(run2, "dorvik"), "-D" + db], cwd=run2, env=denv)
        logtext = open(os.path.join(log, "dorvik.log"), encoding="utf-8", errors="replace").read()
        check(rc == 3 and "qvcomm#1" in err and "'tcp_socket = %d'" % port in err and "stat_ServicePck" in err
              and "Helytelen" not in err and err.endswith("\n"),
              "bad qvcomm.cfg: exit 3, line and value on standard error: %r" % err)
        check("qvcomm#1" in logtext and "'tcp_socket = %d'" % port in logtext, "bad qvcomm.cfg: named in dorvik.log")
        # A database path with letters beyond ASCII is named as typed, in the start failure and in
        # the log (its letters were dropped: "/nincs /qvsys.dbf").
        odd = os.path.join(w, "nincs ő")
        rc, out, err = run([d1, "-D" + odd], cwd=run1, env=denv)
        logtext = open(os.path.join(log, "dorvik.log"), encoding="utf-8", errors="replace").read()
        check(rc == 4 and "nem nyitható: %s/qvsys.dbf (ENOENT)" % odd in err
              and "Adatbázis könyvtár: %s\n" % odd in logtext and "paraméterek: -D%s" % odd in logtext,
              "a database path with letters beyond ASCII named as typed: %r" % err)
        # A run directory and a log directory with letters beyond ASCII: the parameter file's
        # and tav-ker.cfg's paths are named as typed, on standard error and in the log.
        run3, log3 = os.path.join(w, "futás ő"), os.path.join(w, "napló ű")
        os.makedirs(os.path.join(run3, "wqm"))
        os.makedirs(log3)
        shutil.copy(os.path.join(db, "wqm", "dbdescx.wqm"), os.path.join(run3, "wqm"))
        shutil.copy(exe, os.path.join(run3, "dorvik"))
        env3 = dict(denv, VARKONA_LOGPATH=log3)
        for body, named in (("tcp_socket = 1\n", "qvcomm#1"), (None, "Parameter file-t nem talalom")):
            if body is not None:
                with open(os.path.join(run3, "qvcomm.cfg"), "w") as f:
                    f.write(body)
            elif os.path.exists(os.path.join(run3, "qvcomm.cfg")):
                os.remove(os.path.join(run3, "qvcomm.cfg"))
            rc, out, err = run([os.path.join(run3, "dorvik"), "-D" + db], cwd=run3, env=env3)
            logtext = open(os.path.join(log3, "dorvik.log"), encoding="utf-8", errors="replace").read()
            qv = os.path.join(run3, "qvcomm.cfg")
            check(rc == 3 and named in err and "dorvik: IPX/TCPIP: " in err and qv in err.split("dorvik: ")[-1]
                  and qv in logtext and "tav-ker.cfg: %s/tav-ker.cfg\n" % run3 in logtext,
                  "a run directory with letters beyond ASCII named as typed (%s): %r" % (named, err))
        rc, out, err = run([d1, "-D" + os.path.join(w, "empty")], cwd=run1, env=denv)
        check(rc == 4 and "qvsys.dbf" in err and "ENOENT" in err, "a directory that is no database: exit 4, "
              "the missing file named: %r" % err)
        # A description module cut short (a copy broken off): exit 5, the module named on standard
        # error; sampledb names it too, with what to do.
        mod = os.path.join(run1, "wqm", "dbdescx.wqm")
        whole = open(mod, "rb").read()
        with open(mod, "wb") as f:
            f.write(whole[:1000])
        rc, out, err = run([d1, "-D" + db], cwd=run1, env=denv)
        check(rc == 5 and "nem tölthető be" in err and mod in err,
              "a damaged description module: exit 5, the module named: %r" % err)
        with open(mod, "wb") as f:
            f.write(whole)
        shutil.copytree(db, os.path.join(w, "cutmod"))
        with open(os.path.join(w, "cutmod", "wqm", "dbdescx.wqm"), "wb") as f:
            f.write(whole[:1000])
        for cmd in (["repair"], ["list"], ["user", "--no-password", "x"]):
            rc, out, err = run([sdb, cmd[0], os.path.join(w, "cutmod")] + cmd[1:], env=env)
            check(rc in (1, 3) and "cannot be loaded (damaged" in out + err and "not a database" not in out + err,
                  "sampledb %s of a database whose module is damaged names it: %r" % (cmd[0], out + err))
        # A journal the start refuses (missing, or another file in its place) on a database closed
        # cleanly: dorvik and sampledb name the repair, which mends it.
        for kind in ("missing", "a directory"):
            jdb = os.path.join(w, "nojournal " + kind.replace(" ", ""))
            shutil.copytree(db, jdb)
            jdir = os.path.join(jdb, "ment")
            for n in os.listdir(jdir):
                os.remove(os.path.join(jdir, n))
                if kind == "a directory":
                    os.mkdir(os.path.join(jdir, n))
            rc, out, err = run([d1, "-D" + jdb], cwd=run1, env=denv)
            logtext = open(os.path.join(log, "dorvik.log"), encoding="utf-8", errors="replace").read()
            check(rc == 4 and "Javítás: sampledb repair %s" % jdb in logtext,
                  "the journal %s: dorvik exit 4 naming the repair (%d): %r" % (kind, rc, logtext[-300:]))
            rc, out, err = run([sdb, "open", jdb], env=env)
            check(rc != 0 and "run sampledb repair " + jdb in out + err,
                  "the journal %s: sampledb open names the repair: %r" % (kind, out + err))
            if kind == "a directory":
                for n in os.listdir(jdir):
                    os.rmdir(os.path.join(jdir, n))
            rc, out, err = run([sdb, "repair", jdb], env=env)
            rc2, out2, err2 = run([sdb, "open", jdb], env=env)
            check(rc == 0 and rc2 == 0, "the journal %s: the repair mends it (%d, %d): %r" % (kind, rc, rc2,
                                                                                         (out + err)[-300:]))
        rc, out, err = run([d1], cwd=run1, env=denv)
        logtext = open(os.path.join(log, "dorvik.log"), encoding="utf-8", errors="replace").read()
        check("Adatbázis könyvtár:" in logtext and "alapértelmezés" in logtext,
              "without -D the log names the database directory it opens")
        check("tav-ker.cfg: nincs (nem kötelező)" in logtext, "a missing tav-ker.cfg is logged as optional")

        # ---- a running server and failed second starts --------------------------------------
        srv = subprocess.Popen([d1, "-D" + db], cwd=run1, env=denv, stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sockname = os.path.join(log, ".qv_vezer.sock")
        pidfile = os.path.join(pid, "szerver.pid")
        end = time.time() + 60
        while time.time() < end and not os.path.exists(sockname):
            time.sleep(0.05)
        ready = os.path.exists(sockname)
        check(ready and open(pidfile).read().strip() == str(srv.pid), "the server runs with its pid file and socket")
        # run2's parameter file: another free port, so that the second start reaches the database.
        os.remove(os.path.join(run2, "qvcomm.cfg"))
        run([sdb, "qvcomm", os.path.join(run2, "qvcomm.cfg"), str(free_port())])
        seconds = [
            ([d1, "-D" + db], run1, 3, "EADDRINUSE"),               # the port taken
            ([os.path.join(run2, "dorvik"), "-D" + db], run2, 4, "használja"),  # the database in use
            ([d1, "-D" + db, "-sync:foo"], run1, 11, "'foo'"),       # a bad option value
            ([d1, "-D" + db, "-Xfoo"], run1, 11, "'-Xfoo'"),        # an unknown option
            # a database directory longer than a path holds: refused, not cut to its parent
            ([d1, "-D" + db + "/" + "x" * (250 - len(db))], run1, 11, "(legfeljebb 249"),
        ]
        os.remove(os.path.join(run2, "wqm", "dbdescx.wqm"))
        seconds.append(([os.path.join(run2, "dorvik"), "-D" + db], run2, 5, "dbdescx.wqm"))  # no module
        for cmd, cwd, want, text in seconds:
            if want == 4:
                shutil.copy(os.path.join(db, "wqm", "dbdescx.wqm"), os.path.join(run2, "wqm"))
            rc, out, err = run(cmd, cwd=cwd, env=denv)
            if want == 4:
                os.remove(os.path.join(run2, "wqm", "dbdescx.wqm"))
            kept = os.path.exists(sockname) and os.path.exists(pidfile) and open(pidfile).read().strip() == str(srv.pid)
            check(rc == want and text in err and kept,
                  "second start %s: exit %d (want %d), %r on standard error, the first server's files kept" %
                  (" ".join(cmd[1:]), rc, want, text))

        # ---- rights enforced by the data service ---------------------------------------------
        sport = int([l for l in open(os.path.join(run1, "qvcomm.cfg")) if "tcp_socket" in l][0].split()[0])

        def session(acct, password):
            c = ds.Conn(sport)
            a = c.ask(ds.reg())
            if ds.code(a) == 0x810C:
                a = c.ask(ds.login(acct, password))
            return c, ds.code(a) == ds.SA_OK

        def write(c):
            return c.ask(ds.record(ds.SR_WRITE, ds.null_ref(ds.DF_KERKERD), ds.counter_body(0), ds.NO_LOCK))

        def locked_read(c):
            # The write lock (an earlier session's lock goes with its connection, a moment later).
            for _ in range(100):
                a = c.ask(ds.read_req(ref, ds.WRITE_LOCK))
                if ds.err(a) != ds.REC_WRITE_LOCKED:
                    return a
                time.sleep(0.05)
            return a

        c, ok = session("bench0", ds.PASSWORD)
        a = write(c)
        ref = a[6:12] if ds.code(a) == ds.SA_NEWREC else None
        check(ok and ref is not None, "a user with every right writes a record")
        # A catalogue record (data file 40, field 11 a repeated reference field) for the saved sets.
        a = c.ask(ds.record(ds.SR_WRITE, ds.null_ref(40), bytes([0, 0, 0]), ds.NO_LOCK))
        ref40 = a[6:12] if ds.code(a) == ds.SA_NEWREC else None
        check(ref40 is not None, "a user with every right writes a catalogue record")
        c.s.close()

        def store_set(c, rec, th):
            # srStoreSet: the members of set th appended to field 11 of rec (th 0: no set).
            a = c.ask(struct.pack("<HH", 0x0120, 0) + rec + struct.pack("<HH", 11, th))
            return 0 if ds.code(a) == ds.SA_RECORD else ds.err(a)
        rows = [
            # (account, password, operation, wanted error: 0 = allowed)
            ("reader", "Reader-Pw-1", "read", 0),
            ("reader", "Reader-Pw-1", "write", 71),
            ("reader", "Reader-Pw-1", "change", 71),
            ("reader", "Reader-Pw-1", "delete", 71),
            ("writer", "Writer-Pw-1", "write", 0),
            ("writer", "Writer-Pw-1", "change", 0),
            ("writer", "Writer-Pw-1", "delete", 71),
            ("admin", ds.PASSWORD, "delete", 0),
            # Without the read right no request hands out a record: a field query reads records too.
            ("scribe", "Scribe-Pw-1", "read", 71),
            ("scribe", "Scribe-Pw-1", "fields", 71),
            ("scribe", "Scribe-Pw-1", "write", 0),
            ("reader", "Reader-Pw-1", "fields", 0),
            # Saved sets: a store changes a record (read and write right, and the write lock); a
            # user record is never stored into, since the answer is the record whole (its password
            # hash with it); a load reads a record.
            ("reader", "Reader-Pw-1", "storeset", 71),
            ("writer", "Writer-Pw-1", "storeset", 0),
            ("admin", ds.PASSWORD, "storeset-user", 71),
            ("scribe", "Scribe-Pw-1", "loadset", 71),
            ("reader", "Reader-Pw-1", "loadset", 0),
            # Texts made from records in sets and key listings need the read right too: a listing
            # of a set of references under a display form, a set whose keys are display strings.
            ("scribe", "Scribe-Pw-1", "listing510", 71),
            ("scribe", "Scribe-Pw-1", "listing511", 0),
            ("reader", "Reader-Pw-1", "listing510", 0),
            ("scribe", "Scribe-Pw-1", "sortedset", 71),
            ("reader", "Reader-Pw-1", "sortedset", 0),
        ]
        for acct, password, op, want in rows:
            c, ok = session(acct, password)
            if not ok or ref is None:
                check(False, "%s logs in" % acct)
                continue
            if op == "read":
                a = c.ask(ds.read_req(ref, ds.NO_LOCK))
                got = 0 if ds.code(a) == ds.SA_RECORD else ds.err(a)
            elif op == "fields":
                # srQueryFields: one item asking the whole record (0x80) and its text values (0x01).
                path = ref + bytes(17)
                item = path + struct.pack("<IHHH", 0x81, 0, 0, 0xFFFF) + bytes(23) + struct.pack("<hHH", 0, 0, 0)
                a = c.ask(struct.pack("<HIH", 0x0122, 0x40000000, 1) + item)
                got = 0 if ds.code(a) == 0x8117 else ds.err(a)
            elif op == "storeset":
                # The write lock first (locks need no right), so that only the rights can refuse.
                for _ in range(100):
                    a = c.ask(ds.read_req(ref40, ds.WRITE_LOCK))
                    if ds.err(a) != ds.REC_WRITE_LOCKED:
                        break
                    time.sleep(0.05)
                s = c.ask(struct.pack("<HHH", 0x0005, 511, 1) + ref40)
                got = store_set(c, ref40, struct.unpack("<H", s[2:4])[0]) if ds.code(s) == 0x8002 else -1
            elif op == "storeset-user":
                c.s.close()
                c = ds.Conn(sport)
                c.ask(ds.reg())
                a = c.ask(ds.login(acct, password))
                got = store_set(c, a[6:12], 0)
            elif op == "loadset":
                a = c.ask(struct.pack("<HH", 0x0121, 0) + ref40 + struct.pack("<HH", 11, 0))
                got = 0 if ds.code(a) == 0x8002 else ds.err(a)
            elif op.startswith("listing"):
                # A set of the catalogue record (no record strings), then srGetExpKeys under the form.
                s = c.ask(struct.pack("<HHH", 0x0005, 511, 1) + ref40)
                th = struct.unpack("<H", s[2:4])[0] if ds.code(s) == 0x8002 else 0
                a = c.ask(struct.pack("<HhhhBH", 0x030E, th, 0, 10, 0, int(op[7:])) + bytes(12) + b"\0")
                got = 0 if ds.code(a) == 0x8307 else ds.err(a)
            elif op == "sortedset":
                a = c.ask(struct.pack("<HHH", 0x0005, 510, 1) + ref40)
                got = 0 if ds.code(a) == 0x8002 else ds.err(a)
            elif op == "write":
                a = write(c)
                got = 0 if ds.code(a) == ds.SA_NEWREC else ds.err(a)
            elif op == "change":
                a = locked_read(c)
                got = ds.err(a)
                if not got:
                    a = c.ask(ds.record(ds.SR_CHANGE, ref, ds.counter_body(7), ds.NO_LOCK))
                    got = 0 if ds.code(a) == ds.SA_OK else ds.err(a)
            else:
                locked_read(c)
                a = c.ask(struct.pack("<H", 0x0204) + ref + struct.pack("<H", 0))
                got = 0 if ds.code(a) == ds.SA_OK else ds.err(a)
            check(got == want, "%s %s: error %d (want %d)" % (acct, op, got, want))
            c.s.close()
        c, ok = session("locked", "")
        check(not ok, "an account made with --no-password cannot log in")

        # skarvel with a configuration others may read: warned on standard error (and in its log).
        sk = os.path.join(run1, "skarvel")
        shutil.copy(os.path.join(bindir, "skarvel"), sk)
        cfg = os.path.join(run1, "skarvel.cfg")
        with open(cfg, "w") as f:
            f.write("servertcp=127.0.0.1:%d\nuser=reader\npassword=Reader-Pw-1\nlogfile=%s\n"
                    % (sport, os.path.join(log, "skarvel.log")))
        os.chmod(cfg, 0o644)
        rc, out, err = run([sk, "--count", "KERESS SZAVAK=opera"], cwd=run1, env=dict(env, HOME=w))
        check("más is olvashatja" in err and "chmod 600" in err,
              "skarvel warns on standard error about a readable skarvel.cfg: %r" % err[:200])

        srv.send_signal(signal.SIGTERM)
        rc = srv.wait(60)
        check(rc == 2 and not os.path.exists(sockname) and not os.path.exists(pidfile),
              "the server's clean stop removes its own files (exit %d)" % rc)
    finally:
        shutil.rmtree(w, ignore_errors=True)
    print("%d failed" % len(FAILS))
    return 1 if FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
