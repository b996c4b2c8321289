#!/usr/bin/python3
"""Samples a running ombrino every INTERVAL seconds into CSV rows and draws them as a plot.

Each row: seconds since start, UTC time, CPU of the process over the interval (% of one core,
from /proc/PID/stat deltas, and % of the whole machine), RSS (MB), threads, open fds, the
host's 1-minute load average, and the store's rows: devices, devices online, channels
(SQLite through a read-only connection; PostgreSQL through psql when the DSN is one).

  sample.py --pid PID --dsn DSN [--interval 10] [--duration S] --csv out.csv [--plot out.svg]
  sample.py --plot-only out.csv --plot out.svg

The plot is drawn with matplotlib when it is installed, else gnuplot when it is on PATH, else
as an SVG of this file's own. Runs until the process ends, the duration passes or SIGINT/SIGTERM.
"""
import argparse
import csv
import datetime
import os
import shutil
import signal
import sqlite3
import subprocess
import threading
import time

FIELDS = ["t_s", "utc", "cpu_pct_core", "cpu_pct_machine", "rss_mb", "threads", "fds", "load1",
          "devices", "devices_online", "channels"]
COUNTS = ("SELECT (SELECT count(*) FROM devices), "
          "(SELECT count(*) FROM devices WHERE status = true), "
          "(SELECT count(*) FROM channels)")
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "Threads"):
                out[k] = int(v.split()[0])
    return out.get("VmRSS", 0) / 1024, out.get("Threads", 0)


def open_fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return -1


class Store:
    """Row counts of the store; None for each when they cannot be read just now."""

    def __init__(self, dsn):
        self.dsn = dsn or ""
        self.pg = self.dsn.startswith(("postgres://", "postgresql://")) or " dbname=" in f" {self.dsn}"

    def counts(self):
        try:
            if self.pg:
                r = subprocess.run(["psql", "-X", "-q", "-At", "-F", ",", self.dsn, "-c", COUNTS],
                                   capture_output=True, text=True, timeout=30)
                return tuple(int(x) for x in r.stdout.strip().split(",")) if r.returncode == 0 else (None,) * 3
            if not self.dsn or not os.path.exists(self.dsn):
                return (None,) * 3
            db = sqlite3.connect(f"file:{self.dsn}?mode=ro", uri=True, timeout=5)
            try:
                return db.execute(COUNTS.replace("= true", "= 1")).fetchone()
            finally:
                db.close()
        except (sqlite3.Error, subprocess.TimeoutExpired, ValueError, OSError):
            return (None,) * 3


class Sampler:
    """Writes a row every interval on a thread of its own until stop() or the process ends.
    pid may be a callable giving the process's pid at each sample: a restarted server is then
    followed (no row while none runs) instead of ending the samples."""

    def __init__(self, pid, dsn, csv_path, interval=10.0):
        self.follow = callable(pid)
        self.pid_of = pid if self.follow else (lambda: pid)
        self.store, self.csv_path, self.interval = Store(dsn), csv_path, interval
        self.rows = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.done.set()
        self.thread.join(timeout=60)

    def _run(self):
        t0 = time.monotonic()
        pid = self.pid_of()
        try:
            last_cpu, last_t = cpu_seconds(pid), t0
        except OSError:
            return
        with open(self.csv_path, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(FIELDS)
            f.flush()
            while not self.done.wait(max(0.0, last_t + self.interval - time.monotonic())):
                try:
                    now_pid = self.pid_of()
                    cpu, now = cpu_seconds(now_pid), time.monotonic()
                    rss, threads = proc_status(now_pid)
                except (OSError, TypeError):
                    if not self.follow:
                        break  # the process ended
                    last_t = time.monotonic()
                    continue
                if now_pid != pid:
                    pid, last_cpu, last_t = now_pid, cpu, now  # a new process: its CPU counts from here
                    continue
                pct = 100.0 * (cpu - last_cpu) / max(1e-6, now - last_t)
                last_cpu, last_t = cpu, now
                row = [round(now - t0, 1), datetime.datetime.utcnow().strftime("%H:%M:%S"), round(pct, 1),
                       round(pct / os.cpu_count(), 2), round(rss, 1), threads, open_fds(pid),
                       round(os.getloadavg()[0], 2), *["" if c is None else c for c in self.store.counts()]]
                self.rows.append(row)
                w.writerow(row)
                f.flush()


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


# The panels of the plot: title and the columns drawn in it.
PANELS = [("CPU, % of one core", ["cpu_pct_core"]), ("RSS, MB", ["rss_mb"]), ("threads", ["threads"]),
          ("open fds", ["fds"]), ("store rows", ["devices", "devices_online", "channels"])]
COLOURS = ["#1f77b4", "#d62728", "#2ca02c"]


def series(rows, col):
    pts = []
    for r in rows:
        try:
            pts.append((float(r["t_s"]), float(r[col])))
        except (ValueError, KeyError, TypeError):
            pass
    return pts


def plot(csv_path, out, title=""):
    rows = read_csv(csv_path)
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, axes = plt.subplots(len(PANELS), 1, figsize=(8, 2 * len(PANELS)), sharex=True)
        for ax, (name, cols) in zip(axes, PANELS):
            for col, colour in zip(cols, COLOURS):
                pts = series(rows, col)
                ax.plot([p[0] for p in pts], [p[1] for p in pts], color=colour, label=col)
            ax.set_title(name, fontsize=9)
            if len(cols) > 1:
                ax.legend(fontsize=7)
        axes[-1].set_xlabel("seconds")
        fig.suptitle(title, fontsize=10)
        fig.tight_layout()
        fig.savefig(out)
        return "matplotlib"
    except ImportError:
        pass
    if shutil.which("gnuplot"):
        cols = {c: i + 1 for i, c in enumerate(FIELDS)}
        script = [f"set terminal svg size 800,{200 * len(PANELS)}", f"set output '{out}'", "set datafile separator ','",
                  f"set multiplot layout {len(PANELS)},1 title '{title}'"]
        for name, names in PANELS:
            script.append(f"set title '{name}'")
            script.append("plot " + ", ".join(f"'{csv_path}' every ::1 using 1:{cols[c]} with lines title '{c}'"
                                              for c in names))
        script.append("unset multiplot")
        subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)
        return "gnuplot"
    svg_plot(rows, out, title)
    return "svg"


def svg_plot(rows, out, title):
    """Stacked line charts, one panel per PANELS entry, sharing the time axis."""
    w, ph, left, top, gap = 800, 150, 70, 30, 40
    xs = [float(r["t_s"]) for r in rows if r.get("t_s")] or [0.0]
    x0, x1 = min(xs), max(max(xs), min(xs) + 1)
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{top + len(PANELS) * (ph + gap)}" '
             f'font-family="sans-serif" font-size="11">', '<rect width="100%" height="100%" fill="white"/>',
             f'<text x="{w / 2}" y="18" text-anchor="middle" font-size="13">{title}</text>']
    for i, (name, cols) in enumerate(PANELS):
        y = top + i * (ph + gap) + 15
        data = {c: series(rows, c) for c in cols}
        vals = [v for pts in data.values() for _, v in pts] or [0.0]
        lo, hi = min(0.0, min(vals)), max(vals)
        hi = hi if hi > lo else lo + 1
        pw = w - left - 20
        parts.append(f'<text x="{left}" y="{y - 4}">{name}</text>')
        parts.append(f'<rect x="{left}" y="{y}" width="{pw}" height="{ph}" fill="none" stroke="#999"/>')
        for frac in (0, 0.5, 1):
            v = lo + (hi - lo) * frac
            yy = y + ph - frac * ph
            parts.append(f'<text x="{left - 5}" y="{yy + 4}" text-anchor="end">{v:.4g}</text>')
            if 0 < frac < 1:
                parts.append(f'<line x1="{left}" y1="{yy}" x2="{left + pw}" y2="{yy}" stroke="#eee"/>')
        for k, (col, pts) in enumerate(data.items()):
            if not pts:
                continue
            path = " ".join(f"{left + (t - x0) / (x1 - x0) * pw:.1f},{y + ph - (v - lo) / (hi - lo) * ph:.1f}"
                            for t, v in pts)
            parts.append(f'<polyline fill="none" stroke="{COLOURS[k]}" stroke-width="1.5" points="{path}"/>')
            if len(cols) > 1:
                parts.append(f'<text x="{left + pw - 5}" y="{y + 14 + 13 * k}" text-anchor="end" '
                             f'fill="{COLOURS[k]}">{col}</text>')
        if i == len(PANELS) - 1:
            for frac in (0, 0.25, 0.5, 0.75, 1):
                t = x0 + (x1 - x0) * frac
                parts.append(f'<text x="{left + frac * pw}" y="{y + ph + 14}" text-anchor="middle">{t:.0f} s</text>')
    parts.append("</svg>")
    with open(out, "w") as f:
        f.write("\n".join(parts) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pid", type=int)
    ap.add_argument("--dsn", default="", help="the store: an SQLite file or a postgres:// DSN")
    ap.add_argument("--interval", type=float, default=10.0)
    ap.add_argument("--duration", type=float, default=0, help="seconds; 0 runs until the process ends")
    ap.add_argument("--csv")
    ap.add_argument("--plot", help="the plot file (.svg, or .png with matplotlib)")
    ap.add_argument("--plot-only", help="draw this CSV and exit")
    ap.add_argument("--title", default="ombrino")
    a = ap.parse_args()
    if a.plot_only:
        print(plot(a.plot_only, a.plot or os.path.splitext(a.plot_only)[0] + ".svg", a.title))
        return
    if not a.pid or not a.csv:
        ap.error("--pid and --csv are needed")
    s = Sampler(a.pid, a.dsn, a.csv, a.interval).start()
    signal.signal(signal.SIGTERM, lambda *_: s.done.set())
    try:
        end = time.monotonic() + a.duration if a.duration else None
        while s.thread.is_alive() and (end is None or time.monotonic() < end):
            s.thread.join(timeout=0.5)
    except KeyboardInterrupt:
        pass
    s.stop()
    if a.plot:
        plot(a.csv, a.plot, a.title)


if __name__ == "__main__":
    main()
