"""Changing values for stream samples: the simulated module's measurement entity.

Command 0x13, entity indexes 0 and 1, read-only options:
    1  counter  int    counts up by one at every read (get or stream sample)
    2  clock    int    milliseconds since the module started
    3  ramp     short  counter * 100, wrapping at 16 bits
    4  level    byte   counter, wrapping at 8 bits
A host that subscribes to one of them (cmdSTREAM, sim_module.py) receives a
new value in every sample, sent every ModuleConfig.stream_interval seconds
(0: as fast as the link takes them).
"""

import itertools
import time

CMD_MEASURE = 0x13
MEASURE_ENTITIES = 2


class Measurement:
    def __init__(self):
        self._started = time.monotonic()
        self._counters = [itertools.count(1) for _ in range(MEASURE_ENTITIES)]

    def _next(self, index):
        return next(self._counters[index])

    def options(self):
        """{option: (kind, get(index, subindex))} of the measurement entity."""
        return {
            1: ("int", lambda i, s: self._next(i)),
            2: ("int", lambda i, s: int((time.monotonic() - self._started) * 1000)),
            3: ("short", lambda i, s: self._next(i) * 100 & 0xFFFF),
            4: ("byte", lambda i, s: self._next(i) & 0xFF),
        }


def streamable(entities, key, covers):
    """Whether a subscription key covers at least one value the module can stream."""
    return any(covers(key, command, option, index)
               for command, entity in entities.items()
               for option, spec in entity.options.items()
               if spec.get is not None and spec.kind in ("byte", "short", "int") and not spec.subindexed
               for index in range(entity.count))
