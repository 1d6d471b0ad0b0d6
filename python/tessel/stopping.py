"""The stop signals of a run of the tool: Ctrl-C (SIGINT), a kill or a
service manager (SIGTERM), a terminal or SSH session that closes (SIGHUP) and
Ctrl-\\ (SIGQUIT) all end it the way Ctrl-C does.

Only the first stop signal counts. It becomes KeyboardInterrupt where the
main thread is, unless the run holds it while drives are made safe or an
upload is under way: then it is noted, and acted on once the hold ends. Every
later one is ignored from then on (to the process's very end, so that a burst
of signals as the run ends cannot replace the first one's status with a
signal's own), and none can cut a clean-up short.
"""

from __future__ import annotations

import contextlib
import signal
from types import FrameType
from typing import Callable, Iterator, Optional

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)


class StopSignals:
    """The run's stop signals, once install() made this object their handler."""

    def __init__(self) -> None:
        # The first stop signal's number; None until one came.
        self.first: Optional[int] = None
        self._holds = 0
        # The first signal came while held and has not been acted on yet.
        self._pending = False
        self._on_held: Optional[Callable[[], None]] = None

    def install(self) -> StopSignals:
        """Makes this object the handler of every stop signal, even one the
        shell started the tool with ignored."""
        for signum in STOP_SIGNALS:
            signal.signal(signum, self._arrived)
        return self

    @property
    def came(self) -> bool:
        """Whether a stop signal came during the run."""
        return self.first is not None

    def _arrived(self, signum: int, frame: Optional[FrameType]) -> None:
        if self.first is not None:
            return
        self.first = signum
        # Ignored, not merely passed over: the interpreter puts its default
        # handlers back as it ends, and a later signal must not kill it then.
        for later in STOP_SIGNALS:
            signal.signal(later, signal.SIG_IGN)
        if self._holds:
            self._pending = True
            if self._on_held is not None:
                self._on_held()
            return
        raise KeyboardInterrupt

    @contextlib.contextmanager
    def held(self, on_held: Optional[Callable[[], None]] = None,
             stop_after: bool = True) -> Iterator[Callable[[], bool]]:
        """Within the block a stop signal is only noted (and `on_held` called,
        from the signal handler: it must be quick); yields whether one came.
        With `stop_after`, a block that ends by itself then stops the run
        (KeyboardInterrupt) when one came within it; else the caller acts on
        it with stop_if_held()."""
        self._holds += 1
        outer, self._on_held = self._on_held, on_held if on_held is not None else self._on_held
        try:
            yield lambda: self._pending
        finally:
            self._holds -= 1
            self._on_held = outer
        if stop_after:
            self.stop_if_held()

    def stop_if_held(self, stopping: Optional[KeyboardInterrupt] = None) -> None:
        """Acts on a stop signal held until now, as it would have been acted on
        when it came, or by raising `stopping`, which says more."""
        if self._pending and not self._holds:
            self._pending = False
            raise stopping if stopping is not None else KeyboardInterrupt()
