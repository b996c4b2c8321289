"""The platform core at start: the schema version gate, the settings rows and the operation
log's table, on the SQLite file of a fresh install and of an older and a newer schema."""
import os
import signal
import sqlite3

from conftest import free_port, toml_text


def rows(db_path, sql):
    db = sqlite3.connect(db_path)
    try:
        return db.execute(sql).fetchall()
    finally:
        db.close()


def tables(db_path):
    return {r[0] for r in rows(db_path, "SELECT name FROM sqlite_master WHERE type = 'table'")}


def start_and_stop(ombrino):
    port = free_port()
    ombrino.write_config(toml_text(port))
    ombrino.start()
    ombrino.wait_port(port)
    assert ombrino.stop(signal.SIGTERM) == 0, ombrino.stdout() + ombrino.stderr()


def test_fresh_database_is_migrated_stamped_and_seeded_once(ombrino):
    start_and_stop(ombrino)
    db = os.path.join(ombrino.configs, "data.db")
    assert {"versions", "logs", "configs"} <= tables(db)
    assert rows(db, "SELECT version, remark FROM versions") == [("0.2.32", "增加报警表字段")]
    got = dict(rows(db, "SELECT id, ext FROM configs"))
    assert set(got) == {"web", "plugin", "system"}
    assert '"web":"{\\"title\\":' in got["web"]
    assert got["plugin"].startswith('{"alarm":{"storage_id":"","strategy_id":""},"web":"{\\"ntd_enable\\":')
    msgs = [l["msg"] for l in ombrino.log_lines()]
    assert msgs.count("更新数据库表结构") == 1
    # The next start finds its own version: nothing is migrated or stamped again, not even
    # a table that went missing in between.
    c = sqlite3.connect(db)
    c.execute("DROP TABLE vcodes")
    c.commit()
    c.close()
    ombrino.close()
    start_and_stop(ombrino)
    assert rows(db, "SELECT count(*) FROM versions") == [(1,)]
    assert "vcodes" not in tables(db)
    assert {"users", "user_groups"} <= tables(db)


def test_older_schema_is_migrated_and_newer_one_refused(ombrino):
    os.makedirs(ombrino.configs)
    db = os.path.join(ombrino.configs, "data.db")
    c = sqlite3.connect(db)
    c.execute("CREATE TABLE versions (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at DATETIME, updated_at DATETIME,"
              " version TEXT, remark TEXT)")
    c.execute("INSERT INTO versions (version, remark) VALUES ('0.3', 'a later build')")
    c.commit()
    c.close()
    ombrino.write_config(toml_text(free_port()))
    r = ombrino.run()
    out = r.stdout.decode() + r.stderr.decode()
    assert r.returncode != 0, out
    assert "数据库表结构版本 0.3 高于本程序的 0.2.32，拒绝启动" in out
    assert tables(db) == {"versions", "sqlite_sequence"}
    assert rows(db, "SELECT version FROM versions") == [("0.3",)]

    c = sqlite3.connect(db)
    c.execute("UPDATE versions SET version = '0.2.31'")
    c.commit()
    c.close()
    start_and_stop(ombrino)
    assert rows(db, "SELECT version FROM versions ORDER BY id") == [("0.2.31",), ("0.2.32",)]
    assert {"logs", "configs"} <= tables(db)
