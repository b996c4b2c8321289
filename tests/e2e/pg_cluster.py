"""A throwaway PostgreSQL cluster on 127.0.0.1 for the e2e tests that run the server on
PostgreSQL: a copy of a template cluster made once by initdb (shared with the unit tests'
helper), started with pg_ctl in a temporary folder and removed again."""
import fcntl
import glob
import os
import pwd
import shutil
import subprocess
import tempfile

from conftest import free_port


def bin_dir():
    for d in ["/usr/lib/postgresql/15/bin", *sorted(glob.glob("/usr/lib/postgresql/*/bin"))]:
        if os.path.exists(os.path.join(d, "initdb")) and os.path.exists(os.path.join(d, "pg_ctl")):
            return d
    return None


class PgCluster:
    def __init__(self):
        self.bin = bin_dir()
        if not self.bin:
            raise RuntimeError("PostgreSQL binaries not found under /usr/lib/postgresql")
        self.dir = tempfile.mkdtemp(prefix="ombrino-e2e-pg-")
        self.prefix, self.user = [], None
        if os.geteuid() == 0:
            # The server refuses to run as root.
            self.user = "postgres"
            pw = pwd.getpwnam(self.user)
            os.chown(self.dir, pw.pw_uid, pw.pw_gid)
            self.prefix = ["runuser", "-u", self.user, "--"]
        self.data = os.path.join(self.dir, "data")
        self.port = None
        self.running = False

    def _run(self, *argv, timeout=120):
        r = subprocess.run([*self.prefix, *argv], capture_output=True, text=True, timeout=timeout,
                           stdin=subprocess.DEVNULL)
        return r

    def start(self):
        version = os.path.basename(os.path.dirname(self.bin))
        templ = f"/tmp/ombrino-pg-template-{version}-{self.user or os.geteuid()}"
        with open("/tmp/ombrino-pg-template.lock", "a+") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not os.path.exists(os.path.join(templ, "global", "pg_control")):
                fresh = f"{templ}.new{os.getpid()}"
                shutil.rmtree(fresh, ignore_errors=True)
                r = self._run(os.path.join(self.bin, "initdb"), "-D", fresh, "-U", "postgres", "-A", "trust", "-E",
                              "UTF8", "--locale=C", "--no-sync", "--no-instructions")
                if r.returncode != 0:
                    shutil.rmtree(fresh, ignore_errors=True)
                    raise RuntimeError("initdb failed: " + r.stdout[-2000:] + r.stderr[-2000:])
                shutil.rmtree(templ, ignore_errors=True)
                os.rename(fresh, templ)
        r = self._run("cp", "-a", templ, self.data)
        assert r.returncode == 0, r.stderr
        for _ in range(5):
            self.port = free_port()
            opts = (f"-c listen_addresses=127.0.0.1 -p {self.port} -k {self.dir} -c fsync=off "
                    "-c synchronous_commit=off -c full_page_writes=off -c max_connections=100")
            r = self._run(os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-l", os.path.join(self.dir, "server.log"),
                          "-w", "-t", "60", "-o", opts, "start")
            if r.returncode == 0:
                self.running = True
                return self
        raise RuntimeError("pg_ctl start failed: " + r.stdout[-2000:] + r.stderr[-2000:])

    def dsn(self, db="postgres"):
        return f"postgres://postgres@127.0.0.1:{self.port}/{db}?sslmode=disable"

    def psql(self, sql, db="postgres"):
        """Rows of one statement as lists of texts (psql's unaligned output)."""
        r = subprocess.run(["psql", "-X", "-q", "-At", "-F", "\t", "-v", "ON_ERROR_STOP=1", self.dsn(db), "-c", sql],
                           capture_output=True, text=True, timeout=600)
        assert r.returncode == 0, r.stderr
        return [line.split("\t") for line in r.stdout.splitlines() if line]

    def stop(self):
        if self.running:
            self._run(os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-m", "immediate", "-w", "stop")
            self.running = False
        shutil.rmtree(self.dir, ignore_errors=True)
