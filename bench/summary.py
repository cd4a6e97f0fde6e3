#!/usr/bin/env python3
"""Prints the summary table of `make bench`: each operation beside its floor, with the ratio
and the goal, as a Markdown table.

Usage: summary.py BENCH_JSON [--tmpfs JSON] [--peak FILE ...] [--python FILE] [--python-tmpfs FILE]
  BENCH_JSON      Google Benchmark's --benchmark_out (JSON), homes on the usual disk
  --tmpfs         the same for the storage benchmarks with homes on a tmpfs
  --peak          outputs of `qor_bench --qor-peak-memory=ROUTE` (sending and receiving routes)
  --python        output of bench/spool_enqueue.py (and --python-tmpfs on the tmpfs)
Exits with 1 when a benchmark was skipped with an error or a part of the table is missing.
"""
import argparse
import json
import re
import statistics

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
# The counters of the spool listing benchmarks besides floor_ns and ratio (its first row).
LISTING_COUNTERS = ("total_ns", "floor_total_ns", "peak_kib", "floor_peak_kib")
LISTINGS = ("spool_list_1m", "spool_list_1m_json")
# The counters of the live benchmarks with receipts besides floor_ns and ratio: the other
# floors of a small message, and the rates and TIME_WAIT counts of sixteen senders.
LIVE_COUNTERS = ("kept_open_floor_ns", "lookup_floor_ns", "lookup_kept_open_floor_ns", "checked_floor_ns", "rate_min", "rate_max", "floor_rate_min",
                 "floor_rate_max", "time_wait", "floor_time_wait", "messages_per_round", "messages_sent",
                 "qor_receipt_ns", "qor_plain_ns")
COUNTERS = LISTING_COUNTERS + LIVE_COUNTERS
RECEIPT_SMALL = "live_receipt_small_paired/200"
PLAIN_SMALL = "live_plain_small_paired/200"
SENDERS_16 = "live_receipt_16_senders"
ZMQ = "zmq_socket_per_message_paired/200"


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
                 "bps": entry.get("bytes_per_second"),
                 "floor_ns": entry.get("floor_ns"), "ratio": entry.get("ratio"),
                 "frame_bytes": entry.get("frame_bytes"), **{key: entry.get(key) for key in COUNTERS}}
        if entry.get("run_type") == "aggregate":
            if entry.get("aggregate_name") == "median":
                medians[name] = value
        else:
            runs.setdefault(name, []).append(value)
    results = {name: {"error": text} for name, text in errors.items()}
    for name, values in runs.items():
        results[name] = {key: mean_of(values, key)
                         for key in ("ns", "bps", "floor_ns", "ratio", "frame_bytes", *COUNTERS)}
    results.update(medians)
    return results


def mean_of(values, key):
    present = [v[key] for v in values if v[key] is not None]
    return statistics.mean(present) if present else None


def load_average(path):
    with open(path) as f:
        return json.load(f).get("context", {}).get("load_avg")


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
    parser.add_argument("--tmpfs", help="the storage benchmarks run again on a tmpfs")
    parser.add_argument("--peak", action="append", default=[])
    parser.add_argument("--python")
    parser.add_argument("--python-tmpfs")
    args = parser.parse_args()

    disk = load_benchmarks(args.bench_json)
    tmpfs = load_benchmarks(args.tmpfs) if args.tmpfs else {}
    python = {"disk": load_python(args.python), "tmpfs": load_python(args.python_tmpfs)}
    if python["disk"]:
        disk["python_spool_enqueue"] = python["disk"]
    if python["tmpfs"]:
        tmpfs["python_spool_enqueue"] = python["tmpfs"]
    disk["goal_5ms"] = tmpfs["goal_5ms"] = {"ns": 5e6, "bps": None}
    rows = []

    def row(label, ours, floor, floor_is, goal="", rate=False, on_tmpfs=True):
        tmpfs_ratio = ratio(tmpfs.get(ours), tmpfs.get(floor), rate) if on_tmpfs and tmpfs else "—"
        rows.append((label, cell(disk.get(ours), rate), cell(disk.get(floor), rate), floor_is,
                     ratio(disk.get(ours), disk.get(floor), rate), tmpfs_ratio, goal))

    # A listing's whole run and its peak memory, beside the floor's, before its entry becomes
    # the time to its first row below.
    for name in LISTINGS:
        listing = disk.get(name)
        if listing and "error" not in listing and listing.get("total_ns"):
            disk[name + "_total"] = {"ns": listing["total_ns"], "bps": None}
            disk[name + "_total_floor"] = {"ns": listing["floor_total_ns"], "bps": None}
            disk[name + "_peak"] = {"ns": None, "bps": None, "kib": listing["peak_kib"]}
            disk[name + "_peak_floor"] = {"ns": None, "bps": None, "kib": listing["floor_peak_kib"]}
    # The other floors of a small message with its receipt, and what sixteen senders saw,
    # before their entries become ours and the floor's below.
    senders = {}
    for where, results in (("disk", disk), ("tmpfs", tmpfs)):
        small = results.get(RECEIPT_SMALL)
        if small and "error" not in small:
            for floor in ("kept_open", "lookup", "lookup_kept_open", "checked"):
                if small.get(floor + "_floor_ns"):
                    results[f"{RECEIPT_SMALL}_{floor}_floor"] = {"ns": small[floor + "_floor_ns"], "bps": None}
        plain = results.get(PLAIN_SMALL)
        if plain and "error" not in plain and plain.get("checked_floor_ns"):
            results[PLAIN_SMALL + "_checked_floor"] = {"ns": plain["checked_floor_ns"], "bps": None}
        # qor's two live roads, in turns with ZeroMQ, beside it as their baseline.
        zmq = results.get(ZMQ)
        if zmq and "error" not in zmq and zmq.get("qor_receipt_ns"):
            results[ZMQ + "_qor_receipt"] = {"ns": zmq["qor_receipt_ns"], "bps": None}
            results[ZMQ + "_qor_plain"] = {"ns": zmq["qor_plain_ns"], "bps": None}
        many = results.get(SENDERS_16)
        if many and "error" not in many and many.get("rate_min"):
            senders[where] = dict(many)
    # The 5 % goals are judged on the paired runs: ours and the floor in turns, so that the
    # disk's and the machine's slow spells weigh on both.
    for results in (disk, tmpfs):
        for name in ("spool_enqueue_paired", "spool_enqueue_checked_paired", "spool_take_paired", "spool_pending_1m_vs_10",
                     "deliver_message_live_small_paired/200", "deliver_message_live_small_checked_paired/200",
                     "deliver_message_live_paired/67108864", "listener_receive_paired/200",
                     RECEIPT_SMALL, "live_plain_small_paired/200", SENDERS_16,
                     "listener_receive_paired/65536", "qor_agents_paired/10000", "qor_agents_paired/100000",
                     "qor_prune_paired/50000", *LISTINGS):
            paired = results.get(name)
            if paired and "error" not in paired and paired.get("floor_ns"):
                ours_ns, floor_ns = paired["floor_ns"] * paired["ratio"], paired["floor_ns"]
                size = paired.get("frame_bytes")
                results[name] = {"ns": ours_ns, "bps": size * 1e9 / ours_ns if size else None,
                                 "peak_kib": paired.get("peak_kib"), "floor_peak_kib": paired.get("floor_peak_kib")}
                results[name + "_floor"] = {"ns": floor_ns, "bps": size * 1e9 / floor_ns if size else None}
    row("spool_enqueue, 1 KiB, existing spool (in turns with the floor)", "spool_enqueue_paired",
        "spool_enqueue_paired_floor", "raw C: open sequence + insert + close", "≤ 1.05 ×")
    row("spool_enqueue, 1 KiB, existing spool (in turns with the floor of every step)", "spool_enqueue_checked_paired",
        "spool_enqueue_checked_paired_floor", "the same + lstat of the home's places + the marker", "≤ 1.05 ×")
    row("spool_enqueue, 1 KiB, existing spool", "spool_enqueue", "raw_open_sequence_insert",
        "raw C: open sequence + insert + close (run apart)")
    row("spool_enqueue, 1 KiB, existing spool", "spool_enqueue", "raw_insert_kept_open",
        "raw C: insert on a kept-open connection", "for the record")
    row("spool_take of 1000 waiting rows, 1 KiB each (in turns with the floor)", "spool_take_paired",
        "spool_take_paired_floor", "raw C: the same open sequence, statements and unlink", "≤ 1.1 ×")
    row("spool_pending, 10 waiting among 1M rows (in turns with 10 rows)", "spool_pending_1m_vs_10",
        "spool_pending_1m_vs_10_floor", "spool_pending on a spool of 10 rows", "≤ 2 ×")
    for name, form in zip(LISTINGS, ("", " --json")):
        row(f"qor spool list{form} of 1M rows: time to its first row (in turns with the floor)", name,
            name + "_floor", "raw C: the same SELECT, rows printed with printf (a process of its own)", "≤ 100 ms",
            on_tmpfs=False)
        row(f"qor spool list{form} of 1M rows: the whole listing", name + "_total", name + "_total_floor",
            "raw C: the same SELECT, rows printed with printf", on_tmpfs=False)
        ours_peak = disk.get(name + "_peak", {}).get("kib")
        floor_peak = disk.get(name + "_peak_floor", {}).get("kib")
        rows.append((f"qor spool list{form} of 1M rows: peak memory of the process",
                     f"{ours_peak / 1024:.1f} MiB" if ours_peak else "not run",
                     f"{floor_peak / 1024:.1f} MiB" if floor_peak else "not run",
                     "raw C listing (ru_maxrss)",
                     f"+{(ours_peak - floor_peak) / 1024:.1f} MiB" if ours_peak and floor_peak else "n/a",
                     "—", "< 50 MB"))
    row("deliver_message, spool path, 1 KiB", "deliver_message_spool", "raw_registry_lookup_spool_insert",
        "raw C: registry lookup + spool sequence")
    row("deliver_message, live, 200 B (in turns with the floor)", "deliver_message_live_small_paired/200",
        "deliver_message_live_small_paired/200_floor",
        "raw C registry sequence + plain socket: connect + one write + close", "≤ 1.05 ×")
    row("deliver_message, live, 200 B (in turns with the floor of every step)",
        "deliver_message_live_small_checked_paired/200", "deliver_message_live_small_checked_paired/200_floor",
        "the same + the home's places, the row's registration, the mark's look, the listener's owner", "≤ 1.05 ×")
    row("deliver_message, live, 1 KiB", "deliver_message_live/1024", "raw_send/1024",
        "plain socket: connect + send + close", on_tmpfs=False)
    row("deliver_message, live, 1 KiB", "deliver_message_live/1024", "raw_registry_lookup_send/1024",
        "raw C registry lookup + plain socket send", on_tmpfs=False)
    row("deliver_message, live, 64 MiB (in turns with the floor)", "deliver_message_live_paired/67108864",
        "deliver_message_live_paired/67108864_floor", "plain socket: connect + send + close", "≥ 90 %",
        rate=True, on_tmpfs=False)
    row("deliver_message, live, 64 MiB", "deliver_message_live/67108864", "raw_send/67108864",
        "plain socket: connect + send + close (run apart)", rate=True, on_tmpfs=False)
    row("deliver_message, live, 64 MiB", "deliver_message_live/67108864", "raw_registry_lookup_send/67108864",
        "raw C registry lookup + plain socket send", rate=True, on_tmpfs=False)

    receipt_label = "deliver_message to a running Inbox, live with its receipt, 200 B (in turns with the floors)"
    row(receipt_label, RECEIPT_SMALL, RECEIPT_SMALL + "_floor",
        "plain sockets + raw C: connect, one write; a receiver thread accepts, reads, open sequence + insert + "
        "close, writes the receipt; read it, close", "≤ 1.1 ×")
    row(receipt_label, RECEIPT_SMALL, RECEIPT_SMALL + "_lookup_floor",
        "the same floor after the raw C registry sequence, as the sender reads the row", "for the record")
    row(receipt_label, RECEIPT_SMALL, RECEIPT_SMALL + "_kept_open_floor",
        "the same floor with the receiver's database connection kept open", "for the record")
    row(receipt_label, RECEIPT_SMALL, RECEIPT_SMALL + "_lookup_kept_open_floor",
        "the registry read and the receiver's connection kept open, as a running inbox keeps it", "for the record")
    row(receipt_label, RECEIPT_SMALL, RECEIPT_SMALL + "_checked_floor",
        "every step raw: the home's places, the row with its registration, the mark, the owners of the listener "
        "and of each peer, the kept connection", "≤ 1.1 ×")
    row("deliver_message to a plain AgentListener, live, 200 B, until received (in turns with the floor)",
        "live_plain_small_paired/200", "live_plain_small_paired/200_floor",
        "raw C registry sequence + connect, one write, close; raw accept + read of length and text", on_tmpfs=False)
    row("deliver_message to a plain AgentListener, live, 200 B, until received (in turns with the floor of every "
        "step)", "live_plain_small_paired/200", PLAIN_SMALL + "_checked_floor",
        "the same + the home's places, the row's registration, the mark's look, the owners of the listener and "
        "of the peer", "≤ 1.08 ×", on_tmpfs=False)
    row("deliver_message to a running Inbox with its receipt, 200 B, beside ZeroMQ (in turns)", ZMQ + "_qor_receipt",
        ZMQ, "ZeroMQ (libzmq): a REQ socket per message, connect, send, the REP side's one-byte answer, close",
        "≤ 0.67 ×")
    row("deliver_message to a plain AgentListener, 200 B, until received, beside ZeroMQ (in turns)",
        ZMQ + "_qor_plain", ZMQ, "the same ZeroMQ round", "for the record")
    row("16 senders at once to one Inbox, 200 B with receipts: time per message (in turns with the floor)",
        SENDERS_16, SENDERS_16 + "_floor", "16 floor senders to the floor receiver above (one connection at a time)")

    def rates(where, prefix):
        many = senders.get(where)
        if not many:
            return "not run"
        return f"{many[prefix + 'rate_min']:.0f}–{many[prefix + 'rate_max']:.0f} msg/s"

    def rate_ratio(where):
        many = senders.get(where)
        if not many or not many.get("floor_rate_min") or not many.get("rate_min"):
            return "n/a" if where == "disk" else "—"
        return f"{many['rate_min'] / many['floor_rate_min']:.2f} × (slowest rounds)"
    rows.append(("16 senders at once to one Inbox: messages per second, slowest and fastest round",
                 rates("disk", ""), rates("disk", "floor_"), "the same rounds of the floor",
                 rate_ratio("disk"), rate_ratio("tmpfs"), ""))

    def time_wait(prefix):
        many = senders.get("disk")
        if not many or many.get(prefix + "time_wait") is None:
            return "n/a"
        sent = f" for {many['messages_sent']:.0f} messages" if many.get("messages_sent") else ""
        return f"{many[prefix + 'time_wait']:.0f}{sent}"
    # TIME_WAIT lasts a minute: the count after the last round holds every round's connections.
    rows.append(("16 senders at once to one Inbox: sockets in TIME_WAIT on its port after the last round",
                 time_wait(""), time_wait("floor_"), "the floor receiver's port (/proc/net/tcp, tcp6: state 06)",
                 "—", "—", "for the record"))

    for size, label in ((200, "200 B"), (65536, "64 KiB")):
        name = f"listener_receive_paired/{size}"
        row(f"AgentListener::receive, 16 live frames of {label} (in turns with the floor)", name, name + "_floor",
            "raw accept + read of length and text on a blocking socket", "≥ 0.9 × its rate (≤ 1.11 ×)",
            on_tmpfs=False)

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
                 "—", "≤ about 1 MiB"))
    # Receiving needs a buffer of the frame's length, which the floor has too: the goal is
    # that the listener adds little beyond it.
    ours, floor = peaks.get("listener_receive"), peaks.get("raw_receive")
    rows.append(("peak memory of one 64 MiB live frame received by AgentListener, beyond the sent body",
                 f"{ours['beyond_body_kib'] / 1024:.2f} MiB" if ours else "not run",
                 f"{floor['beyond_body_kib'] / 1024:.2f} MiB" if floor else "not run",
                 "plain socket read into a buffer of the frame's length (VmHWM)",
                 f"{(ours['beyond_body_kib'] - floor['beyond_body_kib']) / 1024:+.2f} MiB" if ours and floor else "n/a",
                 "—", "≤ 70 MiB"))

    row("qor agents, 100k rows, human form (in turns with the floor)", "qor_agents_paired/100000",
        "qor_agents_paired/100000_floor", "raw C: the same selects, kill(pid, 0) per row, printf", "≤ 1.1 ×",
        on_tmpfs=False)
    row("qor agents, 10k rows, human form (in turns with the floor)", "qor_agents_paired/10000",
        "qor_agents_paired/10000_floor", "raw C: the same selects, kill(pid, 0) per row, printf", on_tmpfs=False)
    small, large = disk.get("qor_agents_paired/10000"), disk.get("qor_agents_paired/100000")

    def peaks_of(key):
        if not small or not large or "error" in small or "error" in large or not small.get(key):
            return "not run"
        return f"{small[key] / 1024:.1f} → {large[key] / 1024:.1f} MiB"
    rows.append(("peak memory of qor agents, 10k → 100k rows", peaks_of("peak_kib"), peaks_of("floor_peak_kib"),
                 "the floor's process (ru_maxrss)",
                 f"+{(large['peak_kib'] - small['peak_kib']) / 1024:.1f} MiB for 90k more rows"
                 if peaks_of("peak_kib") != "not run" else "n/a", "—", "flat"))
    row("qor prune of 50k rows of ended processes (in turns with the floor)", "qor_prune_paired/50000",
        "qor_prune_paired/50000_floor", "raw C: one transaction of conditional deletes", on_tmpfs=False)

    row("load_sync_settings, 5 top-level members", "load_sync_settings", "raw_read_parse_settings",
        "read file + nlohmann::ordered_json::parse")
    row("save_sync_settings, 5 top-level members", "save_sync_settings", "raw_replace_settings_file",
        "platform::replace_file of the same bytes")
    row("render_sync_prompt above the 500 ms wait, gh answers at once", "render_sync_prompt_above_grace",
        "gh_available_above_grace", "the gh probe alone, above its wait")
    row("render_sync_prompt above the 500 ms wait, gh answers at once", "render_sync_prompt_above_grace",
        "goal_5ms", "the goal", "< 5 ms")
    if python["disk"]:
        label = f"Python {python['disk']['python']} sqlite3, the same enqueue per message"
    else:
        label = "Python sqlite3, the same enqueue per message"
    row(label, "python_spool_enqueue", "spool_enqueue", "our spool_enqueue")

    for name, path in (("disk", args.bench_json), ("tmpfs", args.tmpfs)):
        if path and load_average(path):
            print(f"load average at the start of the {name} run: "
                  + ", ".join(f"{x:.2f}" for x in load_average(path)))
    print()
    header = ("operation", "ours", "floor", "floor is", "ratio", "ratio on tmpfs", "goal")
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for r in rows:
        print("| " + " | ".join(r) + " |")

    skipped = {f"{name}{where}": r["error"] for where, results in (("", disk), (" (tmpfs)", tmpfs))
               for name, r in results.items() if "error" in r}
    for name, text in sorted(skipped.items()):
        print(f"skipped {name}: {text}")
    missing = [r[0] for r in rows if "not run" in r[1:3]]
    for label in missing:
        print(f"not run: {label}")
    # A benchmark that no longer runs is a failure even though no timing is judged.
    return 1 if skipped or missing else 0


def load_python(path):
    if not path:
        return None
    with open(path) as f:
        text = f.read().strip()
    if not text:
        return None
    entry = json.loads(text)
    return {"ns": entry["median_ns"], "bps": None, "python": entry["python"]}


if __name__ == "__main__":
    raise SystemExit(main())
