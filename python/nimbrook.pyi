"""nimbrook: an embedded bitemporal database."""

from typing import Any, Optional, Sequence

class PyDatabase:
    """An open database directory. Created only by `PyDatabase.open`;
    dropping the object closes the database."""

    @staticmethod
    def open(path: str, shard_count: Optional[int] = None) -> "PyDatabase":
        """Opens (creating if needed) the database at `path` with `shard_count`
        shards (4 when None, at most 1024). A relative path is resolved once,
        here: the database stays in that directory whatever the working
        directory becomes. Raises ValueError for an empty path or one that
        holds a NUL character, RuntimeError on engine errors (a shard count
        the process cannot serve among them). Every method raises MemoryError,
        saying what could not be done, when memory runs short; the database
        serves later calls, and is left as it was but for a put whose write
        is stored nevertheless (see `put`)."""
        ...

    def put(self, key: bytes, doc: Sequence[int], valid_from: int, valid_to: int) -> int:
        """Writes `doc` under `key`, valid in [valid_from, valid_to); returns
        the commit timestamp. `doc` is any sequence of ints 0..255 but a str;
        a bytes-like object of unsigned bytes (bytes, bytearray, memoryview,
        array('B')) is copied whole. A put that fails stores nothing, except
        when only a step after its write failed (the flush the write set off,
        or making the returned int): its exception (MemoryError, which says
        so in its message, or RuntimeError) then has `write_stored` set to
        True, and the write is not to be written again. Once a shard's thread has ended,
        every put to that shard raises RuntimeError ("... the database must
        be reopened")."""
        ...

    def get(self, key: bytes, as_of: Optional[int] = None,
            valid_at: Optional[int] = None) -> Optional[list[int]]:
        """The newest version committed at or before `as_of` that is valid at
        `valid_at`, as a list of byte values, or None."""
        ...

    def sql(self, query: str) -> Any:
        """Runs the SQL text (one or more statements) and returns the last
        statement's result: for a write, a dict with "rows", "commit_ts" (None
        when nothing was committed) and "message"; for a query, a list with one
        converted JSON value per row (a row that is not JSON, and every SHOW
        TABLES row, as str); for a report, a str. Raises RuntimeError with the
        engine's error text."""
        ...

    def ask(self, question: str) -> dict[str, Any]:
        """Translate a natural language question to SQL via the embedded LLM,
        then execute it. Returns `{"sql": "...", "result": ...}`.

        Raises MemoryError ("out of memory: ask: ...", saying how many bytes
        loading the model or the question needs) when that memory cannot be
        had, which is checked before the model runs; the database and later
        questions work once memory is back. Memory another thread takes
        between that check and the model's own allocations, or a decoding
        thread the system refuses for a reason other than memory, can still
        end the process (with the model's message on standard error)."""
        ...
