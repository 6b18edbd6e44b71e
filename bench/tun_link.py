#!/usr/bin/env python3
"""A link with a one-way delay between two network namespaces, at the IP
layer: real kernel TCP on both ends (handshakes, acknowledgements and
retransmissions all cross it), for bench/real-link.sh.

    bench/tun_link.py NS_A ADDR_A NS_B ADDR_B DELAY_MS [SPIKE_MS SPIKE_SECONDS]

Makes a TUN device "olink" in each namespace (ADDR_A in NS_A, ADDR_B in NS_B,
each with a route to the other), then copies every packet from one device to
the other DELAY_MS after it was read, in order. Prints "ready" once both
devices are up and runs until it is killed (the devices go with it); on
SIGTERM it prints to standard error how late the packets left, to show the
link kept its delay on a busy machine. With SPIKE_MS and SPIKE_SECONDS, each
SIGUSR1 starts a delay spike: for SPIKE_SECONDS, packets from NS_B to NS_A
are held SPIKE_MS instead (a queue that fills up, as on a loaded Wi-Fi or
mobile link); packets never overtake one another in either direction.

In the environment: TUN_LOSS, a fraction of the packets lost in each
direction at random (0.05: 5 %); TUN_RATE_KBIT, the rate of the direction
from NS_B to NS_A in kbit/s, with TUN_QUEUE_MS the most a packet waits for
it (beyond that it is dropped, as a full queue drops it): a slow link whose
queue fills up under a download. Needs root.
"""
import ctypes
import fcntl
import heapq
import os
import random
import select
import signal
import struct
import subprocess
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
CLONE_NEWNET = 0x40000000
DEVICE = "olink"

libc = ctypes.CDLL(None, use_errno=True)


def enter(namespace):
    with open("/run/netns/" + namespace) as f:
        if libc.setns(f.fileno(), CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + namespace)


def tun_in(namespace, addr, peer):
    """Opens the device inside `namespace` (a TUN device belongs to the
    namespace of the thread that makes it) and configures it."""
    enter(namespace)
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", DEVICE.encode(), IFF_TUN | IFF_NO_PI))
    for cmd in (["addr", "add", addr + "/32", "dev", DEVICE],
                ["link", "set", DEVICE, "up"],
                ["route", "add", peer + "/32", "dev", DEVICE]):
        subprocess.run(["ip", "-n", namespace] + cmd, check=True)
    return fd


def main():
    ns_a, addr_a, ns_b, addr_b, delay_ms = sys.argv[1:6]
    delay = float(delay_ms) / 1000
    spike = float(sys.argv[6]) / 1000 if len(sys.argv) > 7 else delay
    spike_seconds = float(sys.argv[7]) if len(sys.argv) > 7 else 0.0
    loss = float(os.environ.get("TUN_LOSS", "0"))
    rate = float(os.environ.get("TUN_RATE_KBIT", "0")) * 1000 / 8  # bytes a second
    queue_limit = float(os.environ.get("TUN_QUEUE_MS", "1000")) / 1000
    with open("/proc/self/ns/net") as own:
        a = tun_in(ns_a, addr_a, addr_b)
        b = tun_in(ns_b, addr_b, addr_a)
        if libc.setns(own.fileno(), CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns back")
    late = {"packets": 0, "total": 0.0, "most": 0.0}

    def report(*_):
        n = max(late["packets"], 1)
        print("%d packets; late by %.2f ms on average, %.2f ms at most"
              % (late["packets"], late["total"] / n * 1000, late["most"] * 1000),
              file=sys.stderr, flush=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, report)
    spike_until = [0.0]

    def start_spike(*_):
        spike_until[0] = time.monotonic() + spike_seconds

    signal.signal(signal.SIGUSR1, start_spike)
    print("ready", flush=True)
    other = {a: b, b: a}
    last_due = {a: 0.0, b: 0.0}  # per direction: nothing overtakes
    line_free = [0.0]  # when the rate-limited direction has sent its queue
    due = []  # (time, sequence, device to write, packet): in order per direction
    seq = 0
    poller = select.poll()
    poller.register(a, select.POLLIN)
    poller.register(b, select.POLLIN)
    while True:
        timeout = None
        if due:
            timeout = max(0, (due[0][0] - time.monotonic()) * 1000)
        try:
            ready = poller.poll(timeout)
        except InterruptedError:
            ready = []
        for fd, _ in ready:
            while True:
                try:
                    packet = os.read(fd, 65536)
                except BlockingIOError:
                    break
                if loss and random.random() < loss:
                    continue
                seq += 1
                now = time.monotonic()
                held = spike if fd == b and now < spike_until[0] else delay
                if rate and fd == b:
                    start = max(now, line_free[0])
                    if start - now > queue_limit:
                        continue  # the queue is full
                    line_free[0] = start + len(packet) / rate
                    held += line_free[0] - now
                when = max(now + held, last_due[fd])
                last_due[fd] = when
                heapq.heappush(due, (when, seq, other[fd], packet))
        now = time.monotonic()
        while due and due[0][0] <= now:
            when, _, fd, packet = heapq.heappop(due)
            late["packets"] += 1
            late["total"] += now - when
            late["most"] = max(late["most"], now - when)
            try:
                os.write(fd, packet)
            except OSError:
                pass  # a full queue on the far device drops it, as a link would


if __name__ == "__main__":
    main()
