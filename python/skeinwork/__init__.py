"""Skeinwork conveniences that need no C++, shipped beside the skeinwork_cpp module."""
from skeinwork._shards import ShardDataset

__all__ = ["ShardDataset", "__version__"]


def _version() -> str:
    try:
        from importlib.metadata import version

        return version("skeinwork")
    except Exception:  # a source tree that was never installed
        return "unknown"


__version__ = _version()
