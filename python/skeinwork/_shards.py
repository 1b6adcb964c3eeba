"""Reading a corpus-tokenization output directory back as one token array."""
import bisect
import json
import os
from typing import Any, Dict, List, Union

import numpy as np

_DTYPES = {"uint16": np.dtype("<u2"), "uint32": np.dtype("<u4")}


class ShardDataset:
    """The token ids of every shard of a tokenization run, end to end.

    ``out_dir`` is the directory the run wrote (it holds ``meta.json`` and
    ``shards/``, or for ``skeinwork.ray.tokenize`` a meta.json listing the
    shards of its parts in order). The shards are mapped read-only with ``numpy.memmap`` and
    are never read whole: ``len()`` is the total number of tokens, ``ds[i]``
    one id, ``ds[a:b]`` (any step) a numpy array that may span shards.
    """

    def __init__(self, out_dir: Union[str, "os.PathLike[str]"]) -> None:
        self.out_dir = os.fspath(out_dir)
        meta_path = os.path.join(self.out_dir, "meta.json")
        with open(meta_path, "r", encoding="utf-8") as handle:
            self.meta: Dict[str, Any] = json.load(handle)
        name = self.meta.get("dtype")
        if name not in _DTYPES:
            raise ValueError("unsupported dtype in %s: %r" % (meta_path, name))
        self.dtype = _DTYPES[name]
        self._shards: List[np.ndarray] = []
        self._starts: List[int] = []
        total = 0
        for entry in self.meta.get("shards", []):
            # A cluster run's meta.json names each part's shards by their
            # path under out_dir.
            if "path" in entry:
                path = os.path.join(self.out_dir, entry["path"])
            else:
                path = os.path.join(self.out_dir, "shards", entry["file"])
            count = int(entry["num_tokens"])
            size = os.path.getsize(path)
            if size < count * self.dtype.itemsize:
                raise ValueError("shard shorter than meta.json says: %s" % path)
            if count == 0:
                continue
            self._shards.append(np.memmap(path, dtype=self.dtype, mode="r", shape=(count,)))
            self._starts.append(total)
            total += count
        self._len = total

    def __len__(self) -> int:
        return self._len

    def _span(self, start: int, stop: int) -> np.ndarray:
        """Ids [start, stop) with 0 <= start <= stop <= len, copied out of the maps."""
        out = np.empty(stop - start, dtype=self.dtype)
        k = bisect.bisect_right(self._starts, start) - 1
        pos = start
        while pos < stop:
            shard, base = self._shards[k], self._starts[k]
            take = min(stop, base + len(shard)) - pos
            out[pos - start : pos - start + take] = shard[pos - base : pos - base + take]
            pos += take
            k += 1
        return out

    def __getitem__(self, index: Union[int, slice]) -> Any:
        if isinstance(index, slice):
            start, stop, step = index.indices(self._len)
            if step == 1:
                return self._span(start, max(start, stop))
            if step > 0:
                if start >= stop:
                    return np.empty(0, dtype=self.dtype)
                return self._span(start, stop)[::step]
            if start <= stop:
                return np.empty(0, dtype=self.dtype)
            return self._span(stop + 1, start + 1)[::-1][:: -step]
        try:
            i = index.__index__()
        except AttributeError:
            raise TypeError("ShardDataset indices must be integers or slices, not %s" % type(index).__name__)
        if i < 0:
            i += self._len
        if not 0 <= i < self._len:
            raise IndexError("ShardDataset index out of range")
        k = bisect.bisect_right(self._starts, i) - 1
        return self._shards[k][i - self._starts[k]]

    def __repr__(self) -> str:
        return "ShardDataset(%r, tokens=%d, dtype=%s)" % (self.out_dir, self._len, self.dtype.name)
