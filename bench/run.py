#!/usr/bin/env python3
"""Whole-run benchmarks of dbrecover, with the micro-benchmarks, in one table.

Called by bench/run.sh, which builds first. Every whole run is a separate process on a
warm page cache; its wall time and peak resident memory come from wait4. Each figure is
the median of --runs runs.

The picture-folder files of (a), (b), (d), (e), the window run, the floors and the
baseline are real-shaped: every header is that of a real CT (--template, by default
pydicom's CT_small.dcm: private groups, sequences) with its identifiers, dates and size
replaced, and 512 x 512 x 16 pixels. (a) and (b) run a second time on files with the
sample generator's own short header (140 x 140).
"""
import argparse
import glob
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SIZES = {
    # pic: patients, studies per patient, images per study (real-shaped 512 x 512 CT files,
    # and as many generated 140 x 140 ones);
    # medium: 512 x 512 images; growth: images registered before, files registered then.
    # compressed: images of each compressed medium.
    "full": dict(pic=(200, 5, 20), medium=2000, growth=(1000, 200000), growth_files=(50, 5, 20),
                 compressed="500"),
    "small": dict(pic=(5, 5, 20), medium=100, growth=(1000, 5000), growth_files=(2, 5, 20),
                  compressed="40"),
}
MB = 1024 * 1024
RSS_BASE = 64 * MB
REAL = "real CT header"
GENERATED = "generated header"


def default_template():
    """pydicom's CT_small.dcm, as the Debian package installs it. Found by another
    process: importing pydicom here would grow this one, and the peak RSS that wait4
    reports for a child counts the memory of the parent it was forked from."""
    found = subprocess.run(["/usr/bin/python3", "-c",
                            "import os, pydicom; print(os.path.dirname(pydicom.__file__))"],
                           capture_output=True, text=True)
    folder = found.stdout.strip() or "/usr/lib/python3/dist-packages/pydicom"
    return os.path.join(folder, "data", "test_files", "CT_small.dcm")


def log(text):
    print(text, file=sys.stderr, flush=True)


def run_timed(cmd, stdout_path=None, env=None, check=True):
    """Runs a process; returns (seconds, peak RSS in bytes, exit status)."""
    out = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.PIPE, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    err = proc.stderr.read().decode("latin-1")
    proc.stderr.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if stdout_path:
        out.close()
    if check and proc.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed ({proc.returncode}): {err[-2000:]}")
    return seconds, usage.ru_maxrss * 1024, proc.returncode


def summary(path):
    text = open(path, "rb").read().decode("latin-1")
    values = {}
    for key in ("Files", "Images added to DB", "Images skipped"):
        found = re.findall(rf"^{key}: (\d+)", text, re.M)
        values[key] = int(found[-1]) if found else -1
    return values


def expect(path, files, added, skipped, what):
    got = summary(path)
    want = {"Files": files, "Images added to DB": added, "Images skipped": skipped}
    if got != want:
        raise RuntimeError(f"{what}: run log says {got}, expected {want}")


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        self.app = os.path.join(self.build, "app", "dbrecover")
        self.size = SIZES[args.size]
        self.work = args.work or tempfile.mkdtemp(prefix="dbr-bench-")
        os.makedirs(self.work, exist_ok=True)
        self.rows = []  # (name, files, seconds, files_per_s, rss, rss_limit, target, met)
        self.rescans = {}  # header shape: the rows of (a) and (b)
        self.notes = []
        self.pg = None
        self.micro_rows = []
        self.beside_writer = None

    # --- installations -------------------------------------------------------------

    def make_installation(self, name, options):
        dest = os.path.join(self.work, name)
        if os.path.exists(dest):
            shutil.rmtree(dest)
        subprocess.run(["bash", os.path.join(self.top, "tools", "make_sample_installation.sh"),
                        dest, self.build, "--ct-only", *options],
                       check=True, stdout=subprocess.DEVNULL)
        db = os.path.join(dest, "main", "DB", "archive.sqlite")
        shutil.copy(db, db + ".empty")
        return dest

    def reset_db(self, dest, source=None):
        db = os.path.join(dest, "main", "DB", "archive.sqlite")
        for suffix in ("-wal", "-shm"):
            if os.path.exists(db + suffix):
                os.remove(db + suffix)
        shutil.copy(source or db + ".empty", db)
        for old in glob.glob(os.path.join(dest, "main", "PRG", "RecoverLog", "*")):
            os.remove(old)

    def warm(self, folder):
        self.settle()
        run_timed([os.path.join(self.build, "bench", "dbr_floor"), folder])

    @staticmethod
    def settle():
        """Writes what the installations left dirty in the page cache: the kernel's
        writeback of gigabytes of new files would otherwise run beside the first timed
        runs and slow them by a third."""
        os.sync()

    def headless(self, dest, kind, registry=None, out_name="out.txt"):
        out = os.path.join(dest, out_name)
        seconds, rss, _ = run_timed([self.app, "--headless", "--registry",
                                     registry or os.path.join(dest, "registry.ini"),
                                     "--type", kind], stdout_path=out)
        return seconds, rss, out

    # --- table ---------------------------------------------------------------------

    def add_row(self, name, files, times, rsses, log_bytes, target_text, met):
        seconds = statistics.median(times)
        rss = max(rsses)
        limit = RSS_BASE + log_bytes
        self.rows.append(dict(name=name, files=files, seconds=seconds,
                              rate=files / seconds if seconds > 0 else 0.0, rss=rss,
                              limit=limit, target=target_text,
                              met=met if met is None else (met and rss <= limit)))
        r = self.rows[-1]
        log(f"  {name}: {files} files, median {seconds:.3f} s, {r['rate']:.0f} files/s, "
            f"peak RSS {rss / MB:.1f} MB (limit {limit / MB:.1f} MB)")
        return r

    # --- the benchmarks ------------------------------------------------------------

    def micro(self, ct_file, real_file, prg):
        log("micro-benchmarks")
        self.settle()
        out = os.path.join(self.work, "micro.json")
        min_time = "0.05" if self.args.size == "small" else "0.5"
        subprocess.run([os.path.join(self.build, "bench", "dbr_micro"), "--ct", ct_file,
                        "--real-ct", real_file, "--prg", prg, "--benchmark_format=json",
                        f"--benchmark_out={out}",
                        f"--benchmark_min_time={min_time}", "--benchmark_repetitions=3",
                        "--benchmark_report_aggregates_only=true"],
                       check=True, stdout=subprocess.DEVNULL)
        results = json.load(open(out))["benchmarks"]
        # (name, time, unit, elements of the header, seconds per element): CPU time, or the
        # wall time of a benchmark that measures it (its name ends in /real_time).
        self.micro_rows = [(b["run_name"],
                            b["real_time"] if b["run_name"].endswith("/real_time")
                            else b["cpu_time"],
                            b["time_unit"], b.get("elements"), b.get("per_element"))
                           for b in results if b.get("aggregate_name") == "median"]

    def pic_runs(self, dest, files, shape):
        """(a) and (b) on one installation; the rows of real-shaped files carry the targets."""
        pic = os.path.join(dest, "main", "PIC")
        self.warm(pic)
        log(f"(a) fresh picture-folder rescan, (b) the same again, {shape}")
        fresh_t, fresh_r, again_t, again_r = [], [], [], []
        log_bytes = 0
        for _ in range(self.args.runs):
            self.reset_db(dest)
            t, r, out = self.headless(dest, "pic")
            expect(out, files, files, 0, "fresh rescan")
            fresh_t.append(t)
            fresh_r.append(r)
            log_bytes = max(log_bytes, os.path.getsize(out))
            t, r, out = self.headless(dest, "pic", out_name="again.txt")
            expect(out, files, 0, files, "repeat rescan")
            again_t.append(t)
            again_r.append(r)
        real = shape == REAL
        fresh = self.add_row(f"(a) fresh pic rescan, SQLite, {shape}", files, fresh_t, fresh_r,
                             log_bytes, ">= 15,000 files/s, >= 30 x pydicom" if real else "",
                             None)
        again = self.add_row(f"(b) repeat pic rescan (all skipped), {shape}", files, again_t,
                             again_r, os.path.getsize(os.path.join(dest, "again.txt")),
                             ">= 30,000 files/s" if real else "",
                             files / statistics.median(again_t) >= 30000 if real else None)
        self.rescans[shape] = (fresh, again)
        if real:
            self.fresh = fresh

    def writer_runs(self, dest, files):
        """(a2) the fresh rescan of (a) while another program writes a row every 20 ms into
        the same SQLite file (bench/other_writer.py: Python's sqlite3, a 1 s busy timeout);
        none of its writes may fail, none may wait longer than 0.5 s."""
        pic = os.path.join(dest, "main", "PIC")
        self.warm(pic)
        log("(a2) fresh picture-folder rescan, another program writing every 20 ms")
        db = os.path.join(dest, "main", "DB", "archive.sqlite")
        times, rsses, others = [], [], []
        log_bytes = 0
        for _ in range(self.args.runs):
            self.reset_db(dest)
            other = subprocess.Popen(["/usr/bin/python3",
                                      os.path.join(self.top, "bench", "other_writer.py"), db],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            try:
                if other.stdout.readline().strip() != "ready":
                    raise RuntimeError("other_writer.py did not start")
                t, r, out = self.headless(dest, "pic")
            finally:
                other.stdin.close()
                result = other.stdout.readline()
                other.wait()
            others.append(json.loads(result))
            expect(out, files, files, 0, "fresh rescan beside another writer")
            times.append(t)
            rsses.append(r)
            log_bytes = max(log_bytes, os.path.getsize(out))
        writes = sum(o["writes"] for o in others)
        failures = sum(o["failures"] for o in others)
        longest = max(o["longest_ms"] for o in others)
        ok = failures == 0 and longest <= 500 and writes > 0
        self.beside_writer = self.add_row(
            "(a2) fresh pic rescan, SQLite, another program writing every 20 ms", files, times,
            rsses, log_bytes, "its writes all succeed, longest wait <= 0.5 s", ok)
        first = next((o["first_failure"] for o in others if o["failures"]), "")
        self.notes.append(f"the other program of (a2): {writes} writes in {len(others)} runs, "
                          f"{failures} failed{' (' + first + ')' if first else ''}, "
                          f"longest wait {longest:.0f} ms")

    SHARE_OPEN_MS = 2

    def share_runs(self, dest, files):
        """(g) and (h): the files of (a) over a network share whose every open waits
        SHARE_OPEN_MS (bench/slow_share.cpp, a FUSE pass-through), fresh and repeat; the
        registry's NetPicPath names the share, as an installation's does."""
        if not os.path.exists("/dev/fuse"):
            self.notes.append("share rows not measured: this machine has no /dev/fuse")
            return
        log(f"(g) fresh pic rescan over a share ({self.SHARE_OPEN_MS} ms per open), "
            "(h) the same again")
        mount = os.path.join(self.work, "share")
        os.makedirs(mount, exist_ok=True)
        share = subprocess.Popen([os.path.join(self.build, "bench", "dbr_slow_share"),
                                  os.path.join(dest, "main", "PIC"), mount,
                                  str(self.SHARE_OPEN_MS), "-f"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            for _ in range(100):
                if os.path.ismount(mount) or share.poll() is not None:
                    break
                time.sleep(0.05)
            if not os.path.ismount(mount):
                # A machine (a container) that does not let FUSE mount: no share rows.
                share.kill()
                why = share.communicate()[1].decode("latin-1").strip()
                self.notes.append(f"share rows not measured: the share did not mount ({why})")
                return
            registry = os.path.join(self.work, "registry-share.ini")
            text = open(os.path.join(dest, "registry.ini")).read()
            small = os.path.join(dest, "main", "SMALLPIC")
            os.makedirs(small, exist_ok=True)
            text = re.sub(r"(?m)^MainDir=.*$", lambda m: f"{m.group(0)}\nNetPicPath={mount}/\n"
                          f"NetSmallPicPath={small}/", text)
            open(registry, "w").write(text)
            fresh_t, fresh_r, again_t, again_r = [], [], [], []
            log_bytes = again_bytes = 0
            for _ in range(self.args.runs):
                self.reset_db(dest)
                t, r, out = self.headless(dest, "pic", registry=registry, out_name="share.txt")
                expect(out, files, files, 0, "fresh rescan over the share")
                fresh_t.append(t)
                fresh_r.append(r)
                log_bytes = max(log_bytes, os.path.getsize(out))
                t, r, out = self.headless(dest, "pic", registry=registry,
                                          out_name="share-again.txt")
                expect(out, files, 0, files, "repeat rescan over the share")
                again_t.append(t)
                again_r.append(r)
                again_bytes = max(again_bytes, os.path.getsize(out))
            ms = self.SHARE_OPEN_MS
            self.add_row(f"(g) fresh pic rescan over a share, {ms} ms per open", files, fresh_t,
                         fresh_r, log_bytes, ">= 10,000 files/s",
                         files / statistics.median(fresh_t) >= 10000)
            self.add_row(f"(h) repeat pic rescan over a share, {ms} ms per open", files,
                         again_t, again_r, again_bytes, ">= 10,000 files/s",
                         files / statistics.median(again_t) >= 10000)
        finally:
            subprocess.run(["fusermount3", "-u", mount], stderr=subprocess.DEVNULL)
            try:
                share.wait(timeout=10)
            except subprocess.TimeoutExpired:
                share.kill()
                share.wait()

    def table_rows(self):
        """The rows of the archive tables once the picture folder is registered."""
        pat, stud, img = self.size["pic"]
        return pat + pat * stud + pat * stud * img

    def export_runs(self, dest, rows, database, registry=None):
        """(f) `dbrecover --export-paradox` of the tables a fresh rescan has just filled:
        rows/s over every row of every table; the keyed tables must have their primary
        index beside them."""
        log(f"(f) Paradox export, {database}")
        folder = os.path.join(self.work, "paradox-export")
        times, rsses = [], []
        for _ in range(self.args.runs):
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            out = os.path.join(self.work, "export.txt")
            t, r, _ = run_timed([self.app, "--export-paradox", folder, "--registry",
                                 registry or os.path.join(dest, "registry.ini")],
                                stdout_path=out)
            m = re.search(r"^Exported 6 tables, (\d+) rows, 0 rows skipped$", open(out).read(),
                          re.M)
            if not m or int(m.group(1)) != rows:
                raise RuntimeError(f"Paradox export: {open(out).read()[-2000:]}")
            for table in ("DICPAT", "DICSTUD", "DICBILD"):
                if not os.path.exists(os.path.join(folder, table + ".PX")):
                    raise RuntimeError(f"Paradox export: no {table}.PX")
            times.append(t)
            rsses.append(r)
        rate = rows / statistics.median(times)
        self.add_row(f"(f) Paradox export, {database} (rows)", rows, times, rsses, 0,
                     ">= 5,000 rows/s", rate >= 5000)

    def floor_runs(self, dest, files):
        """The floors and the pydicom baseline on the files of (a)."""
        pic = os.path.join(dest, "main", "PIC")
        self.warm(pic)
        log("floor: open, read 48 KB, close")
        floor_t = []
        for _ in range(self.args.runs):
            t, r, _ = run_timed([os.path.join(self.build, "bench", "dbr_floor"), pic],
                                stdout_path=os.path.join(self.work, "floor.txt"))
            floor_t.append(t)
        self.floor = statistics.median(floor_t)
        self.add_row("floor: open, read 48 KB, close", files, floor_t, [r], 0, "", None)

        # The database's floor: the same patients, studies and images, the statements a
        # rescan needs run straight through SQLite (no files, no parsing, no engine).
        log("floor: SQLite statements only")
        db_t, db_r, look_t, look_r = [], [], [], []
        pat, stud, img = self.size["pic"]
        floor_db = os.path.join(self.work, "floor.sqlite")
        for _ in range(self.args.runs):
            for suffix in ("-wal", "-shm"):
                if os.path.exists(floor_db + suffix):
                    os.remove(floor_db + suffix)
            shutil.copy(os.path.join(dest, "main", "DB", "archive.sqlite.empty"), floor_db)
            exe = os.path.join(self.build, "bench", "dbr_db_floor")
            args = [exe, floor_db, str(pat), str(stud), str(img)]
            t, r, _ = run_timed(args, stdout_path=os.path.join(self.work, "dbfloor.txt"))
            db_t.append(t)
            db_r.append(r)
            t, r, _ = run_timed(args + ["--lookups-only"],
                                stdout_path=os.path.join(self.work, "dbfloor.txt"))
            look_t.append(t)
            look_r.append(r)
        self.db_floor = statistics.median(db_t)
        self.add_row("floor: SQLite alone, lookups and one commit per image", files, db_t, db_r,
                     0, "", None)
        self.add_row("floor: SQLite alone, lookups only", files, look_t, look_r, 0, "", None)

        if self.args.baseline_runs > 0:
            log("pydicom baseline")
            py_t, py_r = [], []
            for _ in range(self.args.baseline_runs):
                db = os.path.join(self.work, "pydicom.sqlite")
                for suffix in ("", "-wal", "-shm"):
                    if os.path.exists(db + suffix):
                        os.remove(db + suffix)
                out = os.path.join(self.work, "pydicom.txt")
                t, r, _ = run_timed(["/usr/bin/python3",
                                     os.path.join(self.top, "bench", "pydicom_indexer.py"),
                                     pic, db], stdout_path=out)
                expect(out, files, files, 0, "pydicom baseline")
                py_t.append(t)
                py_r.append(r)
            self.pydicom = statistics.median(py_t)
            self.add_row("baseline: pydicom + sqlite3 indexer", files, py_t, py_r, 0, "", None)
        else:
            self.pydicom = None
        rate = self.fresh["rate"]
        ok = rate >= 15000 and (self.pydicom is None or self.pydicom / self.fresh["seconds"] >= 30)
        self.fresh["met"] = ok and self.fresh["rss"] <= self.fresh["limit"]

    def window_runs(self, dest, files):
        exe = os.path.join(self.build, "bench", "dbr_window_bench")
        if not os.path.exists(exe):
            self.notes.append("window run not measured: built without the window")
            return
        log("(a) in the window (Qt offscreen), taking turns with headless runs")
        self.settle()
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        times, rsses, headless = [], [], []
        # Each window run has a headless run of the same files beside it, so that a drift
        # of the machine's speed between the two falls on both alike.
        for _ in range(self.args.runs):
            self.reset_db(dest)
            t, _, out = self.headless(dest, "pic", out_name="window-headless.txt")
            expect(out, files, files, 0, "headless run beside the window run")
            headless.append(t)
            self.reset_db(dest)
            out = os.path.join(self.work, "window.txt")
            _, r, _ = run_timed([exe, os.path.join(dest, "registry.ini"), "pic"],
                                stdout_path=out, env=env)
            m = re.search(r"files (\d+) added (\d+) skipped (\d+) seconds ([0-9.]+)",
                          open(out).read())
            if not m or int(m.group(2)) != files:
                raise RuntimeError(f"window run: {open(out).read()}")
            times.append(float(m.group(4)))
            rsses.append(r)
        ratio = statistics.median(headless) / statistics.median(times)
        self.add_row("(a) in the window, Qt offscreen", files, times, rsses,
                     self.fresh["limit"] - RSS_BASE, ">= 90% of headless", ratio >= 0.9)
        self.notes.append(f"window / headless speed: {ratio:.0%} (the window's figure is the "
                          "run alone, the headless figure the whole process, run in turns)")

    def medium_rescans(self, dest, images, what):
        """Fresh medium rescans of the installation: times, peak RSS and the largest log."""
        self.warm(os.path.join(dest, "medium"))
        times, rsses = [], []
        log_bytes = 0
        for _ in range(self.args.runs):
            self.reset_db(dest)
            shutil.rmtree(os.path.join(dest, "main", "SMALLPIC"), ignore_errors=True)
            os.makedirs(os.path.join(dest, "main", "SMALLPIC"))
            t, r, out = self.headless(dest, "medium")
            expect(out, images, images, 0, f"medium rescan, {what}")
            icons = sum(len(f) for _, _, f in os.walk(os.path.join(dest, "main", "SMALLPIC")))
            if icons != images:
                raise RuntimeError(f"{what}: {icons} icons for {images} images")
            if "Pixel data not decoded" in open(out, "rb").read().decode("latin-1"):
                raise RuntimeError(f"{what}: a frame was not decoded (see {out})")
            times.append(t)
            rsses.append(r)
            log_bytes = max(log_bytes, os.path.getsize(out))
        return times, rsses, log_bytes

    def medium_runs(self, dest, images):
        log("(c) fresh medium rescan with icons")
        times, rsses, log_bytes = self.medium_rescans(dest, images, "uncompressed")
        rate = images / statistics.median(times)
        self.add_row("(c) fresh medium rescan with icons, 512 x 512", images, times, rsses,
                     log_bytes, ">= 1,500 images/s", rate >= 1500)

    # Compressed media: the medium's 512 x 512 x 16 CT images transcoded by DCMTK and GDCM,
    # and made 8-bit RGB for JPEG baseline. (label, key, target images/s or None)
    COMPRESSED = [("JPEG lossless", "jpeg-lossless", 100), ("JPEG-LS", "jpeg-ls", 100),
                  ("JPEG 2000", "jpeg-2000", 50), ("RGB JPEG baseline", "rgb-baseline", None)]

    def make_rgb(self, paths):
        """Each CT made an 8-bit RGB picture PATH.rgb, as the icon tests make theirs: in a
        process of its own, so that numpy and pydicom do not swell this one (whose size
        every later child's peak RSS would report from before its exec)."""
        script = ("import sys\nsys.path.insert(0, sys.argv[1])\nimport reference_icon\n"
                  "for path in sys.argv[2:]:\n"
                  "    reference_icon.enlarge(path, path + '.rgb', 1, rgb=True)\n")
        subprocess.run(["/usr/bin/python3", "-c", script,
                        os.path.join(self.top, "tests", "imaging"), *paths], check=True)

    @staticmethod
    def transcode(key, path, tmp):
        if key == "rgb-baseline":
            cmd = ["dcmcjpeg", "+eb", path + ".rgb", tmp]
        else:
            cmd = {"jpeg-lossless": ["dcmcjpeg", "+e1"], "jpeg-ls": ["dcmcjpls", "+el"],
                   "jpeg-2000": ["gdcmconv", "--j2k"]}[key] + [path, tmp]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.replace(tmp, path)
        if key == "rgb-baseline":
            os.remove(path + ".rgb")

    def compressed_runs(self, options, images):
        for label, key, target in self.COMPRESSED:
            log(f"(c) fresh medium rescan with icons, {label}: transcoding {images} files")
            dest = self.make_installation("medium-" + key, options)
            medium = os.path.join(dest, "medium")
            paths = sorted(glob.glob(os.path.join(medium, "i*.000")))
            if key == "rgb-baseline":
                self.make_rgb(paths)
            for path in paths:
                self.transcode(key, path, os.path.join(self.work, "transcoded.tmp"))
            times, rsses, log_bytes = self.medium_rescans(dest, images, label)
            rate = images / statistics.median(times)
            self.add_row(f"(c) fresh medium rescan with icons, 512 x 512, {label}", images,
                         times, rsses, log_bytes,
                         f">= {target} images/s" if target else "(none)",
                         rate >= target if target else None)
            if not self.args.keep:
                shutil.rmtree(dest, ignore_errors=True)

    def prefill(self, db, images, files_db):
        """Registers `images` images of their own patients and studies by SQL."""
        import sqlite3
        con = sqlite3.connect(db)
        con.execute("PRAGMA journal_mode=WAL")
        memo = ("SeriesUID=2.25.77.{s}.1\r\nSeriesNumber=1\r\nStudyID={s}\r\n"
                "StudyUID=2.25.77.{s}\r\nStudyDate=01.02.2003\r\nModality=CT\r\nFrames=0\r\n")
        with con:
            per_study, per_patient = 20, 5
            studies = (images + per_study - 1) // per_study
            patients = (studies + per_patient - 1) // per_patient
            con.executemany(
                'INSERT INTO "DICPAT.DB" ("Patnr", "Name", "Id", "Vorname", "Geburtstag", '
                '"Geschlecht", "Datum", "Bemerkung", "Status", "Status1") '
                "VALUES (?, ?, ?, ?, '1950-01-01', 'M', '2003-02-01', '', 1, 0)",
                ((p + 1, f"PREFILL{p:07d}", f"P{p:09d}", "TEST") for p in range(patients)))
            con.executemany(
                'INSERT INTO "DICSTUD.DB" ("Vnr", "Zugriffsnummer", "Patnr", "Id", "Datum", '
                '"Frei1") VALUES (?, ?, ?, ?, \'2003-02-01\', ?)',
                ((s + 1, str(s), s // per_patient + 1, str(s), f"2.25.77.{s}")
                 for s in range(studies)))
            con.executemany(
                'INSERT INTO "DICBILD.DB" ("BildNr", "bilddatum", "bemerkung", "bildname", '
                '"Patnr", "Vnr", "kleinbild", "Seriesnumber", "bildmemo") '
                "VALUES (?, '2003-02-01', '', ?, ?, ?, ?, '', ?)",
                ((i + 1, f"i9{i:06d}.000", (i // per_study) // per_patient + 1,
                  i // per_study + 1, f"S9{i:06d}.000", memo.format(s=i // per_study))
                 for i in range(images)))
        con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        con.close()

    def growth_runs(self, dest, files):
        log(f"(d) growth: {files:,} files with few and with many images registered")
        pic = os.path.join(dest, "main", "PIC")
        self.warm(pic)
        counts = self.size["growth"]
        sources = {}
        for before in counts:
            sources[before] = os.path.join(self.work, f"prefill-{before}.sqlite")
            shutil.copy(os.path.join(dest, "main", "DB", "archive.sqlite.empty"), sources[before])
            self.prefill(sources[before], before, sources[before])
        # The start-up (libraries, data dictionary, tables) on the same tables: a medium
        # run over an empty folder.
        empty = os.path.join(self.work, "empty-medium")
        os.makedirs(empty, exist_ok=True)
        open(os.path.join(empty, "worm.dat"), "w").write("EMPTY\r\n")
        times = {before: [] for before in counts}
        rsses = {before: [] for before in counts}
        starts = {before: [] for before in counts}
        log_bytes = {before: 0 for before in counts}
        # The runs of the two tables take turns, so that a drift of the machine's speed
        # over the minutes of the benchmark falls on both alike.
        for _ in range(self.args.runs):
            for before in counts:
                self.reset_db(dest, sources[before])
                t, r, out = self.headless(dest, "pic")
                expect(out, files, files, 0, f"growth run after {before}")
                times[before].append(t)
                rsses[before].append(r)
                log_bytes[before] = max(log_bytes[before], os.path.getsize(out))
                self.reset_db(dest, sources[before])
                t, _, out = run_timed([self.app, "--headless", "--registry",
                                       os.path.join(dest, "registry.ini"), "--type", "medium",
                                       "--medium", empty],
                                      stdout_path=os.path.join(self.work, "empty.txt"))
                starts[before].append(t)
        per_file = {}
        for before in counts:
            row = self.add_row(f"(d) {files:,} files, {before:,} images registered before",
                               files, times[before], rsses[before], log_bytes[before], "", None)
            start = statistics.median(starts[before])
            per_file[before] = (row["seconds"] - start) / files
            self.notes.append(f"growth, {before:,} registered: start-up {start:.3f} s, "
                              f"{per_file[before] * 1e6:.0f} us per file after it")
            os.remove(sources[before])
        few, many = counts
        ratio = per_file[many] / per_file[few]
        self.rows[-1]["target"] = f"per file <= 1.3 x the time with {few:,}"
        self.rows[-1]["met"] = ratio <= 1.3 and self.rows[-1]["rss"] <= self.rows[-1]["limit"]
        self.notes.append(f"growth: time per file (start-up taken off) with {many:,} "
                          f"registered is {ratio:.2f} x the time with {few:,}")

    # --- PostgreSQL ------------------------------------------------------------------

    def start_pg(self):
        bins = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
        if not bins:
            raise RuntimeError("PostgreSQL server binaries not found (install postgresql)")
        bindir = os.path.dirname(bins[-1])
        folder = tempfile.mkdtemp(prefix="dbr-bench-pg-")
        user = {}
        if os.geteuid() == 0:
            import pwd
            pw = pwd.getpwnam("nobody")
            os.chown(folder, pw.pw_uid, pw.pw_gid)
            user = dict(user=pw.pw_uid, group=pw.pw_gid, extra_groups=[])
        os.chmod(folder, 0o700)
        data = os.path.join(folder, "data")
        subprocess.run([os.path.join(bindir, "initdb"), "-D", data, "-U", "postgres", "-A",
                        "trust", "-E", "UTF8", "--locale=C"], check=True,
                       stdout=subprocess.DEVNULL, **user)
        port = "5499"
        subprocess.run([os.path.join(bindir, "pg_ctl"), "-D", data, "-l",
                        os.path.join(folder, "server.log"), "-w", "-o",
                        f"-k {folder} -p {port} -c listen_addresses=''", "start"],
                       check=True, stdout=subprocess.DEVNULL, **user)
        self.pg = dict(bindir=bindir, folder=folder, data=data, port=port, user=user)
        return f"postgresql:///bench?host={folder}&port={port}&user=postgres"

    def stop_pg(self):
        if not self.pg:
            return
        subprocess.run([os.path.join(self.pg["bindir"], "pg_ctl"), "-D", self.pg["data"], "-m",
                        "immediate", "-w", "stop"], stdout=subprocess.DEVNULL,
                       **self.pg["user"])
        shutil.rmtree(self.pg["folder"], ignore_errors=True)
        self.pg = None

    def psql(self, database, sql):
        subprocess.run([os.path.join(self.pg["bindir"], "psql"), "-q", "-h", self.pg["folder"],
                        "-p", self.pg["port"], "-U", "postgres", "-d", database, "-c", sql],
                       check=True, stdout=subprocess.DEVNULL)

    def psql_value(self, database, sql):
        return subprocess.run([os.path.join(self.pg["bindir"], "psql"), "-qtA", "-h",
                               self.pg["folder"], "-p", self.pg["port"], "-U", "postgres",
                               "-d", database, "-c", sql],
                              check=True, capture_output=True, text=True).stdout.strip()

    def fresh_pg_tables(self, dest, registry):
        self.psql("bench", "DROP SCHEMA public CASCADE; CREATE SCHEMA public")
        subprocess.run([self.app, "--create-tables", "--registry", registry],
                       check=True, stdout=subprocess.DEVNULL)
        for old in glob.glob(os.path.join(dest, "main", "PRG", "RecoverLog", "*")):
            os.remove(old)

    def pg_runs(self, dest, files):
        log("(e) fresh picture-folder rescan on PostgreSQL")
        self.settle()
        uri = self.start_pg()
        try:
            self.psql("postgres", "CREATE DATABASE bench")
            registry = os.path.join(self.work, "registry-pg.ini")
            text = open(os.path.join(dest, "registry.ini")).read()
            text = re.sub(r"(?m)^(dicomdb|DicomQueue)=.*$", lambda m: f"{m.group(1)}={uri}", text)
            open(registry, "w").write(text)
            times, rsses = [], []
            log_bytes = 0
            for _ in range(self.args.runs):
                self.psql("bench", "DROP SCHEMA public CASCADE; CREATE SCHEMA public")
                subprocess.run([self.app, "--create-tables", "--registry", registry],
                               check=True, stdout=subprocess.DEVNULL)
                for old in glob.glob(os.path.join(dest, "main", "PRG", "RecoverLog", "*")):
                    os.remove(old)
                t, r, out = self.headless(dest, "pic", registry=registry, out_name="pg.txt")
                expect(out, files, files, 0, "PostgreSQL rescan")
                times.append(t)
                rsses.append(r)
                log_bytes = max(log_bytes, os.path.getsize(out))
            rate = files / statistics.median(times)
            alone = statistics.median(times)
            self.add_row("(e) fresh pic rescan, PostgreSQL", files, times, rsses, log_bytes,
                         ">= 5,000 files/s", rate >= 5000)
            self.export_runs(dest, self.table_rows(), "PostgreSQL", registry)
            self.pg_stations(dest, files, registry, alone)
            self.pg_parts(dest, files, registry)
            self.pg_scaling(dest, files, text)
        finally:
            self.stop_pg()

    def pg_stations(self, dest, files, registry, alone):
        """Two stations at once over the same files: the time until both have ended."""
        log("(e2) two stations at once, fresh picture-folder rescan on PostgreSQL")
        times, rsses = [], []
        log_bytes = 0
        for _ in range(self.args.runs):
            self.psql("bench", "DROP SCHEMA public CASCADE; CREATE SCHEMA public")
            subprocess.run([self.app, "--create-tables", "--registry", registry],
                           check=True, stdout=subprocess.DEVNULL)
            outs = [os.path.join(dest, f"pg-station{i}.txt") for i in (1, 2)]
            start = time.perf_counter()
            procs = []
            for out in outs:
                with open(out, "wb") as f:
                    procs.append(subprocess.Popen([self.app, "--headless", "--registry", registry,
                                                   "--type", "pic"], stdout=f,
                                                  stderr=subprocess.DEVNULL))
            for proc in procs:
                _, status, usage = os.wait4(proc.pid, 0)
                if os.waitstatus_to_exitcode(status) != 0:
                    raise RuntimeError("a station's run failed")
                rsses.append(usage.ru_maxrss * 1024)
            times.append(time.perf_counter() - start)
            added = 0
            for out in outs:
                got = summary(out)
                if got["Files"] != files or got["Images added to DB"] + got["Images skipped"] != files:
                    raise RuntimeError(f"two stations: run log says {got}, expected {files} files")
                added += got["Images added to DB"]
                log_bytes = max(log_bytes, os.path.getsize(out))
            if added != files:
                raise RuntimeError(f"two stations added {added} images, expected {files}")
            count = self.psql_value("bench", 'SELECT COUNT(*) FROM "DICBILD.DB"')
            if count != str(files):
                raise RuntimeError(f"two stations left {count} image rows, expected {files}")
        both = statistics.median(times)
        self.add_row("(e2) two stations at once, PostgreSQL (both done)", files, times, rsses,
                     log_bytes, "", None)
        self.notes.append(f"two stations at once on PostgreSQL: {files / both:,.0f} files/s "
                          f"registered by both together, one alone {files / alone:,.0f} "
                          f"files/s; each image, patient and study once")

    def pg_parts(self, dest, files, registry):
        """Two stations at once that share the picture tree (--part 1/2 and --part 2/2, each
        over half the picture folders), in turns with one station alone over the whole
        tree; fresh tables for each. Afterwards every image is in the image table once."""
        log("(e2) two stations at once with --part 1/2 and 2/2, beside one alone, PostgreSQL")
        alone_t, both_t, rsses = [], [], []
        log_bytes = 0
        for _ in range(self.args.runs):
            self.fresh_pg_tables(dest, registry)
            t, _, out = self.headless(dest, "pic", registry=registry, out_name="pg-alone.txt")
            expect(out, files, files, 0, "one station alone")
            alone_t.append(t)

            self.fresh_pg_tables(dest, registry)
            outs = [os.path.join(dest, f"pg-part{k}.txt") for k in (1, 2)]
            errs = [os.path.join(dest, f"pg-part{k}.err") for k in (1, 2)]
            start = time.perf_counter()
            procs = []
            for k, (out, err) in enumerate(zip(outs, errs), start=1):
                with open(out, "wb") as o, open(err, "wb") as e:
                    procs.append(subprocess.Popen([self.app, "--headless", "--registry", registry,
                                                   "--type", "pic", "--part", f"{k}/2"],
                                                  stdout=o, stderr=e))
            for proc, err in zip(procs, errs):
                _, status, usage = os.wait4(proc.pid, 0)
                if os.waitstatus_to_exitcode(status) != 0:
                    raise RuntimeError(f"a part's run failed: {open(err).read()[-2000:]}")
                rsses.append(usage.ru_maxrss * 1024)
            both_t.append(time.perf_counter() - start)
            visited = 0
            for k, out in enumerate(outs, start=1):
                with open(out, "rb") as f:
                    first = f.readline().decode("latin-1").rstrip("\n")
                if first != f"Part {k} of 2: 128 of 256 folders":
                    raise RuntimeError(f"part {k}/2: the run log begins with {first!r}")
                got = summary(out)
                if got["Images skipped"] != 0 or got["Images added to DB"] != got["Files"]:
                    raise RuntimeError(f"part {k}/2: run log says {got}, expected every file added")
                visited += got["Files"]
                log_bytes = max(log_bytes, os.path.getsize(out))
            if visited != files:
                raise RuntimeError(f"parts 1/2 and 2/2 visited {visited} files, expected {files}")
            rows = self.psql_value("bench", 'SELECT COUNT(*), COUNT(DISTINCT "bildname") '
                                            'FROM "DICBILD.DB"')
            if rows != f"{files}|{files}":
                raise RuntimeError(f"parts 1/2 and 2/2 left image rows (all|distinct) {rows}, "
                                   f"expected {files} once each")
        both = statistics.median(both_t)
        alone = statistics.median(alone_t)
        self.add_row("(e2) two stations at once, --part 1/2 and 2/2, PostgreSQL (both done)",
                     files, both_t, rsses, log_bytes, "", None)
        self.notes.append(f"two stations sharing the tree (--part 1/2 and 2/2) on PostgreSQL: "
                          f"{files / both:,.0f} files/s together, one alone over the same tree "
                          f"{files / alone:,.0f} files/s (in turns with them): {alone / both:.2f} "
                          f"x one alone; each image once")

    def pg_scaling(self, dest, files, registry_text):
        """1, 2 and 4 stations at once with --part K/N over the tree (whose patients lie in
        all folders), fresh tables each time, on the server's socket and through a link that
        passes each chunk on 0.2 ms late in each direction (bench/delay_proxy). Files/s of all
        together, the ratio to one alone, each station's share of time waiting for a lock
        (bench/pg_waits samples the server's sessions every millisecond), the round trips per
        file (the chunks the stations sent through the link), and the check that every
        patient, study and image row is there once."""
        pat, stud, _ = self.size["pic"]
        socket = os.path.join(self.pg["folder"], f".s.PGSQL.{self.pg['port']}")
        conninfo = f"host={self.pg['folder']} port={self.pg['port']} user=postgres dbname=postgres"
        for link in ("socket", "0.2 ms link"):
            alone = None
            for n in (1, 2, 4):
                log(f"(e3) {n} station(s) with --part, PostgreSQL over the {link}")
                times, rsses, shares, trips = [], [], [], []
                log_bytes = 0
                for _ in range(self.args.runs):
                    self.fresh_pg_tables(dest, os.path.join(self.work, "registry-pg.ini"))
                    proxy = None
                    uri = f"postgresql:///bench?host={self.pg['folder']}&port={self.pg['port']}"
                    if link != "socket":
                        proxy = subprocess.Popen(
                            [os.path.join(self.build, "bench", "delay_proxy"), socket, "200"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                        uri = f"postgresql://postgres@127.0.0.1:{proxy.stdout.readline().strip()}/bench"
                    registry = os.path.join(self.work, "registry-pg-link.ini")
                    open(registry, "w").write(re.sub(r"(?m)^(dicomdb|DicomQueue)=.*$",
                                                     lambda m: f"{m.group(1)}={uri}&user=postgres"
                                                     if "?" in uri else f"{m.group(1)}={uri}",
                                                     registry_text))
                    watcher = subprocess.Popen(
                        [os.path.join(self.build, "bench", "pg_waits"), conninfo, "bench", "1000"],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                    outs = [os.path.join(dest, f"pg-scale{k}.txt") for k in range(1, n + 1)]
                    start = time.perf_counter()
                    procs = []
                    for k, out in enumerate(outs, start=1):
                        part = ["--part", f"{k}/{n}"] if n > 1 else []
                        with open(out, "wb") as f:
                            procs.append(subprocess.Popen(
                                [self.app, "--headless", "--registry", registry, "--type", "pic",
                                 *part], stdout=f, stderr=subprocess.DEVNULL,
                                env=dict(os.environ, PGAPPNAME=f"station{k}")))
                    for proc in procs:
                        _, status, usage = os.wait4(proc.pid, 0)
                        if os.waitstatus_to_exitcode(status) != 0:
                            raise RuntimeError(f"{n} stations over the {link}: a run failed")
                        rsses.append(usage.ru_maxrss * 1024)
                    times.append(time.perf_counter() - start)
                    waited, _ = watcher.communicate("")
                    for line in waited.split("\n"):
                        fields = line.split()
                        if len(fields) == 3 and int(fields[1]) > 0:
                            shares.append(int(fields[2]) / int(fields[1]))
                    if proxy:
                        counted, _ = proxy.communicate("")
                        sent = int(counted.split()[1])
                        trips.append(sent / files)
                    visited = 0
                    for out in outs:
                        got = summary(out)
                        if got["Images skipped"] != 0 or got["Images added to DB"] != got["Files"]:
                            raise RuntimeError(f"{n} stations: run log says {got}")
                        visited += got["Files"]
                        log_bytes = max(log_bytes, os.path.getsize(out))
                    rows = self.psql_value(
                        "bench", 'SELECT (SELECT COUNT(*) FROM "DICPAT.DB"), '
                                 '(SELECT COUNT(DISTINCT "Id") FROM "DICPAT.DB"), '
                                 '(SELECT COUNT(*) FROM "DICSTUD.DB"), '
                                 '(SELECT COUNT(DISTINCT "Frei1") FROM "DICSTUD.DB"), '
                                 '(SELECT COUNT(*) FROM "DICBILD.DB"), '
                                 '(SELECT COUNT(DISTINCT "bildname") FROM "DICBILD.DB")')
                    want = f"{pat}|{pat}|{pat * stud}|{pat * stud}|{files}|{files}"
                    if visited != files or rows != want:
                        raise RuntimeError(f"{n} stations over the {link}: {visited} files, rows "
                                           f"(patients, studies, images, each all|distinct) "
                                           f"{rows}, expected {want}")
                rate = files / statistics.median(times)
                if n == 1:
                    alone = rate
                ratio = rate / alone
                share = max(shares) if shares else 0.0
                trip = f", {statistics.median(trips):.3f} round trips per file" if trips else ""
                if link == "socket":
                    target = {1: "not slower than before", 2: ">= 1.6 x one", 4: ">= 2.5 x one"}[n]
                    met = None if n == 1 else ratio >= (1.6 if n == 2 else 2.5)
                else:
                    target = {1: ">= 3,000 files/s", 2: "", 4: ">= 3 x one"}[n]
                    met = rate >= 3000 if n == 1 else (ratio >= 3 if n == 4 else None)
                if met is not None:
                    met = met and share < 0.05
                self.add_row(f"(e3) {n} station(s), --part, PostgreSQL over the {link} "
                             f"(all done)", files, times, rsses, log_bytes,
                             target + ("; " if target else "") + "lock waits < 5 %", met)
                self.notes.append(f"{n} station(s) over the {link}: {rate:,.0f} files/s together, "
                                  f"{ratio:.2f} x one alone; longest share of a station's time "
                                  f"waiting for a lock {share:.1%}{trip}; every patient, study "
                                  f"and image once")

    # --- output --------------------------------------------------------------------

    def machine(self):
        model = "unknown CPU"
        try:
            for line in open("/proc/cpuinfo"):
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
        except OSError:
            pass
        load = os.getloadavg()
        return (f"{model}, {os.cpu_count()} cores, {platform.system()} "
                f"{platform.release()}, load average {load[0]:.2f} {load[1]:.2f} "
                f"{load[2]:.2f}")

    def print_table(self, load_before):
        p = print
        p(f"Machine: {self.machine()} (load at start {load_before[0]:.2f})")
        p(f"Size: {self.args.size}; medians of {self.args.runs} runs; warm page cache; "
          f"peak RSS limit = 64 MB + the run log's text")
        p()
        p("| Micro-benchmark | Time (median; CPU, wall for /real_time) | Elements | Per element |")
        p("|---|---:|---:|---:|")
        for name, t, unit, elements, per_element in self.micro_rows:
            count = f"{elements:,.0f}" if elements else ""
            each = f"{per_element * 1e9:,.0f} ns" if per_element else ""
            p(f"| {name} | {t:,.2f} {unit} | {count} | {each} |")
        p()
        p("| Whole run | Files | Median s | Files/s | Peak RSS MB (limit) | Target | Met |")
        p("|---|---:|---:|---:|---:|---|---|")
        for r in self.rows:
            met = "" if r["met"] is None else ("yes" if r["met"] else "NO")
            limit = f" ({r['limit'] / MB:.0f})" if r["limit"] > RSS_BASE or r["target"] else ""
            p(f"| {r['name']} | {r['files']:,} | {r['seconds']:.3f} | {r['rate']:,.0f} | "
              f"{r['rss'] / MB:.1f}{limit} | {r['target']} | {met} |")
        p()
        fresh = self.fresh["seconds"]
        p(f"Fresh rescan (a) against the floor: {self.floor / fresh:.2f} of the floor's speed "
          f"(ours {fresh:.3f} s, floor {self.floor:.3f} s)")
        p(f"Fresh rescan (a) against SQLite alone: {self.db_floor / fresh:.2f} of its speed "
          f"(ours {fresh:.3f} s, SQLite alone {self.db_floor:.3f} s)")
        if self.beside_writer:
            beside = self.beside_writer["seconds"]
            p(f"Fresh rescan beside another writer (a2) against the floor: "
              f"{self.floor / beside:.2f} of the floor's speed (ours {beside:.3f} s); "
              f"against (a) alone: {fresh / beside:.2f} of its speed")
        if self.pydicom:
            p(f"Fresh rescan (a) against pydicom: {self.pydicom / fresh:.1f} x faster "
              f"(ours {fresh:.3f} s, pydicom {self.pydicom:.3f} s)")
        if REAL in self.rescans and GENERATED in self.rescans:
            (real_a, real_b), (gen_a, gen_b) = self.rescans[REAL], self.rescans[GENERATED]
            p(f"Real CT header against the generated one: (a) {real_a['rate']:,.0f} against "
              f"{gen_a['rate']:,.0f} files/s, (b) {real_b['rate']:,.0f} against "
              f"{gen_b['rate']:,.0f} files/s")
        for note in self.notes:
            p(note[0].upper() + note[1:])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--size", choices=sorted(SIZES), default="full")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--baseline-runs", type=int, default=None,
                        help="runs of the pydicom baseline (default: as --runs)")
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", help="folder for the installations (default: a new one in /tmp)")
    parser.add_argument("--keep", action="store_true", help="keep the installations")
    parser.add_argument("--no-postgres", action="store_true")
    parser.add_argument("--only", choices=["all", "sqlite"], default="all",
                        help="sqlite: only the picture-folder rescans of real-shaped files "
                             "into SQLite, alone and beside another writer, and the floors")
    parser.add_argument("--template",
                        help="the real CT whose header the picture-folder files get "
                             "(default: pydicom's CT_small.dcm)")
    args = parser.parse_args()
    if args.baseline_runs is None:
        args.baseline_runs = args.runs
    if args.template is None:
        args.template = default_template()
    load_before = os.getloadavg()
    bench = Bench(args)
    size = bench.size
    try:
        log(f"installations in {bench.work}")
        pat, stud, img = size["pic"]
        if not os.path.isfile(args.template):
            raise RuntimeError(f"{args.template} is missing (install python3-pydicom)")
        real = ["--template", args.template, "--rows", "512", "--cols", "512"]
        pic = bench.make_installation("pic", ["--patients", str(pat), "--studies-per-patient",
                                              str(stud), "--images-per-study", str(img),
                                              "--medium-images", "0", *real])
        files = pat * stud * img
        if args.only == "sqlite":
            bench.pic_runs(pic, files, REAL)
            bench.writer_runs(pic, files)
            bench.floor_runs(pic, files)
            bench.print_table(load_before)
            return
        generated = bench.make_installation("pic-generated", [
            "--patients", str(pat), "--studies-per-patient", str(stud), "--images-per-study",
            str(img), "--rows", "140", "--cols", "140", "--medium-images", "0"])
        medium_options = [
            "--patients", "20", "--images-per-study", "0", "--medium-images", str(size["medium"]),
            "--medium-images-per-study", "20", "--rows", "512", "--cols", "512", "--seed", "2"]
        med = bench.make_installation("medium", medium_options)
        gp, gs, gi = size["growth_files"]
        grow = bench.make_installation("growth", [
            "--patients", str(gp), "--studies-per-patient", str(gs), "--images-per-study",
            str(gi), "--medium-images", "0", "--seed", "3", *real])
        ct = sorted(glob.glob(os.path.join(med, "medium", "i*.000")))[0]
        real_ct = sorted(glob.glob(os.path.join(pic, "main", "PIC", "*", "*", "i*.000")))[0]
        bench.micro(ct, real_ct, os.path.join(med, "main", "PRG"))
        bench.pic_runs(pic, files, REAL)
        bench.writer_runs(pic, files)
        bench.export_runs(pic, bench.table_rows(), "SQLite")  # the tables (a) filled
        bench.share_runs(pic, files)
        bench.pic_runs(generated, files, GENERATED)
        if not args.keep:
            shutil.rmtree(generated)  # its disk space and page cache
        bench.floor_runs(pic, files)
        bench.window_runs(pic, files)
        bench.medium_runs(med, size["medium"])
        compressed = size["compressed"]
        bench.compressed_runs([compressed if o == str(size["medium"]) else o
                               for o in map(str, medium_options)], int(compressed))
        bench.growth_runs(grow, gp * gs * gi)
        if not args.no_postgres:
            bench.pg_runs(pic, files)
        bench.print_table(load_before)
    finally:
        bench.stop_pg()
        if not args.keep and not args.work:
            shutil.rmtree(bench.work, ignore_errors=True)


if __name__ == "__main__":
    main()
