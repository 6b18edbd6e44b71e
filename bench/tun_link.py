#!/usr/bin/env python3
"""A link with a one-way delay between two network namespaces, at the IP
layer: real kernel TCP on both ends (handshakes, acknowledgements and
retransmissions all cross it), for bench/real-link.sh.

    bench/tun_link.py NS_A ADDR_A NS_B ADDR_B DELAY_MS

Makes a TUN device "olink" in each namespace (ADDR_A in NS_A, ADDR_B in NS_B,
each with a route to the other), then copies every packet from one device to
the other DELAY_MS after it was read, in order. Prints "ready" once both
devices are up and runs until it is killed (the devices go with it); on
SIGTERM it prints to standard error how late the packets left, to show the
link kept its delay on a busy machine. Needs root.
"""
import ctypes
import fcntl
import heapq
import os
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
    print("ready", flush=True)
    other = {a: b, b: a}
    due = []  # (time, sequence, device to write, packet): in order per direction
    seq = 0
    poller = select.poll()
    poller.register(a, select.POLLIN)
    poller.register(b, select.POLLIN)
    while True:
        timeout = None
        if due:
            timeout = max(0, (due[0][0] - time.monotonic()) * 1000)
        for fd, _ in poller.poll(timeout):
            while True:
                try:
                    packet = os.read(fd, 65536)
                except BlockingIOError:
                    break
                seq += 1
                heapq.heappush(due, (time.monotonic() + delay, seq, other[fd], packet))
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
