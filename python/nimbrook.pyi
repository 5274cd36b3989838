"""nimbrook: an embedded bitemporal database."""

from typing import Optional, Sequence

class PyDatabase:
    """An open database directory. Created only by `PyDatabase.open`;
    dropping the object closes the database."""

    @staticmethod
    def open(path: str, shard_count: Optional[int] = None) -> "PyDatabase":
        """Opens (creating if needed) the database at `path` with `shard_count`
        shards (4 when None). Raises RuntimeError on engine errors."""
        ...

    def put(self, key: bytes, doc: Sequence[int], valid_from: int, valid_to: int) -> int:
        """Writes `doc` under `key`, valid in [valid_from, valid_to); returns
        the commit timestamp."""
        ...

    def get(self, key: bytes, as_of: Optional[int] = None,
            valid_at: Optional[int] = None) -> Optional[list[int]]:
        """The newest version committed at or before `as_of` that is valid at
        `valid_at`, as a list of byte values, or None."""
        ...
