"""Timing helpers the peer-comparison scripts share."""

import time


def best_of(runs, fn):
    """The best of runs calls of fn, in milliseconds."""
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best * 1000
