#!/usr/bin/python3
"""Simulated i.MX RT1050 boot ROM in serial-download mode, on a pseudo-terminal.

What the ROM does here (the serial flavour of NXP's Serial Download Protocol):
  * takes 16-byte commands (big-endian fields: type, address, format, count,
    data, reserved) back to back, with no delimiter; a command type it does
    not know is dropped without an answer, so stray bytes shift its framing
    until the host resynchronises;
  * answers every command with the 4-byte security-mode word first, then:
      0x0505 error status   the status word (0xF0F0F0F0 unless a command failed)
      0x0101 read register  `count` bytes of memory, little-endian words
                            (the unique-identifier fuse words at 0x401F4410
                            and 0x401F4420 among them)
      0x0202 write register 0x128A8A12
      0x0404 write file     takes `count` data bytes, then 0x88888888
      0x0A0A DCD write      takes `count` data bytes, then 0x128A8A12
      0x0C0C skip DCD       0x900DD009
      0x0B0B jump           nothing more: the ROM hands over to the image and
                            stops answering
  * the association word 0x23 0x45 0x45 0x23 at a command boundary is echoed;
  * moves bytes no faster than the line rate (--baud; 0 = unthrottled) in
    either direction, so the host's port buffers fill as on a real line;
  * on the jump, records the address and the image written there in
    --record DIR (jump.json and image.bin, each written whole);
  * after the jump, with --banner TEXT, the started image writes TEXT on the
    line (as a loader with a console on the UART does);
  * after the jump, with --loader-dir DIR, starts the simulated module
    (sim_module.py) with serial number DEADDEAD on a USB node in DIR: the
    RAM loader appearing on USB;
  * misbehaves on request (--fault): no_answer (reads, never answers),
    wrong_status (a write file ends with 0x0BAD0BAD), drop_byte (the middle
    byte of the first image is lost, so the ROM waits for one more),
    early_status (the first write file is cut short after at most 1 KiB with
    an error status, as a ROM that rejects the image does; the rest of the
    image then reaches it as commands).

Command line (prints one line "READY <json>" with the port once listening):

    imx_sdp_sim.py [--baud 115200] [--record DIR] [--loader-dir DIR] [--fault KIND]

Control commands on standard input, one per line, each answered by one JSON
line: "status" (counters, jump and loader state) and "quit". The process ends
on "quit", SIGTERM or SIGINT; the end of standard input does not end it.
"""

import argparse
import json
import os
import select
import signal
import struct
import subprocess
import sys
import time
import tty

HAB_OPEN = 0x56787856
HAB_CLOSED = 0x12343412
STATUS_ACK = 0xF0F0F0F0
STATUS_FILE_DONE = 0x88888888
STATUS_REG_DONE = 0x128A8A12
STATUS_SKIP_DCD = 0x900DD009
STATUS_WRONG = 0x0BAD0BAD
STATUS_REJECTED = 0x33333333

CMD_READ_REG = 0x0101
CMD_WRITE_REG = 0x0202
CMD_WRITE_FILE = 0x0404
CMD_ERROR_STATUS = 0x0505
CMD_DCD_WRITE = 0x0A0A
CMD_JUMP = 0x0B0B
CMD_SKIP_DCD = 0x0C0C

ASSOCIATION = bytes([0x23, 0x45, 0x45, 0x23])
UID_LOW_ADDRESS = 0x401F4410
UID_HIGH_ADDRESS = 0x401F4420
FAULTS = ("no_answer", "wrong_status", "drop_byte", "early_status")
SIM_MODULE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sim_module.py")


class Line:
    """Both directions of the serial line at a fixed byte rate.

    The line's clock runs on while bytes keep coming, so a simulator held up
    by a busy machine catches up instead of slowing the line down; it starts
    afresh only after the line has been idle."""

    def __init__(self, master, baud):
        self.master = master
        self.rate = baud / 10.0 if baud else 0.0  # 8N1: ten bits a byte
        self.rx_free = self.tx_free = time.monotonic()
        self.rx_idle = True

    def _pace(self, clock, count, idle):
        if not self.rate:
            return clock
        now = time.monotonic()
        clock = (max(clock, now) if idle else clock) + count / self.rate
        if clock > now:
            time.sleep(clock - now)
        return clock

    def read_chunk(self):
        # About 10 ms of line time per read keeps the pace smooth.
        size = max(1, int(self.rate / 100)) if self.rate else 4096
        try:
            data = os.read(self.master, size)
        except (BlockingIOError, InterruptedError):
            self.rx_idle = True
            return b""
        self.rx_free = self._pace(self.rx_free, len(data), self.rx_idle)
        self.rx_idle = len(data) < size
        return data

    def write(self, data):
        view = memoryview(data)
        while view:
            try:
                n = os.write(self.master, view)
            except BlockingIOError:
                select.select([], [self.master], [], 0.1)
                continue
            view = view[n:]
        self.tx_free = self._pace(self.tx_free, len(data), True)


class BootRom:
    def __init__(self, line, args):
        self.line = line
        self.hab = HAB_CLOSED if args.hab == "closed" else HAB_OPEN
        self.fault = args.fault
        self.record = args.record
        self.fuses = {UID_LOW_ADDRESS: args.uid_low, UID_HIGH_ADDRESS: args.uid_high}
        self.pending = bytearray()
        self.data = None  # [kind, address, expected, bytearray] while taking data
        self.status = STATUS_ACK
        self.memory = []  # (address, bytes) per completed write file, in order
        self.writes_started = 0
        self.jumped = None
        self.banner = args.banner
        self.counters = {"commands": 0, "ignored": 0, "associations": 0, "bytes": 0,
                         "writes": 0, "dropped": 0}

    # -- replies --
    def _words(self, *words):
        if self.fault == "no_answer":
            return
        self.line.write(b"".join(struct.pack("<I", w) for w in words))

    def _answer(self, *words):
        self._words(self.hab, *words)

    # -- input --
    def feed(self, data):
        self.counters["bytes"] += len(data)
        if self.jumped is not None:
            return  # the loader runs: the ROM no longer listens
        for b in data:
            if self.data is not None:
                self._take_data(b)
                continue
            self.pending.append(b)
            if len(self.pending) == 4 and bytes(self.pending) == ASSOCIATION:
                self.counters["associations"] += 1
                self.pending.clear()
                if self.fault != "no_answer":
                    self.line.write(ASSOCIATION)
            elif len(self.pending) == 16:
                command = bytes(self.pending)
                self.pending.clear()
                self._command(command)
                if self.jumped is not None:
                    return

    def _take_data(self, b):
        kind, address, expected, buf = self.data
        if (self.fault == "drop_byte" and kind == CMD_WRITE_FILE and self.writes_started == 1
                and not self.counters["dropped"] and len(buf) == expected // 2):
            self.counters["dropped"] += 1
            return
        buf.append(b)
        if (self.fault == "early_status" and kind == CMD_WRITE_FILE and self.writes_started == 1
                and len(buf) == min(expected // 2, 1024)):
            self.data = None
            self.status = STATUS_REJECTED
            self._answer(STATUS_REJECTED)
            return
        if len(buf) < expected:
            return
        self.data = None
        if kind == CMD_DCD_WRITE:
            self._answer(STATUS_REG_DONE)
            return
        self.memory.append((address, bytes(buf)))
        self.counters["writes"] += 1
        status = STATUS_WRONG if self.fault == "wrong_status" else STATUS_FILE_DONE
        self._answer(status)

    def _command(self, command):
        kind, address, fmt, count, value, _ = struct.unpack(">HIBIIB", command)
        self.counters["commands"] += 1
        if kind == CMD_ERROR_STATUS:
            self._answer(self.status)
        elif kind == CMD_READ_REG:
            self._answer()
            if self.fault != "no_answer":
                self.line.write(self._read(address, max(count, 1 if fmt == 8 else 4)))
        elif kind == CMD_WRITE_REG:
            self._answer(STATUS_REG_DONE)
        elif kind in (CMD_WRITE_FILE, CMD_DCD_WRITE):
            if kind == CMD_WRITE_FILE:
                self.writes_started += 1
            if count == 0:
                self._answer(STATUS_FILE_DONE if kind == CMD_WRITE_FILE else STATUS_REG_DONE)
            else:
                self.data = [kind, address, count, bytearray()]
        elif kind == CMD_SKIP_DCD:
            self._answer(STATUS_SKIP_DCD)
        elif kind == CMD_JUMP:
            self._answer()
            self._jump(address)
        else:
            self.counters["commands"] -= 1
            self.counters["ignored"] += 1

    def _read(self, address, count):
        out = bytearray()
        for offset in range(0, count, 4):
            out += struct.pack("<I", self._word(address + offset))
        return bytes(out[:count])

    def _word(self, address):
        if address in self.fuses:
            return self.fuses[address]
        for base, image in reversed(self.memory):
            if base <= address and address + 4 <= base + len(image):
                return struct.unpack_from("<I", image, address - base)[0]
        return 0

    def _jump(self, address):
        self.jumped = address
        if self.banner:
            self.line.write(self.banner.encode())
        if not self.record:
            return
        image_base, image = (self.memory[-1] if self.memory else (0, b""))
        for base, candidate in reversed(self.memory):
            if base <= address < base + len(candidate):
                image_base, image = base, candidate
                break
        os.makedirs(self.record, exist_ok=True)
        _write_whole(os.path.join(self.record, "image.bin"), image)
        info = {"address": address, "image_address": image_base, "image_length": len(image),
                "writes": [{"address": b, "length": len(i)} for b, i in self.memory]}
        _write_whole(os.path.join(self.record, "jump.json"), json.dumps(info).encode())


def _write_whole(path, data):
    # Readers poll for the file: it appears complete or not at all.
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


class Loader:
    """The RAM loader after the jump: a simulated module on a USB node, in its
    loader, so it takes firmware straight away."""

    def __init__(self, device_dir, serial, extra=()):
        self.device_dir = device_dir
        self.serial = serial
        self.extra = list(extra)
        self.proc = None
        self.info = None

    def start(self):
        self.proc = subprocess.Popen(
            [sys.executable, SIM_MODULE, "--serial", self.serial, "--transport", "usbnode",
             "--device-dir", self.device_dir, "--in-loader", "true"] + self.extra,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        readable, _, _ = select.select([self.proc.stdout], [], [], 15)
        line = self.proc.stdout.readline() if readable else ""
        if line.startswith("READY "):
            self.info = json.loads(line[len("READY "):])
        else:
            print("imx_sdp_sim: the loader module did not start", file=sys.stderr)

    def stop(self):
        if not self.proc or self.proc.poll() is not None:
            return
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(5)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def _control(line, rom, loader):
    words = line.split()
    if not words:
        return None
    if words[0] == "quit":
        return {"ok": True, "quit": True}
    if words[0] == "status":
        return {"ok": True, "counters": rom.counters, "jumped": rom.jumped,
                "writes": [{"address": b, "length": len(i)} for b, i in rom.memory],
                "loader": loader.info if loader else None}
    return {"ok": False, "error": "unknown command"}


def main(argv=None):
    parser = argparse.ArgumentParser(description="Simulated i.MX RT1050 boot ROM (serial download)")
    parser.add_argument("--baud", type=int, default=115200, help="line rate; 0 = unthrottled")
    parser.add_argument("--hab", choices=("open", "closed"), default="open")
    parser.add_argument("--uid-low", type=lambda t: int(t, 0), default=0x1E2D3C4B,
                        help="unique-identifier fuse word at 0x401F4410")
    parser.add_argument("--uid-high", type=lambda t: int(t, 0), default=0x5A697887,
                        help="unique-identifier fuse word at 0x401F4420")
    parser.add_argument("--fault", choices=FAULTS)
    parser.add_argument("--banner", help="text the started image writes on the line")
    parser.add_argument("--record", metavar="DIR", help="write jump.json and image.bin here on the jump")
    parser.add_argument("--loader-dir", metavar="DIR",
                        help="after the jump, run the loader module on a USB node in DIR")
    parser.add_argument("--loader-serial", default="DEADDEAD")
    parser.add_argument("--loader-arg", action="append", default=[], metavar="ARG",
                        help="one more argument for the loader module (--loader-arg=--flash-file=F)")
    args = parser.parse_args(argv)

    master, slave = os.openpty()
    tty.setraw(slave)  # raw until the host applies its own settings
    os.set_blocking(master, False)
    port = os.ttyname(slave)
    rom = BootRom(Line(master, args.baud), args)
    loader = Loader(args.loader_dir, args.loader_serial, args.loader_arg) if args.loader_dir else None

    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))
    print("READY " + json.dumps({"port": port, "baud": args.baud}), flush=True)

    inputs = [master, sys.stdin]
    try:
        while not stopping:
            try:
                readable, _, _ = select.select(inputs, [], [], 0.2)
            except InterruptedError:
                continue
            if master in readable:
                data = rom.line.read_chunk()
                if data:
                    rom.feed(data)
                    if rom.jumped is not None and loader and not loader.proc:
                        loader.start()
            if sys.stdin in readable:
                text = sys.stdin.readline()
                if not text:
                    inputs.remove(sys.stdin)  # stdin closed: keep serving
                    continue
                reply = _control(text, rom, loader)
                if reply:
                    print(json.dumps(reply), flush=True)
                    if reply.get("quit"):
                        break
    finally:
        if loader:
            loader.stop()
        os.close(master)
        os.close(slave)
    return 0


if __name__ == "__main__":
    sys.exit(main())
