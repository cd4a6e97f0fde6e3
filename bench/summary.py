#!/usr/bin/env python3
"""Prints the summary table of `make bench`: each operation beside its floor, with the ratio
and the goal, as a Markdown table.

Usage: summary.py BENCH_JSON [--peak FILE ...] [--python FILE]
  BENCH_JSON   Google Benchmark's --benchmark_out (JSON)
  --peak       outputs of `qor_bench --qor-peak-memory=ROUTE`
  --python     output of bench/spool_enqueue.py
Exits with 1 when a benchmark was skipped with an error or a part of the table is missing.
"""
import argparse
import json
import re
import statistics

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def base_name(run_name):
    """spool_enqueue/iterations:1/real_time -> spool_enqueue"""
    return re.sub(r"/(iterations:\d+|real_time|manual_time|repeats:\d+)", "", run_name)


def load_benchmarks(path):
    """name -> {"ns": time per operation, "bps": bytes per second or None} or {"error": text}.
    The median of the repetitions when there are several, otherwise the mean of the runs."""
    with open(path) as f:
        entries = json.load(f)["benchmarks"]
    runs, medians, errors = {}, {}, {}
    for entry in entries:
        name = base_name(entry.get("run_name", entry["name"]))
        if entry.get("error_occurred"):
            errors[name] = entry.get("error_message", "error")
            continue
        value = {"ns": entry["real_time"] * UNIT_NS[entry.get("time_unit", "ns")],
                 "bps": entry.get("bytes_per_second")}
        if entry.get("run_type") == "aggregate":
            if entry.get("aggregate_name") == "median":
                medians[name] = value
        else:
            runs.setdefault(name, []).append(value)
    results = {name: {"error": text} for name, text in errors.items()}
    for name, values in runs.items():
        bps = [v["bps"] for v in values if v["bps"] is not None]
        results[name] = {"ns": statistics.mean(v["ns"] for v in values),
                         "bps": statistics.mean(bps) if bps else None}
    results.update(medians)
    return results


def fmt_time(ns):
    if ns is None:
        return "n/a"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if abs(ns) >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def fmt_rate(bps):
    return "n/a" if bps is None else f"{bps / 2**30:.2f} GiB/s"


def cell(result, rate=False):
    if result is None:
        return "not run"
    if "error" in result:
        return "skipped"
    return fmt_rate(result["bps"]) if rate else fmt_time(result["ns"])


def ratio(ours, floor, rate=False):
    if not ours or not floor or "error" in ours or "error" in floor:
        return "n/a"
    if rate:
        if not ours["bps"] or not floor["bps"]:
            return "n/a"
        return f"{100 * ours['bps'] / floor['bps']:.0f} % of floor"
    return f"{ours['ns'] / floor['ns']:.2f} ×"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bench_json")
    parser.add_argument("--peak", action="append", default=[])
    parser.add_argument("--python")
    args = parser.parse_args()

    b = load_benchmarks(args.bench_json)
    rows = []

    def timed(label, ours, floor, floor_is, goal=""):
        rows.append((label, cell(b.get(ours)), cell(b.get(floor)), floor_is, ratio(b.get(ours), b.get(floor)), goal))

    def rated(label, ours, floor, floor_is, goal=""):
        rows.append((label, cell(b.get(ours), True), cell(b.get(floor), True), floor_is,
                     ratio(b.get(ours), b.get(floor), True), goal))

    timed("spool_enqueue, 1 KiB, existing spool", "spool_enqueue", "raw_open_sequence_insert",
          "raw C: open sequence + insert + close", "≤ 1.05 ×")
    timed("spool_enqueue, 1 KiB, existing spool", "spool_enqueue", "raw_insert_kept_open",
          "raw C: insert on a kept-open connection", "for the record")
    timed("deliver_message, spool path, 1 KiB", "deliver_message_spool", "raw_registry_lookup_spool_insert",
          "raw C: registry lookup + spool sequence", "")
    timed("deliver_message, live, 1 KiB", "deliver_message_live/1024", "raw_send/1024",
          "plain socket: connect + send + close", "")
    timed("deliver_message, live, 1 KiB", "deliver_message_live/1024", "raw_registry_lookup_send/1024",
          "raw C registry lookup + plain socket send", "")
    rated("deliver_message, live, 64 MiB", "deliver_message_live/67108864", "raw_send/67108864",
          "plain socket: connect + send + close", "≥ 90 %")
    rated("deliver_message, live, 64 MiB", "deliver_message_live/67108864", "raw_registry_lookup_send/67108864",
          "raw C registry lookup + plain socket send", "")

    peaks = {}
    for path in args.peak:
        with open(path) as f:
            text = f.read().strip()
        if text:
            entry = json.loads(text)
            peaks[entry["route"]] = entry
    ours, floor = peaks.get("deliver_message"), peaks.get("raw_send")
    rows.append(("peak memory of one 64 MiB live send, beyond the body",
                 f"{ours['beyond_body_kib'] / 1024:.2f} MiB" if ours else "not run",
                 f"{floor['beyond_body_kib'] / 1024:.2f} MiB" if floor else "not run",
                 "plain socket send of the same frame (VmHWM)",
                 f"+{(ours['beyond_body_kib'] - floor['beyond_body_kib']) / 1024:.2f} MiB" if ours and floor else "n/a",
                 "≤ about 1 MiB"))

    timed("load_sync_settings, 5 top-level members", "load_sync_settings", "raw_read_parse_settings",
          "read file + nlohmann::ordered_json::parse", "")
    timed("save_sync_settings, 5 top-level members", "save_sync_settings", "raw_replace_settings_file",
          "platform::replace_file of the same bytes", "")

    render = b.get("render_sync_prompt_above_grace")
    goal = {"ns": 5e6, "bps": None}
    rows.append(("render_sync_prompt, gh answers at once, above the 500 ms wait", cell(render), "5 ms",
                 "the goal", ratio(render, goal), "< 5 ms"))

    if args.python:
        with open(args.python) as f:
            text = f.read().strip()
        py = json.loads(text) if text else None
        ours = b.get("spool_enqueue")
        pyres = {"ns": py["median_ns"], "bps": None} if py else None
        rows.append((f"Python {py['python'] if py else ''} sqlite3, same spool enqueue per message",
                     cell(pyres), cell(ours), "our spool_enqueue", ratio(pyres, ours), ""))

    header = ("operation", "ours", "floor", "floor is", "ratio", "goal")
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    skipped = {name: r["error"] for name, r in b.items() if "error" in r}
    for name, text in sorted(skipped.items()):
        print(f"skipped {name}: {text}")
    missing = [row[0] for row in rows if "not run" in row[1:3]]
    for label in missing:
        print(f"not run: {label}")
    # A benchmark that no longer runs is a failure even though no timing is judged.
    return 1 if skipped or missing else 0


if __name__ == "__main__":
    raise SystemExit(main())
