#!/usr/bin/env python3
"""Feeds a network graph over UDP: packet i of stream s carries s * 1000 + i as a little-endian
u64 in its first 8 bytes (dravlib's extract, id and index read it back), zero-padded to the
packet length.

Sends to 127.0.0.1 only, paced (--rate datagrams per second, so the kernel's receive buffer
never overflows), and stops after its streams or after --seconds, whichever comes first
(exit status 3 when time ran out). Packets of stream s at index i go to port
--port + (s + i) % --sockets.

A fault datagram travels to the port of its own stream and index, like a packet: with several
sockets its order against the other ports' datagrams is the receivers', not the sender's.

Orders (--order): in-order; shuffled (each stream's packets permuted, --seed); interleaved
(--group streams at a time, packet i of each before packet i + 1 of any); reversed (each
stream's packets from the last to the first).

Faults, each a count spread evenly over the run and placed before the run's last datagram:
  --duplicate K     a packet sent twice in a row (never a stream's last one in send order)
  --short K         an extra datagram of half the packet length
  --long K          a packet sent 32 bytes longer than the packet length (same first bytes)
  --empty K         an extra datagram of 0 bytes
  --out-of-range K  an extra packet of index stream_packets + k, before its stream's last one
  --late K          packet 0 of streams 0 to K - 1 sent again before everything else: with
                    --first-stream F >= K these streams belong to an earlier run of the sender
                    and have completed by now

--hold-last K keeps the first K streams incomplete until everything else has been sent: the
later streams then find every slot taken and are parked, or dropped when parking is full.

--window W with --sink FILE: a stream starts only while fewer than W of this run's streams
have no line in FILE yet (the graph's sink writes one line per completed stream), so early
streams never pile up beyond what the runtime can park. --signal-pid PID --signals N sends
SIGUSR1 to PID N times spread over the run.

The kernel's drop counters of the target ports (the last column of /proc/net/udp) are read
before the first and before the last datagram: a drop ends the sender with exit status 4
and a message, since a datagram the kernel dropped would pass for a runtime fault. The last
line of standard output is a JSON summary of what was sent: datagrams per kind, and every
datagram that is not a regular packet as [kind, stream, index, length]."""
import argparse
import json
import os
import random
import signal
import socket
import struct
import sys
import time

ADDRESS = "127.0.0.1"


def kernel_drops(ports):
    """Drops of the UDP sockets bound to 127.0.0.1 on `ports`: {port: drops}."""
    wanted = {f"0100007F:{p:04X}": p for p in ports}
    found = {}
    try:
        with open("/proc/net/udp", encoding="ascii") as table:
            next(table)
            for line in table:
                fields = line.split()
                port = wanted.get(fields[1])
                if port is not None:
                    found[port] = found.get(port, 0) + int(fields[-1])
    except OSError:
        pass
    return found


def main_sequence(args, rng):
    """(stream, index) of the regular packets, in send order."""
    streams = range(args.first_stream, args.first_stream + args.streams)
    packets = args.packets
    order = []
    if args.order == "interleaved":
        group = max(1, args.group)
        for start in range(0, len(streams), group):
            members = streams[start:start + group]
            for i in range(packets):
                order.extend((s, i) for s in members)
        return order
    for s in streams:
        indexes = list(range(packets))
        if args.order == "shuffled":
            rng.shuffle(indexes)
        elif args.order == "reversed":
            indexes.reverse()
        order.extend((s, i) for i in indexes)
    return order


def hold_last(order, streams):
    """`order` with the last packet of each of `streams` moved to the end, in stream order."""
    last = {}
    for position, (s, _) in enumerate(order):
        if s in streams:
            last[s] = position
    held = [order[last[s]] for s in sorted(last)]
    kept = [entry for position, entry in enumerate(order) if position not in last.values()]
    return kept + held


def spread(count, length):
    """`count` positions in [0, length - 1), evenly spaced: never the last position."""
    if count <= 0 or length < 2:
        return []
    return [(k + 1) * (length - 1) // (count + 1) for k in range(count)]


def build_plan(args, rng):
    """The datagrams in send order: (kind, stream, index, length) tuples."""
    regular = main_sequence(args, rng)
    if args.hold_last:
        regular = hold_last(regular, set(range(args.first_stream,
                                               args.first_stream + args.hold_last)))
    last_of_stream = {}
    for position, (s, _) in enumerate(regular):
        last_of_stream[s] = position
    before = {p: [] for p in range(len(regular))}  # extra datagrams sent before position p
    after = {p: [] for p in range(len(regular))}
    lengths = [args.length] * len(regular)

    for p in spread(args.long, len(regular)):
        lengths[p] = args.length + 32
    for p in spread(args.duplicate, len(regular)):
        while p > 0 and last_of_stream[regular[p][0]] == p:
            p -= 1
        s, i = regular[p]
        after[p].append(("duplicate", s, i, args.length))
    for k, p in enumerate(spread(args.out_of_range, len(regular))):
        s = regular[p][0]
        before[p].append(("out-of-range", s, args.packets + k % (1000 - args.packets),
                          args.length))
    for p in spread(args.short, len(regular)):
        s, i = regular[p]
        before[p].append(("short", s, i, args.length // 2))
    for p in spread(args.empty, len(regular)):
        s, i = regular[p]
        before[p].append(("empty", s, i, 0))

    plan = [("late", s, 0, args.length) for s in range(args.late)]
    for p, (s, i) in enumerate(regular):
        plan.extend(before[p])
        plan.append(("packet", s, i, lengths[p]))
        plan.extend(after[p])
    return plan


def sink_lines(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n")
    except OSError:
        return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=9400, help="first port")
    parser.add_argument("--sockets", type=int, default=1, help="consecutive ports")
    parser.add_argument("--streams", type=int, default=200)
    parser.add_argument("--first-stream", type=int, default=0)
    parser.add_argument("--packets", type=int, default=4, help="packets per stream (< 1000)")
    parser.add_argument("--length", type=int, default=64, help="bytes per packet (>= 8)")
    parser.add_argument("--order", choices=["in-order", "shuffled", "interleaved", "reversed"],
                        default="in-order")
    parser.add_argument("--group", type=int, default=4, help="streams per interleaved group")
    parser.add_argument("--seed", type=int, default=1)
    for fault in ("duplicate", "short", "long", "empty", "out-of-range", "late"):
        parser.add_argument(f"--{fault}", type=int, default=0, metavar="K")
    parser.add_argument("--hold-last", type=int, default=0, metavar="K",
                        help="the last packet of the first K streams is sent after all others")
    parser.add_argument("--window", type=int, default=0, help="streams in flight; 0: no limit")
    parser.add_argument("--sink", help="the sink file --window watches")
    parser.add_argument("--signal-pid", type=int)
    parser.add_argument("--signals", type=int, default=0)
    parser.add_argument("--rate", type=float, default=2000.0, help="datagrams per second")
    parser.add_argument("--seconds", type=float, default=10.0)
    args = parser.parse_args()
    if not 0 < args.packets < 1000 or args.length < 8 or args.rate <= 0 or args.sockets < 1:
        parser.error("need 0 < --packets < 1000, --length >= 8, --rate > 0 and --sockets >= 1")
    if args.late > args.first_stream:
        parser.error("--late K needs --first-stream >= K (the late streams ran before)")
    if args.window and not args.sink:
        parser.error("--window needs --sink")
    if args.signals and args.signal_pid is None:
        parser.error("--signals needs --signal-pid")

    plan = build_plan(args, random.Random(args.seed))
    ports = [args.port + k for k in range(args.sockets)]
    signal_after = {}
    for p in spread(args.signals, len(plan)):
        signal_after[p] = signal_after.get(p, 0) + 1
    period = 1.0 / args.rate
    start = time.monotonic()
    deadline = start + args.seconds
    base_lines = sink_lines(args.sink) if args.window else 0
    drops_at_start = kernel_drops(ports)
    started = set()
    next_due = start
    sent = 0
    signals = 0
    dropped = {}
    timed_out = False
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        for position, (kind, s, i, length) in enumerate(plan):
            if args.window and kind == "packet" and s not in started:
                # Blocks only on the runtime's progress, and never past the deadline.
                while len(started) - (sink_lines(args.sink) - base_lines) >= args.window:
                    if time.monotonic() >= deadline:
                        break
                    time.sleep(0.0005)
                started.add(s)
                # The pace resumes from here: no burst to catch up on the time waited.
                next_due = max(next_due, time.monotonic())
            now = time.monotonic()
            if now >= deadline:
                timed_out = True
                break
            if next_due > now:
                time.sleep(next_due - now)
            next_due += period
            if position == len(plan) - 1:
                now_drops = kernel_drops(ports)
                dropped = {p: now_drops.get(p, 0) - drops_at_start.get(p, 0) for p in ports}
            payload = struct.pack("<Q", s * 1000 + i).ljust(max(length, 8), b"\0")[:length]
            sock.sendto(payload, (ADDRESS, args.port + (s + i) % args.sockets))
            sent += 1
            for _ in range(signal_after.get(position, 0)):
                os.kill(args.signal_pid, signal.SIGUSR1)
                signals += 1

    counts = {}
    for kind, _, _, _ in plan[:sent]:
        counts[kind] = counts.get(kind, 0) + 1
    faults = [list(d) for d in plan[:sent] if d[0] != "packet"]
    summary = {"datagrams": sent, "kinds": counts, "faults": faults, "signals": signals,
               "kernel_drops": sum(d for d in dropped.values() if d > 0), "timed_out": timed_out}
    print(json.dumps(summary, sort_keys=True))
    if timed_out:
        print(f"sender: time is up after {sent} of {len(plan)} datagrams", file=sys.stderr)
        return 3
    if summary["kernel_drops"]:
        print(f"sender: the kernel dropped datagrams before they reached the runtime: {dropped}",
              file=sys.stderr)
        return 4
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
