#!/usr/bin/env python3
"""The include graph of src/ held to the layers of the source tree.

Every `#include "..."` of a file under src/ names a file of its own layer
or of a layer it builds on, never one above:

    base (util and the top-level config, error, hasher)
      <- ledger <- storage <- engine <- sql <- ai <- api
    facet builds on base only; sql and everything above it may use it.

Inside sql/ the same holds for its own layers, bottom first (see
src/sql/README.md and src/sql/exec/README.md). A new file of sql/exec goes
into the layer it belongs to in SQL_LAYERS below.

Prints which area includes which (and how often), the same for the layers
of sql/, then every include that runs upwards; exits 1 if there is one.
Usage: include_layers.py [source root, default: the checkout holding this
script]
"""

import collections
import pathlib
import re
import sys

# Each area with the areas it may include besides itself.
AREAS = {
    "base": [],
    "ledger": ["base"],
    "storage": ["base", "ledger"],
    "engine": ["base", "ledger", "storage"],
    "facet": ["base"],
    "sql": ["base", "ledger", "storage", "engine", "facet"],
    "ai": ["base", "ledger", "storage", "engine", "facet", "sql"],
    "api": ["base", "ledger", "storage", "engine", "facet", "sql", "ai"],
}

# The layers of sql/, bottom first: folders ("sql/parser/") or file stems.
SQL_LAYERS = [
    ("parser", ["sql/parser/"]),
    ("planner", ["sql/planner/"]),
    ("eval", ["sql/eval/"]),
    ("exec records", [
        "sql/exec/sql_result", "sql/exec/keyspace", "sql/exec/catalog", "sql/exec/csv",
        "sql/exec/staged_writes", "sql/exec/question_answerer", "sql/exec/nested_statement",
        "sql/exec/object_members"]),
    ("exec session", ["sql/exec/session"]),
    ("exec row helpers", [
        "sql/exec/facet_memo", "sql/exec/fts_upkeep", "sql/exec/ts_upkeep",
        "sql/exec/row_import", "sql/exec/typed_cells", "sql/exec/display_name",
        "sql/exec/row_write_batch"]),
    ("exec select stages", [
        "sql/exec/select_projection", "sql/exec/order_keys", "sql/exec/aggregate",
        "sql/exec/aggregate_expr", "sql/exec/gapfill", "sql/exec/grouped_select",
        "sql/exec/window_select", "sql/exec/joined_row", "sql/exec/join_strategies",
        "sql/exec/join_select", "sql/exec/select_target", "sql/exec/table_function",
        "sql/exec/ai_readouts"]),
    ("exec select pipeline", ["sql/exec/select_pipeline"]),
    ("exec statement handlers", [
        "sql/exec/statements", "sql/exec/transaction_statements",
        "sql/exec/schema_statements", "sql/exec/schema_drop_statements",
        "sql/exec/insert_statements", "sql/exec/write_statements", "sql/exec/copy",
        "sql/exec/copy_to", "sql/exec/copy_from", "sql/exec/create_table_as",
        "sql/exec/analyze", "sql/exec/ask_statement", "sql/exec/explain", "sql/exec/set_op"]),
    ("exec dispatcher", ["sql/exec/executor"]),
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def area_of(path):
    """The area of a path relative to src/, or None."""
    if "/" not in path:
        return "base"  # config, error, hasher
    top = path.split("/", 1)[0]
    if top == "util":
        return "base"
    return top if top in AREAS else None


def sql_layer_of(path):
    """The index in SQL_LAYERS of a path under sql/, or None."""
    stem = path.rsplit(".", 1)[0]
    for i, (_, members) in enumerate(SQL_LAYERS):
        for member in members:
            if (path.startswith(member) if member.endswith("/") else stem == member):
                return i
    return None


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                        pathlib.Path(__file__).resolve().parent.parent)
    src = root / "src"
    areas = collections.Counter()
    sql_layers = collections.Counter()
    faults = []
    files = sorted(p for p in src.rglob("*") if p.suffix in (".h", ".cc"))
    for file in files:
        path = file.relative_to(src).as_posix()
        src_area = area_of(path)
        if src_area is None:
            faults.append(f"{path}: in no area")
            continue
        src_layer = sql_layer_of(path) if src_area == "sql" else None
        if src_area == "sql" and src_layer is None:
            faults.append(f"{path}: in no layer of sql/ (add it to SQL_LAYERS)")
        for line in file.read_text(encoding="utf-8").splitlines():
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            if not (src / target).is_file():
                continue  # a header of a library found on the include path
            to_area = area_of(target)
            if to_area != src_area:
                areas[(src_area, to_area)] += 1
                if to_area not in AREAS[src_area]:
                    faults.append(f"{path} ({src_area}) includes {target} ({to_area})")
            elif src_area == "sql" and src_layer is not None:
                to_layer = sql_layer_of(target)
                if to_layer is None:
                    continue  # reported as a file of no layer
                if to_layer != src_layer:
                    sql_layers[(src_layer, to_layer)] += 1
                if to_layer > src_layer:
                    faults.append(f"{path} ({SQL_LAYERS[src_layer][0]}) includes {target} "
                                  f"({SQL_LAYERS[to_layer][0]})")

    print(f"{len(files)} files under src/")
    print("Areas (includes between them):")
    for area in AREAS:
        uses = [f"{to} {n}" for (frm, to), n in sorted(areas.items()) if frm == area]
        print(f"  {area:8} -> {', '.join(uses) if uses else '(nothing)'}")
    print("Layers of sql/ (includes between them):")
    for i, (name, _) in enumerate(SQL_LAYERS):
        uses = [f"{SQL_LAYERS[to][0]} {n}" for (frm, to), n in sorted(sql_layers.items())
                if frm == i]
        print(f"  {name:24} -> {', '.join(uses) if uses else '(nothing)'}")
    if faults:
        print(f"{len(faults)} includes against the layers:")
        for fault in faults:
            print(f"  {fault}")
        return 1
    print("No include runs from a lower layer up to a higher one.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
