"""Analytics from Python: gap-filled time buckets, joins on a field, set
operations and window functions, on enough rows to matter."""

import json

FOREVER = 2**64 - 1


def put_doc(db, table, pk, doc):
    """Stores a row directly under its key, as INSERT would."""
    db.put(f"table/{table}/{pk}".encode(), json.dumps(doc).encode(), 0, FOREVER)


def test_gap_filled_hours_leave_no_gap_and_carry_the_last_value_forward(db):
    db.sql("CREATE TABLE m (pk TEXT PRIMARY KEY)")
    base = 1_700_000_000 // 3600 * 3600
    # 10,000 readings, 20 per hour, over 500 hours of which every seventh
    # and a run of twelve are missing.
    hours = [h for h in range(600) if h % 7 != 3 and not 200 <= h < 212][:500]
    expected = {}
    for i in range(10_000):
        hour = hours[i // 20]
        value = hour * 2 + (i % 20) % 3
        expected.setdefault(hour, []).append(value)
        put_doc(db, "m", f"r{i:05d}", {"ts": base + hour * 3600 + (i % 20) * 170, "v": value})

    rows = db.sql("SELECT TIME_BUCKET_GAPFILL('1h', ts) AS hour, LOCF(AVG(v)) AS v, "
                  "COUNT(*) AS n FROM m GROUP BY TIME_BUCKET_GAPFILL('1h', ts)")

    first, last = hours[0], hours[-1]
    assert [row["hour"] for row in rows] == [base + h * 3600 for h in range(first, last + 1)]
    carried = None
    gaps = 0
    for h, row in zip(range(first, last + 1), rows):
        if h in expected:
            carried = sum(expected[h]) / len(expected[h])
            assert row == {"hour": float(base + h * 3600), "n": 20.0, "v": carried}
            assert type(row["hour"]) is float
        else:
            gaps += 1
            assert row == {"hour": base + h * 3600, "n": None, "v": carried}
            assert type(row["hour"]) is int
    assert gaps == (last - first + 1) - 500


def test_joins_on_a_customer_field_count_what_the_data_implies(db):
    db.sql("CREATE TABLE o (pk TEXT PRIMARY KEY); CREATE TABLE c (pk TEXT PRIMARY KEY)")
    customers = [f"c{i:04d}" for i in range(1000)]
    for i, pk in enumerate(customers):
        put_doc(db, "c", pk, {"name": f"customer {i}", "tier": i % 3})
    orders = {}
    for i in range(1000):
        customer = f"c{(i * 7) % 1300:04d}"  # some name customers that do not exist
        orders[f"o{i:04d}"] = customer
        put_doc(db, "o", f"o{i:04d}", {"customer": customer, "amount": i})
    known = set(customers)
    matched = sum(1 for customer in orders.values() if customer in known)
    without_orders = len(known - set(orders.values()))
    assert 0 < matched < 1000 and without_orders > 0

    counts = {kind: db.sql(f"SELECT count(*) FROM o {kind} JOIN c ON o.customer = c.pk")
              for kind in ["INNER", "LEFT", "RIGHT"]}
    assert counts == {"INNER": [matched], "LEFT": [1000], "RIGHT": [matched + without_orders]}

    top = db.sql("SELECT pk, c.name, o.amount FROM o JOIN c ON o.customer = c.pk "
                 "ORDER BY o.amount DESC LIMIT 3")
    want = [(pk, customer) for pk, customer in sorted(orders.items(), reverse=True)
            if customer in known][:3]
    assert top == [{"pk": pk, "c.name": f"customer {int(customer[1:])}",
                    "o.amount": float(int(pk[1:]))} for pk, customer in want]

    # Unmatched sides read as NULL through their table name.
    lonely = db.sql("SELECT pk, c.pk AS customer FROM o LEFT JOIN c ON o.customer = c.pk "
                    "WHERE c.pk IS NULL")
    assert [row["pk"] for row in lonely] == sorted(pk for pk, customer in orders.items()
                                                   if customer not in known)
    assert all(row["customer"] is None for row in lonely)

    per_tier = db.sql("SELECT c.tier AS tier, count(*) AS n FROM o JOIN c ON o.customer = c.pk "
                      "GROUP BY c.tier")
    tiers = [int(customer[1:]) % 3 for customer in orders.values() if customer in known]
    assert per_tier == [{"tier": float(t), "n": float(tiers.count(t))} for t in range(3)]


def test_union_keeps_first_seen_order_without_duplicates_and_union_all_keeps_all(db):
    db.sql("CREATE TABLE x (pk TEXT PRIMARY KEY); CREATE TABLE y (pk TEXT PRIMARY KEY)")
    x_values = ["pear", "apple", "pear", "fig"]
    y_values = ["kiwi", "apple", "date", "kiwi"]
    for i, a in enumerate(x_values):
        put_doc(db, "x", f"k{i}", {"a": a})
    for i, a in enumerate(y_values):
        put_doc(db, "y", f"k{i}", {"a": a})

    union = db.sql("SELECT a FROM x UNION SELECT a FROM y")
    assert [row["a"] for row in union] == ["pear", "apple", "fig", "kiwi", "date"]
    union_all = db.sql("SELECT a FROM x UNION ALL SELECT a FROM y")
    assert [row["a"] for row in union_all] == x_values + y_values
    assert db.sql("SELECT a FROM x INTERSECT SELECT a FROM y") == [{"a": "apple"}]
    assert db.sql("SELECT a FROM x EXCEPT SELECT a FROM y") == [{"a": "pear"}, {"a": "fig"}]


def test_rank_and_dense_rank_share_ties_and_lag_lead_stop_at_partition_edges(db):
    db.sql("CREATE TABLE s (pk TEXT PRIMARY KEY)")
    scores = {"a": ("red", 1, 50), "b": ("red", 2, 70), "c": ("red", 3, 50),
              "d": ("blue", 1, 90), "e": ("blue", 2, 90), "f": ("red", 4, 10)}
    for pk, (team, t, score) in scores.items():
        put_doc(db, "s", pk, {"team": team, "t": t, "score": score})

    rows = db.sql("SELECT pk, RANK() OVER (PARTITION BY team ORDER BY score DESC) AS r, "
                  "DENSE_RANK() OVER (PARTITION BY team ORDER BY score DESC) AS dr, "
                  "LAG(score) OVER (PARTITION BY team ORDER BY t) AS prev, "
                  "LEAD(score) OVER (PARTITION BY team ORDER BY t) AS next FROM s")
    assert rows == [
        {"pk": "a", "r": 2.0, "dr": 2.0, "prev": None, "next": 70.0},
        {"pk": "b", "r": 1.0, "dr": 1.0, "prev": 50.0, "next": 50.0},
        {"pk": "c", "r": 2.0, "dr": 2.0, "prev": 70.0, "next": 10.0},
        {"pk": "d", "r": 1.0, "dr": 1.0, "prev": None, "next": 90.0},
        {"pk": "e", "r": 1.0, "dr": 1.0, "prev": 90.0, "next": None},
        {"pk": "f", "r": 4.0, "dr": 3.0, "prev": 50.0, "next": None},
    ]
