#!/usr/bin/env python3
"""Feeds examples/graphs/network.json: packet i of stream s carries s * 1000 + i as a
little-endian u64 in its first 8 bytes (dravlib's extract, id and index read it back).

Sends to 127.0.0.1 only, paced, and stops after --streams streams or --seconds seconds,
whichever comes first."""
import argparse
import socket
import struct
import time


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, default=9400)
    parser.add_argument("--streams", type=int, default=200)
    parser.add_argument("--packets", type=int, default=4, help="packets per stream (< 1000)")
    parser.add_argument("--length", type=int, default=64, help="bytes per packet (>= 8)")
    parser.add_argument("--rate", type=float, default=2000.0, help="packets per second")
    parser.add_argument("--seconds", type=float, default=10.0)
    args = parser.parse_args()
    if not 0 < args.packets < 1000 or args.length < 8 or args.rate <= 0:
        parser.error("need 0 < --packets < 1000, --length >= 8 and --rate > 0")

    period = 1.0 / args.rate
    start = time.monotonic()
    deadline = start + args.seconds
    sent = 0
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        for stream in range(args.streams):
            for i in range(args.packets):
                due = start + sent * period
                now = time.monotonic()
                if now >= deadline:
                    print(f"sender: time is up after {sent} packets")
                    return 0
                if due > now:
                    time.sleep(due - now)
                payload = struct.pack("<Q", stream * 1000 + i).ljust(args.length, b"\0")
                sock.sendto(payload, ("127.0.0.1", args.port))
                sent += 1
    print(f"sender: {sent} packets in {args.streams} streams")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
