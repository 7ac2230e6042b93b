"""Which kavo a benchmark's child process imports: the installed package, or the one in a baseline folder."""
import os
from typing import Dict, Optional


def child_environment(baseline: Optional[str] = None) -> Dict[str, str]:
    """The environment of a child process that imports the installed kavo (``baseline`` None), or the kavo in the
    folder ``baseline`` (one holding a built ``kavo`` package: a pip ``--target`` folder, or a checkout's src with its
    engine built in it), put first on PYTHONPATH."""
    environment = dict(os.environ)
    if baseline is not None:
        environment["PYTHONPATH"] = os.pathsep.join(filter(None, [baseline, os.environ.get("PYTHONPATH")]))
    return environment
