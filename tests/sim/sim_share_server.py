#!/usr/bin/python3
"""The discovery side of a simulated sharing server.

Local mode (--local): binds the first free request port 9850+k of the group
224.0.0.7 on loopback and answers each 4-byte request (0xABCDDCBA, little-endian)
with the server's 128-byte link specifier sent to port 9950+k.

Beacon mode (--beacon ADDRESS --broadcast BROADCAST): listens on UDP port 8585;
when it hears a client's "Tessaline2-Discovery" beacon it broadcasts the 128-byte
specifier every 100 ms for 2 seconds.

Specifier (little-endian): type, serial number, module, router, router serial,
model, IPv4 address (network order), port, then zeros up to 128 bytes.

Multicast and broadcasts must never leave the machine: run this only inside a
network namespace a test created (see netns.py).

Prints one line "READY <json>" once listening; ends on SIGTERM.
"""

import argparse
import json
import signal
import socket
import struct
import sys
import threading
import time

GROUP = "224.0.0.7"
REQUEST_PORT = 9850
REPLY_PORT = 9950
PORT_COUNT = 50
MAGIC = struct.pack("<I", 0xABCDDCBA)
BEACON_PORT = 8585
DISCOVERY = b"Tessaline2-Discovery"


def spec_bytes(link_type, serial, module, model, address, port):
    head = struct.pack("<6I", link_type, serial, module, 0, 0, model)
    return head + socket.inet_aton(address) + struct.pack("<I", port) + bytes(96)


def serve_local(reply):
    for k in range(PORT_COUNT):
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            listener.bind((GROUP, REQUEST_PORT + k))
        except OSError:
            listener.close()
            continue
        break
    else:
        raise SystemExit("no free request port")
    membership = socket.inet_aton(GROUP) + socket.inet_aton("127.0.0.1")
    listener.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.bind(("127.0.0.1", 0))
    sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    print("READY " + json.dumps({"mode": "local", "offset": k}), flush=True)
    while True:
        data = listener.recv(64)
        if data == MAGIC:
            sender.sendto(reply, (GROUP, REPLY_PORT + k))


def serve_beacon(reply, broadcast):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind(("", BEACON_PORT))
    publishing = threading.Lock()

    def publish():
        with publishing:
            end = time.monotonic() + 2.0
            while time.monotonic() < end:
                sock.sendto(reply, (broadcast, BEACON_PORT))
                time.sleep(0.1)

    print("READY " + json.dumps({"mode": "beacon", "broadcast": broadcast}), flush=True)
    while True:
        data = sock.recv(256)
        if data.startswith(DISCOVERY) and not publishing.locked():
            threading.Thread(target=publish, daemon=True).start()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--local", action="store_true")
    mode.add_argument("--beacon", metavar="ADDRESS", help="address published")
    parser.add_argument("--broadcast", default="255.255.255.255")
    parser.add_argument("--serial", type=lambda t: int(t, 16), required=True)
    parser.add_argument("--type", type=int, default=5)
    parser.add_argument("--module", type=int, default=2)
    parser.add_argument("--model", type=int, default=13)
    parser.add_argument("--port", type=int, default=40000)
    parser.add_argument("--address", help="address in the specifier (default: the mode's own)")
    parser.add_argument("--reply-length", type=int, default=128, help="cut or pad the answer")
    args = parser.parse_args(argv)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    address = args.address or ("127.0.0.1" if args.local else args.beacon)
    reply = spec_bytes(args.type, args.serial, args.module, args.model, address, args.port)
    reply = reply[:args.reply_length].ljust(args.reply_length, b"\0")
    if args.local:
        serve_local(reply)
    else:
        serve_beacon(reply, args.broadcast)


if __name__ == "__main__":
    sys.exit(main())
