"""The bounded hand-off between a delivery thread and the Python thread that iterates.

The delivery thread copies each frame or block into a free slot and publishes it; when the
consumer has not taken the ``depth`` published ones yet, the oldest is dropped (and counted) to
make room, so the newest always wins. There are ``depth + 2`` slots (the published ones, the one
the consumer holds, the one being written): memory stays flat however slow the consumer is, and
the delivery thread never waits for it.
"""

from __future__ import annotations

import collections
import threading
import time

from ._errors import LumvexError, TimeoutError


class HandOff:
    def __init__(self, depth: int, make_slot):
        if depth < 1:
            raise ValueError("the hand-off holds at least one item")
        self.depth = depth
        self._make_slot = make_slot
        self._free = [make_slot() for _ in range(depth + 2)]
        self._pending: collections.deque = collections.deque()
        self._held = None
        self._lock = threading.Lock()
        self._ready = threading.Condition(self._lock)
        self.delivered = 0  # published by the delivery thread
        self.dropped = 0  # published but replaced by a newer one before the consumer took it
        self.taken = 0
        self._ended = False
        self._failure: BaseException | None = None

    # ---- delivery thread
    def slot(self):
        with self._lock:
            return self._free.pop() if self._free else self._make_slot()

    def publish(self, slot, item) -> None:
        with self._lock:
            if self._ended:
                self._free.append(slot)
                return
            if len(self._pending) >= self.depth:
                old_slot, _ = self._pending.popleft()
                self._free.append(old_slot)
                self.dropped += 1
            self._pending.append((slot, item))
            self.delivered += 1
            self._ready.notify()

    def discard(self, slot) -> None:
        with self._lock:
            self._free.append(slot)

    def fail(self, error: BaseException) -> None:
        with self._lock:
            if self._failure is None:
                self._failure = error
            self._ready.notify_all()

    # ---- any thread
    def end(self) -> None:
        with self._lock:
            self._ended = True
            self._ready.notify_all()

    @property
    def ended(self) -> bool:
        return self._ended

    # ---- the consumer
    def take(self, timeout: float | None, still_running):
        """The next item, or None once the hand-off has ended and nothing is pending.

        still_running() is asked every 100 ms while waiting: False ends the wait (and the hand-off).
        Raises TimeoutError when nothing arrives in timeout seconds (None: wait for ever)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._lock:
            if self._held is not None:
                self._free.append(self._held)
                self._held = None
            while True:
                if self._failure is not None:
                    failure, self._failure = self._failure, None
                    raise LumvexError(f"delivery failed: {failure!r}") from failure
                if self._pending:
                    slot, item = self._pending.popleft()
                    self._held = slot
                    self.taken += 1
                    return item
                if self._ended:
                    return None
                wait = 0.1
                if deadline is not None:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        raise TimeoutError(f"nothing arrived in {timeout:g} s")
                    wait = min(wait, left)
                if not self._ready.wait(wait):
                    self._lock.release()
                    try:
                        running = still_running()
                    finally:
                        self._lock.acquire()
                    if not running and not self._pending:
                        self._ended = True
