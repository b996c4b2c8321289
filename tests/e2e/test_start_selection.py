"""What start-up makes of stream-server selection and the device API messages: the selection's
table migrated through the schema gate, its pool variable, and the device API files linked
into the program, whose start checks their registration."""
import json
import os
import sqlite3
import subprocess

from conftest import OMBRINO_BIN, curl


def test_selection_and_device_api_are_set_up_at_start(running):
    v = json.loads(curl(f"http://127.0.0.1:{running.http_port}/debug/vars"))
    assert v["grpc_pool_len"] == 0
    db = sqlite3.connect(os.path.join(running.configs, "data.db"))
    try:
        cols = {r[1] for r in db.execute("PRAGMA table_info(record_plans2)")}
    finally:
        db.close()
    assert {"channel_id", "tavrik_id", "storage_id", "strategy_id", "enabled", "notified_at"} <= cols

    # A generated file registers itself through its descriptor table: the program defines
    # both files' tables (a start without them stops before serving).
    out = subprocess.run(["nm", OMBRINO_BIN], capture_output=True, text=True, check=True).stdout
    defined = {p[2] for p in (line.split() for line in out.splitlines()) if len(p) == 3}
    assert "descriptor_table_device_2fdevice_2eproto" in defined
    assert "descriptor_table_device_2ferror_2eproto" in defined
