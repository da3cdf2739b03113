"""Stores with slots and factory data sets of a simulated module.

Store command 4 (data bytes, command first):
    1 capacity  4,1,store,slot           -> 4,1,store,slot,cap_hi,cap_lo
    2 size      4,2,store,slot           -> 4,2,store,slot,size_hi,size_lo
    3/4 open    4,3|4,store,slot         -> 4,3|4,store,slot,handle
    6 read      4,6,handle               -> 4,6,handle,up to 25 bytes
    7 write     4,7,handle,1..25 bytes   -> 4,7,handle,sum of the bytes mod 256
    8 close     4,8,handle               -> 4,8,handle,status
Error answers set bit 7 of the subcommand and carry the code after the store
and slot (1..4) or after the handle (6..8). A slot opened for writing takes
its new content at close.

Factory data command 0x5E: control byte = data set id (bits 3..0), 0x10
write, 0x20 finish (total count, big-endian 16 bits, follows), 0x40 first
request of a transfer. Answers repeat the id (0 for finish); reads carry up
to 26 bytes, a shorter answer ending the data; an error answer sets bit 7 and
carries the code.

Faults (ModuleConfig.data_faults, "--data-fault KIND[@N][:VALUE]"):
    store_error@SUB[:CODE]  every answer to store subcommand SUB is an error
    bad_sum[@N]             write answers (the N-th only) carry a wrong sum
    slow_open:SECONDS       opens are answered after SECONDS
    factory_error[@N][:CODE] factory requests (the N-th only) are refused
    stream_refuse[:CODE]    stream subscriptions are refused (sim_stream.py)
"""

import time
from dataclasses import dataclass

from sim_protocol import ERR_INDEX_RANGE, ERR_IO, ERR_PARAM, ERR_SIZE, MAX_DATA, u16

CMD_STORE = 0x04
CMD_FACTORY = 0x5E

SUB_CAPACITY, SUB_SIZE, SUB_OPEN_READ, SUB_OPEN_WRITE = 1, 2, 3, 4
SUB_READ, SUB_WRITE, SUB_CLOSE = 6, 7, 8
ERROR_ANSWER = 0x80
NO_HANDLE = 255
ERR_EOF = 10
ERR_OVERRUN = 15

FACTORY_ID = 0x0F
FACTORY_WRITE = 0x10
FACTORY_FINISH = 0x20
FACTORY_FIRST = 0x40
FACTORY_PIECE = MAX_DATA - 2

FAULT_KINDS = ("store_error", "bad_sum", "slow_open", "factory_error", "stream_refuse")


@dataclass
class DataFault:
    kind: str
    at: int = None          # subcommand (store_error) or N-th request; None = every
    value: float = None     # error code or seconds

    @classmethod
    def parse(cls, text):
        head, _, value = text.partition(":")
        kind, _, at = head.partition("@")
        if kind not in FAULT_KINDS:
            raise ValueError("unknown data fault %r (known: %s)" % (kind, ", ".join(FAULT_KINDS)))
        if kind == "store_error" and not at:
            raise ValueError("store_error needs @SUBCOMMAND")
        if kind == "slow_open" and not value:
            raise ValueError("slow_open needs :SECONDS")
        return cls(kind, int(at, 0) if at else None, float(value) if value else None)

    def code(self, default=ERR_IO):
        return int(self.value) if self.value is not None else default


class ModuleData:
    """The stores and factory data sets of one module; answers go out via emit."""

    def __init__(self, config, emit, event):
        self.config = config
        self.emit = emit
        self.event = event
        self.slots = {(store, slot): b"" for store in range(config.store_count)
                      for slot in range(config.slot_count)}
        self.factory = {}
        self.handles = {}
        self._next_handle = 0
        self._writes = 0
        self._factory_requests = 0
        self._factory_session = None

    def faults(self, kind):
        return [f for f in self.config.data_faults if f.kind == kind]

    def stream_refusal(self):
        """Error code for a stream subscription, 0 when it is accepted."""
        faults = self.faults("stream_refuse")
        return faults[0].code(ERR_PARAM) if faults else 0

    # -- store command ----------------------------------------------------------
    def handle_store(self, data):
        if len(data) < 3:
            return
        sub = data[1]
        addressed = sub in (SUB_CAPACITY, SUB_SIZE, SUB_OPEN_READ, SUB_OPEN_WRITE)
        head = bytes(data[:4] if addressed else data[:3])
        if addressed and len(data) < 4:
            return
        for fault in self.faults("store_error"):
            if fault.at == sub:
                self.event("store_error", sub=sub)
                self.emit(bytes((data[0], sub | ERROR_ANSWER)) + head[2:] + bytes((fault.code(),)))
                return
        handler = {SUB_CAPACITY: self._capacity, SUB_SIZE: self._size, SUB_OPEN_READ: self._open,
                   SUB_OPEN_WRITE: self._open, SUB_READ: self._read, SUB_WRITE: self._write,
                   SUB_CLOSE: self._close}.get(sub)
        if handler is None:
            return
        code, payload = handler(data)
        if code:
            self.emit(bytes((data[0], sub | ERROR_ANSWER)) + head[2:] + bytes((code,)))
        else:
            self.emit(head + payload)

    def _slot_key(self, data):
        key = (data[2], data[3])
        return key if key in self.slots else None

    def _capacity(self, data):
        if self._slot_key(data) is None:
            return ERR_INDEX_RANGE, b""
        return 0, u16(self.config.slot_capacity)

    def _size(self, data):
        key = self._slot_key(data)
        if key is None:
            return ERR_INDEX_RANGE, b""
        return 0, u16(len(self.slots[key]))

    def _open(self, data):
        for fault in self.faults("slow_open"):
            time.sleep(fault.value)
        key = self._slot_key(data)
        if key is None:
            return ERR_INDEX_RANGE, b""
        self._next_handle = self._next_handle % (NO_HANDLE - 1) + 1
        writing = data[1] == SUB_OPEN_WRITE
        self.handles[self._next_handle] = {"key": key, "writing": writing, "position": 0,
                                           "buffer": bytearray() if writing else None}
        self.event("slot_open", store=key[0], slot=key[1], writing=writing, handle=self._next_handle)
        return 0, bytes((self._next_handle,))

    def _read(self, data):
        state = self.handles.get(data[2])
        if state is None or state["writing"]:
            return ERR_PARAM, b""
        content = self.slots[state["key"]]
        piece = content[state["position"]:state["position"] + MAX_DATA - 3]
        if not piece:
            return ERR_EOF, b""
        state["position"] += len(piece)
        return 0, piece

    def _write(self, data):
        state = self.handles.get(data[2])
        if state is None or not state["writing"]:
            return ERR_PARAM, b""
        piece = bytes(data[3:])
        if not 1 <= len(piece) <= 25:
            return ERR_SIZE, b""
        if len(state["buffer"]) + len(piece) > self.config.slot_capacity:
            state["failed"] = True      # the slot keeps its old content
            return ERR_OVERRUN, b""
        state["buffer"] += piece
        self._writes += 1
        total = sum(piece) & 0xFF
        for fault in self.faults("bad_sum"):
            if fault.at is None or fault.at == self._writes:
                self.event("bad_sum", piece=self._writes)
                total ^= 0x5A
        return 0, bytes((total,))

    def _close(self, data):
        state = self.handles.pop(data[2], None)
        if state is None:
            return ERR_PARAM, b""
        if state["writing"] and not state.get("failed"):
            self.slots[state["key"]] = bytes(state["buffer"])
        self.event("slot_close", store=state["key"][0], slot=state["key"][1],
                   writing=state["writing"])
        return 0, bytes((0,))

    # -- factory command ----------------------------------------------------------
    def handle_factory(self, data):
        if len(data) < 2:
            return
        control = data[1]
        ident = 0 if control & FACTORY_FINISH else control & FACTORY_ID
        self._factory_requests += 1
        for fault in self.faults("factory_error"):
            if fault.at is None or fault.at == self._factory_requests:
                self.event("factory_error", request=self._factory_requests)
                self._factory_session = None
                self.emit(bytes((CMD_FACTORY, ident | ERROR_ANSWER, fault.code())))
                return
        if control & FACTORY_FINISH:
            code = self._factory_finish(data)
        elif control & FACTORY_WRITE:
            code = self._factory_write(ident, control & FACTORY_FIRST, bytes(data[2:]))
        else:
            code = self._factory_read(ident, control & FACTORY_FIRST)
        if code:
            self.emit(bytes((CMD_FACTORY, ident | ERROR_ANSWER, code)))

    def _factory_read(self, ident, first):
        session = self._factory_session
        if first or session is None or session["id"] != ident or session["writing"]:
            session = self._factory_session = {"id": ident, "writing": False, "count": 0}
        content = self.factory.get(ident, b"")
        piece = content[session["count"]:session["count"] + FACTORY_PIECE]
        session["count"] += len(piece)
        self.emit(bytes((CMD_FACTORY, ident)) + piece)
        return 0

    def _factory_write(self, ident, first, piece):
        session = self._factory_session
        if first or session is None or session["id"] != ident or not session["writing"]:
            if not first:
                return ERR_PARAM        # a write that continues no transfer
            session = self._factory_session = {"id": ident, "writing": True, "buffer": bytearray()}
        if len(session["buffer"]) + len(piece) > self.config.factory_capacity:
            self._factory_session = None
            return ERR_SIZE
        session["buffer"] += piece
        self.emit(bytes((CMD_FACTORY, ident)))
        return 0

    def _factory_finish(self, data):
        session, self._factory_session = self._factory_session, None
        count = int.from_bytes(bytes(data[2:4]), "big") if len(data) >= 4 else -1
        if session is None:
            if count != 0:
                return ERR_PARAM
            self.emit(bytes((CMD_FACTORY, 0)))
            return 0
        done = len(session["buffer"]) if session["writing"] else session["count"]
        if count != done:
            return ERR_SIZE
        if session["writing"]:
            self.factory[session["id"]] = bytes(session["buffer"])
            self.event("factory_written", id=session["id"], size=count)
        self.emit(bytes((CMD_FACTORY, 0)))
        return 0
