"""Submissions held back while an unreachable dashboard gets a rest."""
import threading
from collections import deque
from time import monotonic
from typing import Any, Dict, List, Optional, Tuple

__all__ = ["Outbox"]

Submission = Tuple[str, Dict[str, Any]]  # (url, body)


class Outbox:
    """After the dashboard could not be reached, nothing is sent to it for ``pause`` seconds.

    Submissions made meanwhile are held (the latest ``capacity`` of them) and go out with the first
    submission after the pause. After ``max_attempts`` unreachable tries in a row the dashboard is
    given up on: nothing is held or sent until ``reset``.
    """

    def __init__(self, pause: float, capacity: int, max_attempts: int):
        self.pause = pause
        self.capacity = capacity
        self.max_attempts = max_attempts
        self._held: deque = deque(maxlen=capacity)
        self._resume_at: Optional[float] = None  # monotonic() at which the pause ends
        self._unreachable = 0  # tries in a row that could not reach the dashboard
        self._lock = threading.Lock()

    def resting(self) -> bool:
        """Whether submissions are held (or dropped, once given up) instead of sent now."""
        if self._resume_at is None:
            return False
        return self.given_up() or monotonic() < self._resume_at

    def given_up(self) -> bool:
        return self._unreachable >= self.max_attempts

    def hold(self, submission: Submission) -> None:
        if not self.given_up():
            with self._lock:
                self._held.append(submission)

    def take(self) -> List[Submission]:
        """The held submissions, oldest first; the outbox is empty afterwards."""
        with self._lock:
            taken = list(self._held)
            self._held.clear()
        return taken

    def unreachable(self) -> None:
        self._unreachable += 1
        self._resume_at = monotonic() + self.pause
        if self.given_up():
            self.take()  # dropped: they would never go out

    def reached(self) -> None:
        self._unreachable = 0
        self._resume_at = None

    def reset(self) -> None:
        self.take()  # dropped, and the token they carry with them
        self.reached()
