#!/usr/bin/env python3
"""Another program of the archive writing to its SQLite database while a run goes on: one
row every 20 ms into a table of its own, each INSERT committed at once, through Python's
sqlite3 with a 1 s busy timeout (SQLite's standard busy handler, as such programs have).

    other_writer.py DATABASE

Prints "ready" once its table is there, writes until its standard input is closed, then
prints one JSON line: writes, failures, the first failure's message, the longest write in
milliseconds."""
import json
import sqlite3
import sys
import threading
import time


def main():
    db = sqlite3.connect(sys.argv[1], timeout=1.0, isolation_level=None)
    db.execute("CREATE TABLE IF NOT EXISTS bench_other_program (n INTEGER, at REAL)")
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    print("ready", flush=True)
    writes = failures = 0
    first_failure = ""
    longest = 0.0
    while not stop.is_set():
        start = time.perf_counter()
        try:
            db.execute("INSERT INTO bench_other_program VALUES (?, ?)", (writes, time.time()))
        except sqlite3.Error as e:
            failures += 1
            first_failure = first_failure or str(e)
        longest = max(longest, time.perf_counter() - start)
        writes += 1
        stop.wait(0.020)
    db.close()
    print(json.dumps({"writes": writes, "failures": failures, "first_failure": first_failure,
                      "longest_ms": longest * 1000.0}), flush=True)


if __name__ == "__main__":
    main()
