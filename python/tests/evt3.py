"""EVT 3.0 streams and RAW recordings for the tests, with their ground truth."""

import struct

HEADER = (
    "% camera_integrator_name ev_camera\n"
    "% date 2026-01-02 03:04:05.000000\n"
    "% evt 3.0\n"
    "% format EVT3; height = 720; width = 1280\n"
    "% geometry 1280x720\n"
    "% serial_number {serial}\n"
    "% start_timestamp {start}\n"
    "% end\n"
)


class Evt3:
    """Single events and trigger edges, with the words a camera would send."""

    def __init__(self):
        self.words = []
        self.events = []      # (x, y, polarity, timestamp)
        self.triggers = []    # (id, polarity, timestamp)
        self.clock = None
        self.row = None

    def _word(self, kind, payload):
        self.words.append((kind << 12) | (payload & 0xFFF))

    def time(self, t):
        assert self.clock is None or t >= self.clock
        high = t >> 12
        if self.clock is None or high != self.clock >> 12:
            # One step of the high part at a time: no jump for any decoder.
            h = high if self.clock is None else (self.clock >> 12) + 1
            while h <= high:
                self._word(0x8, h)
                h += 1
            self._word(0x6, t)
        elif t != self.clock:
            self._word(0x6, t)
        self.clock = t
        return self

    def event(self, x, y, polarity):
        if self.row != y:
            self._word(0x0, y)
            self.row = y
        self._word(0x2, (x & 0x7FF) | ((polarity & 1) << 11))
        self.events.append((x, y, polarity, self.clock))
        return self

    def trigger(self, edge, channel=0):
        self._word(0xA, (channel << 8) | (edge & 1))
        self.triggers.append((channel, edge, self.clock))
        return self

    def bytes(self):
        return struct.pack("<%dH" % len(self.words), *self.words)


def pattern(count, start=1000, step=5, triggers_every=0):
    """count events, one every step microseconds from start, on varied pixels."""
    s = Evt3()
    for i in range(count):
        s.time(start + i * step)
        s.event((i * 7) % 1280, (i * 3) % 720, i & 1)
        if triggers_every and i % triggers_every == triggers_every - 1:
            s.trigger(i // triggers_every & 1)
    return s


def write_raw(path, stream, serial="QVX-TEST", start=0):
    with open(path, "wb") as f:
        f.write(HEADER.format(serial=serial, start=start).encode())
        f.write(stream.bytes())
    return path


def columns(events):
    """The ground truth as four lists: x, y, polarity, timestamp."""
    return [list(c) for c in zip(*events)] if events else [[], [], [], []]
