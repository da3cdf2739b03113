#!/usr/bin/env python3
"""A simulated NXP LPC1768 boot ROM in ISP mode, on a pseudo terminal.

It speaks NXP's ASCII ISP protocol: auto-baud ("?", "Synchronized", crystal
frequency), then one command per line answered with a numeric return code,
data in uuencoded lines with a decimal checksum after every 20 lines.

    lpc_isp_sim.py [--baud 115200] [--flash-out flash.bin] [fault options]

prints "PTY <path>" once the terminal is ready, then serves until SIGTERM. With --baud each byte takes 10 bit-times in each
direction, as on a real UART; without it the line is as fast as the pty.

Like the real part it keeps the first 64 bytes of flash hidden behind the
boot ROM's own vectors while in ISP mode (read and compare see the ROM), wants
"U 23130" before anything that changes memory or runs code, wants sectors
prepared before every erase or copy (a copy or erase un-prepares them), and
programs flash by clearing bits only, so a copy over unerased flash leaves
what a compare will catch.
"""

import argparse
import json
import os
import select
import signal
import sys
import threading
import time
import tty

CMD_SUCCESS = 0
INVALID_COMMAND = 1
SRC_ADDR_ERROR = 2
DST_ADDR_ERROR = 3
SRC_ADDR_NOT_MAPPED = 4
DST_ADDR_NOT_MAPPED = 5
COUNT_ERROR = 6
INVALID_SECTOR = 7
SECTOR_NOT_BLANK = 8
SECTOR_NOT_PREPARED = 9
COMPARE_ERROR = 10
BUSY = 11
PARAM_ERROR = 12
ADDR_ERROR = 13
ADDR_NOT_MAPPED = 14
CMD_LOCKED = 15
INVALID_CODE = 16
INVALID_BAUD_RATE = 17
INVALID_STOP_BIT = 18

UNLOCK_CODE = 23130
PART_ID_LPC1768 = 0x26013F37
BOOT_VERSION = (4, 1)
FLASH_SIZE = 0x80000
RAM_BASE, RAM_SIZE = 0x10000000, 0x8000
AHB_RAM_BASE, AHB_RAM_SIZE = 0x2007C000, 0x8000
# The ROM's own variables below this, its stack and flash buffer in the top 288 bytes.
RAM_ISP_END = 0x10000200
RAM_ISP_TOP = RAM_BASE + RAM_SIZE - 288
REMAPPED = 64
LINES_PER_CHECKSUM = 20
BAUD_RATES = (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400)


def sector_table():
    rows, address = [], 0
    for number in range(30):
        size = 0x1000 if number < 16 else 0x8000
        rows.append((address, size))
        address += size
    return rows


SECTORS = sector_table()


def sectors_of(address, length):
    return [n for n, (start, size) in enumerate(SECTORS) if start < address + length and address < start + size]


def uuencode_line(data):
    def ch(v):
        return chr(0x60 if v == 0 else v + 32)
    out = [ch(len(data))]
    padded = data + bytes(-len(data) % 3)
    for i in range(0, len(padded), 3):
        v = (padded[i] << 16) | (padded[i + 1] << 8) | padded[i + 2]
        out += [ch((v >> s) & 0x3F) for s in (18, 12, 6, 0)]
    return "".join(out)


def uudecode_line(line):
    """Bytes of one line, or None when the line is shorter than its count says."""
    if not line:
        return None
    count = (ord(line[0]) - 32) & 0x3F
    body = line[1:]
    if len(body) < (count + 2) // 3 * 4:
        return None
    out = bytearray()
    for i in range(0, (count + 2) // 3 * 4, 4):
        v = 0
        for c in body[i:i + 4]:
            v = (v << 6) | ((ord(c) - 32) & 0x3F)
        out += bytes(((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF))
    return bytes(out[:count])


class Line:
    """The UART: paced output through a writer thread, byte counts for the benchmark."""

    def __init__(self, fd, baud):
        self.fd = fd
        self.byte_time = 10.0 / baud if baud else 0.0
        self.tx_clock = 0.0
        self.queue = []
        self.cond = threading.Condition()
        self.closed = False
        self.stats = {"received": 0, "sent": 0, "echoed": 0}
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def send(self, data, not_before, echo=False):
        if isinstance(data, str):
            data = data.encode("latin-1")
        with self.cond:
            self.stats["echoed" if echo else "sent"] += len(data)
            for b in data:
                self.tx_clock = max(self.tx_clock, not_before) + self.byte_time
                self.queue.append((self.tx_clock, b))
            self.cond.notify()

    def drained_at(self):
        with self.cond:
            return self.tx_clock

    def _run(self):
        while True:
            with self.cond:
                while not self.queue and not self.closed:
                    self.cond.wait()
                if not self.queue:
                    return
                now = time.monotonic()
                due = [b for t, b in self.queue if t <= now]
                if not due:
                    wait = self.queue[0][0] - now
                else:
                    del self.queue[:len(due)]
                    wait = 0
            if wait:
                time.sleep(wait)
                continue
            data = bytes(due)
            while data:
                try:
                    n = os.write(self.fd, data)
                    data = data[n:]
                except BlockingIOError:
                    time.sleep(0.001)
                except OSError:
                    return

    def close(self):
        with self.cond:
            self.closed = True
            self.cond.notify()
        self.thread.join(5)


class BootRom:
    def __init__(self, args, line):
        self.args = args
        self.line = line
        self.flash = bytearray(b"\xff" * FLASH_SIZE)
        if args.flash_in:
            with open(args.flash_in, "rb") as f:
                image = f.read(FLASH_SIZE)
            self.flash[:len(image)] = image
        self.ram = {RAM_BASE: bytearray(RAM_SIZE), AHB_RAM_BASE: bytearray(AHB_RAM_SIZE)}
        self.rom_vectors = bytes((0x5A + 3 * i) & 0xFF for i in range(REMAPPED))
        self.uid = args.uid
        self.state = "autobaud"
        self.echo = True
        self.unlocked = False
        self.prepared = set()
        self.text = bytearray()
        self.sync_misses = args.sync_misses
        self.received = 0
        self.silent = False
        self.resends = args.resend
        self.now = 0.0
        self.running = True
        self.data = None  # the data phase in progress

    # -- output --------------------------------------------------------------

    def reply(self, text, delay=0.0):
        self.line.send(text, self.now + delay)

    def code(self, value, delay=0.0):
        self.reply("%d\r\n" % value, delay)

    def save_flash(self):
        if not self.args.flash_out:
            return
        tmp = self.args.flash_out + ".tmp"
        with open(tmp, "wb") as f:
            f.write(self.flash)
        os.replace(tmp, self.args.flash_out)

    # -- input ---------------------------------------------------------------

    def feed(self, data, arrival):
        self.line.stats["received"] += len(data)
        for b in data:
            arrival = max(arrival, self.now) + self.line.byte_time
            self.now = arrival
            self.received += 1
            if self.args.silent_after is not None and self.received > self.args.silent_after:
                self.silent = True
            if self.silent or not self.running:
                continue
            self.byte(b)

    def byte(self, b):
        if self.state == "autobaud":
            if b != ord("?"):
                return
            if self.sync_misses > 0:
                self.sync_misses -= 1
                return
            self.reply("Synchronized\r\n")
            self.state = "sync"
            self.text.clear()
            return
        if self.echo or self.state in ("sync", "crystal"):
            self.line.send(bytes((b,)), self.now, echo=True)
        end = ord("\r") if self.args.late_lf else ord("\n")
        if b == end:
            text = self.text.decode("latin-1").rstrip("\r\n")
            self.text.clear()
            self.on_line(text)
        elif b in (ord("\r"), ord("\n")):
            pass
        else:
            self.text.append(b)

    def on_line(self, text):
        if self.state == "sync":
            if text == "Synchronized":
                self.reply("OK\r\n")
                self.state = "crystal"
            else:
                self.state = "autobaud"
        elif self.state == "crystal":
            self.reply("OK\r\n")
            self.state = "command"
        elif self.state == "write":
            self.write_line(text)
        elif self.state == "read":
            self.read_answer(text)
        else:
            self.command(text)

    # -- data phases ---------------------------------------------------------

    def write_line(self, text):
        d = self.data
        if d["lines"] < LINES_PER_CHECKSUM and d["block_end"] < d["length"]:
            decoded = uudecode_line(text)
            if decoded is None:
                decoded = b""
            room = d["length"] - d["block_end"]
            d["pending"] += decoded[:room]
            d["block_end"] += min(len(decoded), room)
            d["lines"] += 1
            return
        try:
            checksum = int(text)
        except ValueError:
            checksum = -1
        if self.resends > 0:
            self.resends -= 1
            checksum = -1
        if checksum == sum(d["pending"]):
            start = d["address"] + d["confirmed"]
            mem, offset = self.ram_at(start, len(d["pending"]))
            mem[offset:offset + len(d["pending"])] = d["pending"]
            d["confirmed"] = d["block_end"]
            self.reply("OK\r\n")
            if d["confirmed"] >= d["length"]:
                self.state, self.data = "command", None
        else:
            d["block_end"] = d["confirmed"]
            self.reply("RESEND\r\n")
        d["pending"] = bytearray()
        d["lines"] = 0

    def read_block(self):
        d = self.data
        block = d["content"][d["confirmed"]:d["confirmed"] + 45 * LINES_PER_CHECKSUM]
        for i in range(0, len(block), 45):
            self.reply(uuencode_line(block[i:i + 45]) + "\r\n")
        if self.resends > 0:
            self.resends -= 1
            self.reply("%d\r\n" % (sum(block) + 1))
        else:
            self.reply("%d\r\n" % sum(block))
        d["block_end"] = d["confirmed"] + len(block)

    def read_answer(self, text):
        d = self.data
        if text == "OK":
            d["confirmed"] = d["block_end"]
        elif text != "RESEND":
            self.state, self.data = "command", None
            return
        if d["confirmed"] >= len(d["content"]):
            self.state, self.data = "command", None
        else:
            self.read_block()

    # -- memory --------------------------------------------------------------

    def ram_at(self, address, length):
        for base, mem in self.ram.items():
            if base <= address and address + length <= base + len(mem):
                return mem, address - base
        return None, 0

    def readable(self, address, length):
        """The bytes the ROM sees at an address, or None when it is not mapped."""
        if 0 <= address and address + length <= FLASH_SIZE:
            view = bytearray(self.flash[address:address + length])
            for i in range(max(0, address), min(REMAPPED, address + length)):
                view[i - address] = self.rom_vectors[i]
            return bytes(view)
        mem, offset = self.ram_at(address, length)
        return None if mem is None else bytes(mem[offset:offset + length])

    # -- commands ------------------------------------------------------------

    def command(self, text):
        parts = text.split()
        if not parts:
            return
        letter, raw = parts[0], parts[1:]
        forced = self.args.fail.get(letter)
        if forced:
            self.code(forced.pop(0))
            return
        handler = getattr(self, "cmd_" + letter, None) if len(letter) == 1 else None
        if handler is None:
            self.code(INVALID_COMMAND)
            return
        try:
            numbers = [int(p) for p in raw if p not in ("T", "A")]
        except ValueError:
            self.code(PARAM_ERROR)
            return
        handler(numbers, raw)

    def need(self, numbers, count):
        if len(numbers) != count:
            self.code(PARAM_ERROR)
            return False
        return True

    def cmd_U(self, numbers, raw):
        if not self.need(numbers, 1):
            return
        if numbers[0] != UNLOCK_CODE:
            self.code(INVALID_CODE)
            return
        self.unlocked = True
        self.code(CMD_SUCCESS)

    def cmd_A(self, numbers, raw):
        if not self.need(numbers, 1):
            return
        if numbers[0] not in (0, 1):
            self.code(PARAM_ERROR)
            return
        self.code(CMD_SUCCESS)
        self.echo = numbers[0] == 1

    def cmd_B(self, numbers, raw):
        if not self.need(numbers, 2):
            return
        if numbers[0] not in BAUD_RATES:
            self.code(INVALID_BAUD_RATE)
            return
        if numbers[1] not in (1, 2):
            self.code(INVALID_STOP_BIT)
            return
        self.code(CMD_SUCCESS)
        self.line.stats.setdefault("baud_commands", []).append(numbers[0])
        if self.line.byte_time:
            self.now = self.line.drained_at()
            self.line.byte_time = 10.0 / numbers[0]

    def cmd_J(self, numbers, raw):
        self.reply("0\r\n%d\r\n" % PART_ID_LPC1768)

    def cmd_K(self, numbers, raw):
        self.reply("0\r\n%d\r\n%d\r\n" % BOOT_VERSION)

    def cmd_N(self, numbers, raw):
        self.reply("0\r\n" + "".join("%d\r\n" % w for w in self.uid))

    def sector_range(self, numbers):
        if not self.need(numbers, 2):
            return None
        first, last = numbers
        if first > last or last >= len(SECTORS):
            self.code(INVALID_SECTOR)
            return None
        return range(first, last + 1)

    def cmd_P(self, numbers, raw):
        sectors = self.sector_range(numbers)
        if sectors is not None:
            self.prepared.update(sectors)
            self.code(CMD_SUCCESS)

    def cmd_E(self, numbers, raw):
        sectors = self.sector_range(numbers)
        if sectors is None:
            return
        if not self.unlocked:
            self.code(CMD_LOCKED)
            return
        if not set(sectors) <= self.prepared:
            self.code(SECTOR_NOT_PREPARED)
            return
        for n in sectors:
            start, size = SECTORS[n]
            self.flash[start:start + size] = b"\xff" * size
        self.prepared.clear()
        self.save_flash()
        busy = len(sectors) * self.args.erase_ms_per_sector / 1000.0
        self.code(CMD_SUCCESS, busy)
        self.now += busy

    def cmd_I(self, numbers, raw):
        sectors = self.sector_range(numbers)
        if sectors is None:
            return
        for n in sectors:
            start, size = SECTORS[n]
            seen = self.readable(start, size)
            for i, b in enumerate(seen):
                if b != 0xFF:
                    self.reply("%d\r\n%d\r\n%d\r\n" % (SECTOR_NOT_BLANK, start + i, b))
                    return
        self.code(CMD_SUCCESS)

    def cmd_W(self, numbers, raw):
        if not self.need(numbers, 2):
            return
        address, length = numbers
        if address % 4:
            self.code(ADDR_ERROR)
            return
        if length % 4 or length == 0:
            self.code(COUNT_ERROR)
            return
        if self.ram_at(address, length)[0] is None:
            self.code(ADDR_NOT_MAPPED)
            return
        if address < RAM_ISP_END or (address < RAM_ISP_TOP + 288 and address + length > RAM_ISP_TOP):
            self.code(ADDR_ERROR)
            return
        self.code(CMD_SUCCESS)
        self.state = "write"
        self.data = {"address": address, "length": length, "confirmed": 0, "block_end": 0,
                     "lines": 0, "pending": bytearray()}

    def cmd_R(self, numbers, raw):
        if not self.need(numbers, 2):
            return
        address, length = numbers
        if address % 4:
            self.code(ADDR_ERROR)
            return
        if length % 4 or length == 0:
            self.code(COUNT_ERROR)
            return
        content = self.readable(address, length)
        if content is None:
            self.code(ADDR_NOT_MAPPED)
            return
        self.code(CMD_SUCCESS)
        self.state = "read"
        self.data = {"content": content, "confirmed": 0, "block_end": 0}
        self.read_block()

    def cmd_C(self, numbers, raw):
        if not self.need(numbers, 3):
            return
        flash, ram, length = numbers
        if not self.unlocked:
            self.code(CMD_LOCKED)
            return
        if flash % 256:
            self.code(DST_ADDR_ERROR)
            return
        if ram % 4:
            self.code(SRC_ADDR_ERROR)
            return
        if not (0 <= flash and flash + length <= FLASH_SIZE):
            self.code(DST_ADDR_NOT_MAPPED)
            return
        mem, offset = self.ram_at(ram, length)
        if mem is None:
            self.code(SRC_ADDR_NOT_MAPPED)
            return
        if length not in (256, 512, 1024, 4096):
            self.code(COUNT_ERROR)
            return
        if not set(sectors_of(flash, length)) <= self.prepared:
            self.code(SECTOR_NOT_PREPARED)
            return
        for i in range(length):
            self.flash[flash + i] &= mem[offset + i]
        self.prepared.clear()
        self.save_flash()
        self.code(CMD_SUCCESS)

    def cmd_M(self, numbers, raw):
        if not self.need(numbers, 3):
            return
        first, second, length = numbers
        if first % 4:
            self.code(SRC_ADDR_ERROR)
            return
        if second % 4:
            self.code(DST_ADDR_ERROR)
            return
        a = self.readable(first, length)
        if a is None:
            self.code(SRC_ADDR_NOT_MAPPED)
            return
        b = self.readable(second, length)
        if b is None:
            self.code(DST_ADDR_NOT_MAPPED)
            return
        if length % 4:
            self.code(COUNT_ERROR)
            return
        for i in range(length):
            if a[i] != b[i]:
                self.reply("%d\r\n%d\r\n" % (COMPARE_ERROR, i))
                return
        self.code(CMD_SUCCESS)

    def cmd_G(self, numbers, raw):
        if len(numbers) != 1 or len(raw) != 2 or raw[1] not in ("T", "A"):
            self.code(PARAM_ERROR)
            return
        if not self.unlocked:
            self.code(CMD_LOCKED)
            return
        if raw[1] == "A" or numbers[0] % 2:
            self.code(ADDR_ERROR)
            return
        self.code(CMD_SUCCESS)
        # The user program runs from here on: the ISP handler is gone.
        self.save_flash()
        self.running = False


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--baud", type=int, default=0, help="throttle to this line rate (bits per second)")
    p.add_argument("--flash-in", help="initial flash content")
    p.add_argument("--flash-out", help="flash image written after every change")
    p.add_argument("--stats", help="byte counts (and the rates of B commands) written here as JSON at exit")
    p.add_argument("--uid", default="0x1B0E4A21,0x5C02F7D3,0x0A3F6E91,0x7712C4B8",
                   help="the four serial-number words (command N)")
    p.add_argument("--sync-misses", type=int, default=0, help="ignore this many '?' before answering")
    p.add_argument("--silent-after", type=int, help="stop answering after this many received bytes")
    p.add_argument("--resend", type=int, default=0, help="answer the first N checksums as wrong")
    p.add_argument("--erase-ms-per-sector", type=float, default=0.0, help="time one sector's erase takes")
    p.add_argument("--late-lf", action="store_true",
                   help="act on the carriage return: the echo of the line feed follows the answer")
    p.add_argument("--fail", action="append", default=[], metavar="LETTER=CODE[,CODE...]",
                   help="answer the next commands LETTER with these return codes, one each")
    args = p.parse_args(argv)
    args.uid = [int(w, 0) for w in args.uid.split(",")]
    if len(args.uid) != 4:
        p.error("--uid needs four words")
    args.fail = {k: [int(c) for c in v.split(",")] for k, v in (f.split("=", 1) for f in args.fail)}
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    master, slave = os.openpty()
    tty.setraw(slave)
    # Keeping the terminal side open lets hosts close and reopen it without a hang-up.
    os.set_blocking(master, False)
    line = Line(master, args.baud)
    rom = BootRom(args, line)
    rom.save_flash()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    print("PTY %s" % os.ttyname(slave), flush=True)
    while not stop.is_set():
        ready, _, _ = select.select([master], [], [], 0.1)
        if not ready:
            continue
        try:
            data = os.read(master, 4096)
        except (BlockingIOError, InterruptedError):
            continue
        except OSError:
            time.sleep(0.01)
            continue
        rom.feed(data, time.monotonic())
    line.close()
    rom.save_flash()
    if args.stats:
        with open(args.stats, "w") as f:
            json.dump(line.stats, f)
    os.close(slave)
    os.close(master)
    return 0


if __name__ == "__main__":
    sys.exit(main())
