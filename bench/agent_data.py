#!/usr/bin/env python3
"""NDJSON stats payloads for POST /api/v1/collect/batch, one payload per line, reproducible from
a seed (Python standard library only).

Usage:
  bench/agent_data.py --kind realistic|random --type client|server --tag T --count N
                      [--seed S] [--start EPOCH_SECONDS] [--output FILE]

The same arguments give the same bytes. Lines carry every field of the record type, in the order
of the type's schema table (src/models/stats.hpp), after "tag".

realistic, client: one measurement agent probing one path, reporting once a second.
  - timestamp: START + i seconds plus a jitter of a few ms (normal, sd 2 ms, clipped to +-8 ms)
    with nanosecond digits; the agent's clock starts 0.1..0.9 s off the whole second.
  - uptime_ms: milliseconds since the agent started, read from the same clock as the timestamp,
    so it rises by ~1000 per record with the same jitter.
  - sent, received, lost, reordered, duplicated, send_error, recv_error, icmp_*: counters since
    the agent started. sent rises by 10 per second (9 or 11 about one interval in 50);
    received = sent - lost. Loss comes in bursts: a burst starts in about one interval in 500,
    lasts 1..30 s and loses 1..10 probes a second, a tenth of its seconds also counting an ICMP
    host (or, rarely, network) unreachable; outside bursts one probe in ~2 000 intervals is lost.
    reordered (1 in 1 000 intervals), duplicated (1 in 2 000), send_error and recv_error
    (1 in 5 000) and icmp_port_unreachable (1 in 10 000) are rare.
  - rtt_avg_ns/rtt_min_ns/rtt_max_ns: a base of 20 ms (+-5 ms per seed) with a slow bounded
    drift and per-interval noise; min a little below avg, max a little above; about one
    interval in 200 has a spike of 20..300 ms in max (and a tenth of it in avg).
  - too_low, too_high: per-interval values (not counters), 0 in ~99 % of intervals, else 1..3.
  - event "stats", but for one restart of the agent halfway (record N/2): the record before it is
    the agent's "final" report, then 5..60 s pass without records and uptime and every counter
    start again from 0.
realistic, server: the reflector answering such agents, same cadence, jitter and restart.
  - packets_received rises by 40..60 a second (a few agents at 10 packets a second), varying
    slowly; invalid_key (1 in 3 000 intervals, 1..5 packets), decode_error (1 in 5 000) and
    recv_error (1 in 10 000) are rare; packets_sent = packets_received - invalid_key -
    decode_error - send_error, send_error 1 in 10 000 intervals.
random: event "stats", every integer field uniform over 0..2^64-1 (what the payload parser takes
  as an unsigned integer) and the timestamp uniform over the signed 64-bit nanosecond range the
  parser accepts (1677-09-21T00:12:43.145224192Z .. 2262-04-11T23:47:16.854775807Z), written
  with nine fractional digits and Z.
"""

import argparse
import random
import sys
import time

CLIENT_FIELDS = ("uptime_ms", "sent", "received", "rtt_avg_ns", "rtt_min_ns", "rtt_max_ns",
                 "lost", "reordered", "duplicated", "too_low", "too_high", "send_error",
                 "recv_error", "icmp_port_unreachable", "icmp_host_unreachable",
                 "icmp_network_unreachable")
SERVER_FIELDS = ("uptime_ms", "packets_received", "packets_sent", "invalid_key", "decode_error",
                 "recv_error", "send_error")
DEFAULT_START = 1704067200  # 2024-01-01T00:00:00Z
NS = 1_000_000_000
INT64_MIN, INT64_MAX = -(1 << 63), (1 << 63) - 1


def timestamp_text(nanos):
    """RFC 3339 in UTC with nine fractional digits; floors, so instants before 1970 are right."""
    secs, frac = divmod(nanos, NS)
    t = time.gmtime(secs)
    return "%04d-%02d-%02dT%02d:%02d:%02d.%09dZ" % (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour,
                                                     t.tm_min, t.tm_sec, frac)


class Clock:
    """Wall-clock instants of the agent's reports: one a second from `start`, jittered, with the
    second-of-day text cached between records of the same second."""

    def __init__(self, rng, start):
        self.rng = rng
        self.base = start * NS + rng.randrange(100_000_000, 900_000_000)
        self.cache_sec = None
        self.cache_text = ""

    def at(self, slot):
        jitter = int(max(-8e6, min(8e6, self.rng.gauss(0.0, 2e6))))
        nanos = self.base + slot * NS + jitter
        secs, frac = divmod(nanos, NS)
        if secs != self.cache_sec:
            t = time.gmtime(secs)
            self.cache_sec = secs
            self.cache_text = "%04d-%02d-%02dT%02d:%02d:%02d" % t[:6]
        return nanos, "%s.%09dZ" % (self.cache_text, frac)


def realistic_client(rng, tag, count, start):
    clock = Clock(rng, start)
    restart_at = count // 2
    gap = rng.randrange(5, 61)
    base_rtt = 20e6 + rng.uniform(-5e6, 5e6)
    drift = 0.0
    head = '{"tag":"%s","timestamp":"' % tag
    fmt = ('","event":"%s","uptime_ms":%d,"sent":%d,"received":%d,"rtt_avg_ns":%d,'
           '"rtt_min_ns":%d,"rtt_max_ns":%d,"lost":%d,"reordered":%d,"duplicated":%d,'
           '"too_low":%d,"too_high":%d,"send_error":%d,"recv_error":%d,'
           '"icmp_port_unreachable":%d,"icmp_host_unreachable":%d,'
           '"icmp_network_unreachable":%d}\n')
    rnd = rng.random
    slot = 0
    i = 0
    while i < count:
        # One run of the agent: from its start to `end` (exclusive).
        end = restart_at if i < restart_at else count
        boot = clock.base + slot * NS - rng.randrange(200_000_000, 900_000_000)
        sent = lost = reordered = duplicated = send_err = recv_err = 0
        icmp_port = icmp_host = icmp_net = 0
        burst_left = 0
        while i < end:
            slot += 1
            nanos, ts = clock.at(slot)
            uptime = (nanos - boot) // 1_000_000
            r = rnd()
            sent += 10 if r < 0.98 else (9 if r < 0.99 else 11)
            if burst_left == 0 and rnd() < 0.002:
                burst_left = rng.randrange(1, 31)
            if burst_left:
                burst_left -= 1
                lost += rng.randrange(1, 11)
                if rnd() < 0.1:
                    if rnd() < 0.9:
                        icmp_host += 1
                    else:
                        icmp_net += 1
            elif rnd() < 0.0005:
                lost += 1
            if rnd() < 0.001:
                reordered += 1
            if rnd() < 0.0005:
                duplicated += 1
            if rnd() < 0.0002:
                send_err += 1
            if rnd() < 0.0002:
                recv_err += 1
            if rnd() < 0.0001:
                icmp_port += 1
            # RTT: a bounded random walk around the base, noise per interval, rare spikes.
            drift = max(-3e6, min(3e6, drift + rng.gauss(0.0, 1e5)))
            avg = base_rtt + drift + rng.gauss(0.0, 3e5)
            low = avg - 3e5 - abs(rng.gauss(0.0, 8e5))
            high = avg + 3e5 + rng.expovariate(1 / 1.5e6)
            if rnd() < 0.005:
                spike = rng.uniform(20e6, 300e6)
                high += spike
                avg += spike / 10
            too_low = rng.randrange(1, 4) if rnd() < 0.01 else 0
            too_high = rng.randrange(1, 4) if rnd() < 0.01 else 0
            event = "final" if i == restart_at - 1 and restart_at > 0 else "stats"
            yield head + ts + fmt % (event, uptime, sent, sent - lost, avg, low, high, lost,
                                     reordered, duplicated, too_low, too_high, send_err,
                                     recv_err, icmp_port, icmp_host, icmp_net)
            i += 1
        slot += gap


def realistic_server(rng, tag, count, start):
    clock = Clock(rng, start)
    restart_at = count // 2
    gap = rng.randrange(5, 61)
    head = '{"tag":"%s","timestamp":"' % tag
    fmt = ('","event":"%s","uptime_ms":%d,"packets_received":%d,"packets_sent":%d,'
           '"invalid_key":%d,"decode_error":%d,"recv_error":%d,"send_error":%d}\n')
    rnd = rng.random
    rate = rng.uniform(40, 60)
    slot = 0
    i = 0
    while i < count:
        end = restart_at if i < restart_at else count
        boot = clock.base + slot * NS - rng.randrange(200_000_000, 900_000_000)
        received = invalid = decode = recv_err = send_err = 0
        while i < end:
            slot += 1
            nanos, ts = clock.at(slot)
            uptime = (nanos - boot) // 1_000_000
            rate = max(40.0, min(60.0, rate + rng.gauss(0.0, 0.2)))
            received += int(rate + rng.gauss(0.0, 1.0))
            if rnd() < 1 / 3000:
                invalid += rng.randrange(1, 6)
            if rnd() < 1 / 5000:
                decode += 1
            if rnd() < 1 / 10000:
                recv_err += 1
            if rnd() < 1 / 10000:
                send_err += 1
            event = "final" if i == restart_at - 1 and restart_at > 0 else "stats"
            yield head + ts + fmt % (event, uptime, received,
                                     received - invalid - decode - send_err, invalid, decode,
                                     recv_err, send_err)
            i += 1
        slot += gap


def random_lines(rng, tag, count, fields):
    bits = rng.getrandbits
    span = INT64_MAX - INT64_MIN + 1
    head = '{"tag":"%s","timestamp":"' % tag
    fmt = '","event":"stats",' + ",".join('"%s":%%d' % f for f in fields) + "}\n"
    n = len(fields)
    for _ in range(count):
        nanos = INT64_MIN + rng.randrange(span)
        yield head + timestamp_text(nanos) + fmt % tuple(bits(64) for _ in range(n))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--kind", choices=("realistic", "random"), default="realistic")
    p.add_argument("--type", choices=("client", "server"), default="client")
    p.add_argument("--tag", default="agent-1")
    p.add_argument("--count", type=int, default=1000)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--start", type=int, default=DEFAULT_START,
                   help="epoch seconds of the first record (realistic)")
    p.add_argument("--output", default="-", help="file to write, '-' for standard output")
    a = p.parse_args()
    # Seeded by every argument that shapes the lines, so two tags of one seed differ.
    rng = random.Random("%s/%s/%s/%d" % (a.kind, a.type, a.tag, a.seed))
    if a.kind == "random":
        lines = random_lines(rng, a.tag, a.count,
                             CLIENT_FIELDS if a.type == "client" else SERVER_FIELDS)
    elif a.type == "client":
        lines = realistic_client(rng, a.tag, a.count, a.start)
    else:
        lines = realistic_server(rng, a.tag, a.count, a.start)
    out = sys.stdout if a.output == "-" else open(a.output, "w", encoding="ascii")
    chunk = []
    for line in lines:
        chunk.append(line)
        if len(chunk) == 10000:
            out.write("".join(chunk))
            chunk.clear()
    out.write("".join(chunk))
    if out is not sys.stdout:
        out.close()


if __name__ == "__main__":
    main()
