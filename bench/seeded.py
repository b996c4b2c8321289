"""A fresh ombrino (SQLite, log level info, captcha off) whose database a benchmark fills
straight: a first start makes the tables, the seed writes into data.db, the second start serves
it. For the run.py tools of bench/; the folder is removed afterwards."""
import contextlib
import os
import shutil
import sqlite3
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

import conftest as e2e  # noqa: E402
from devices_support import Platform  # noqa: E402


@contextlib.contextmanager
def seeded_platform(prefix, seed):
    """The started Platform after seed(db) ran on its database."""
    root = tempfile.mkdtemp(prefix=prefix)
    o = e2e.Ombrino(root)
    plat = Platform(o)
    try:
        plat.write()
        o.write_config(plat.config_text({}).replace("Level = 'debug'", "Level = 'info'"))
        plat.restart()
        assert o.stop() == 0
        o.close()
        db = sqlite3.connect(os.path.join(o.configs, "data.db"))
        seed(db)
        db.commit()
        db.close()
        plat.restart()
        yield plat
    finally:
        plat.close()
        if o.proc and o.proc.poll() is None:
            o.stop()
        o.close()
        shutil.rmtree(root, ignore_errors=True)
