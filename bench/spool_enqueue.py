#!/usr/bin/env python3
"""The alternative a user would write for queuing one message in an agent's spool: the
machine's python3 and its sqlite3 module, the same open sequence, insert and marker per
message. Prints one JSON object with the time per message.

Usage: spool_enqueue.py [--messages N] [--repetitions R]
"""
import argparse
import json
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

CREATE = """CREATE TABLE IF NOT EXISTS messages (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            from_id TEXT NOT NULL,
            body TEXT NOT NULL,
            created_at INTEGER NOT NULL,
            ttl_seconds INTEGER NOT NULL DEFAULT 0,
            delivered INTEGER NOT NULL DEFAULT 0,
            deferred INTEGER NOT NULL DEFAULT 0
        )"""
MIGRATIONS = (
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
)
INSERT = ("INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
          "VALUES (?1, ?2, ?3, ?4, 0)")


def kib_body():
    """The same 1 KiB of text the C++ benchmarks send."""
    body = ""
    line = 0
    while len(body) < 1024:
        body += f"line {line}: the quick brown fox jumps over the lazy dog.\n"
        line += 1
    return body[:1024]


def spool_enqueue(perch, sender, body):
    os.makedirs(perch, exist_ok=True)
    con = sqlite3.connect(os.path.join(perch, "spool.db"), timeout=5.0, isolation_level=None)
    try:
        con.execute("PRAGMA journal_mode='WAL'")
        con.execute("PRAGMA busy_timeout=5000")
        con.execute(CREATE)
        for migration in MIGRATIONS:
            try:
                con.execute(migration)
            except sqlite3.OperationalError:
                pass  # the column is there already
        con.execute(INSERT, (sender, body, int(time.time()), 0))
    finally:
        con.close()
    with open(os.path.join(perch, ".has-messages"), "w"):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--messages", type=int, default=300)
    parser.add_argument("--repetitions", type=int, default=5)
    args = parser.parse_args()

    body = kib_body()
    home = tempfile.mkdtemp(prefix="qor-bench-py-")
    try:
        perch = os.path.join(home, "owlery", "bench-owl")
        spool_enqueue(perch, "vantil-sync-prompt", body)  # the spool exists before timing
        per_message = []
        for _ in range(args.repetitions):
            start = time.perf_counter()
            for _ in range(args.messages):
                spool_enqueue(perch, "vantil-sync-prompt", body)
            per_message.append((time.perf_counter() - start) / args.messages)
    finally:
        shutil.rmtree(home, ignore_errors=True)

    print(json.dumps({
        "name": "python_spool_enqueue",
        "python": ".".join(map(str, sys.version_info[:3])),
        "sqlite": sqlite3.sqlite_version,
        "messages": args.messages,
        "repetitions": args.repetitions,
        "median_ns": statistics.median(per_message) * 1e9,
        "per_repetition_ns": [t * 1e9 for t in per_message],
    }))


if __name__ == "__main__":
    main()
