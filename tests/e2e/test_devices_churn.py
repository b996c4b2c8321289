"""Churn of PULL devices on the sanitizer build: several callers add, play, stop and delete
devices for about 20 s while the stream server reports its streams; the server stays up and
stops cleanly, and its thread count does not grow with the number of devices (no thread per
device, probe or stream)."""
import concurrent.futures
import threading
import time


from conftest import free_port
from devices_support import camera_world as world  # noqa: F401  (fixture)
from devices_support import Platform, rtsp_camera, stop_all, wait_until



def settled_threads(plat):
    # Pools grow on demand; take the highest of a few samples once the adds are through.
    time.sleep(5)
    samples = []
    for _ in range(5):
        samples.append(plat.threads())
        time.sleep(0.5)
    return max(samples)


def test_churn_of_pull_devices_keeps_the_server_up_and_threads_flat(world):
    plat, cam = world
    closed = free_port()

    def add(n, start):
        # Every other device is a closed port, so probes both succeed and fail.
        def one(i):
            url = f"rtsp://127.0.0.1:{cam}/open" if i % 2 else f"rtsp://127.0.0.1:{closed}/open"
            plat.add_pull(url, name=f"d{i}")
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(one, range(start, start + n)))

    add(10, 0)
    wait_until(lambda: plat.devices(size=1)["total"] == 10, 30, "10 devices")
    at10 = settled_threads(plat)

    errors = []
    stop = threading.Event()

    def worker(k):
        n = 0
        while not stop.is_set():
            try:
                r = plat.add_device(name=f"churn{k}-{n}", protocol="PULL", network="LAN",
                                    url=f"rtsp://127.0.0.1:{cam}/open")
                if r.code != 200:
                    errors.append(r)
                    continue
                did = r.json["device"]["id"]
                plat.play(did + "_01", active_second=1)  # may find it not yet online: fine
                plat.stop_play(did + "_01")
                plat.play(did + "_01", active_second=1)
                d = plat.delete_device(did)
                if plat.rows("SELECT count(*) FROM devices WHERE id = ?", did)[0][0]:
                    errors.append(("still stored after delete", did, d))
                n += 1
            except Exception as e:  # noqa: BLE001 (a dropped connection is what we look for)
                errors.append(repr(e))

    workers = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for w in workers:
        w.start()
    time.sleep(20)
    stop.set()
    for w in workers:
        w.join(timeout=120)
    assert plat.o.proc.poll() is None, plat.o.stderr()[-6000:]
    assert not errors, errors[:5]

    add(190, 10)
    wait_until(lambda: plat.devices(size=1, protocol="PULL")["total"] >= 200, 60, "200 devices")
    at200 = settled_threads(plat)
    print(f"threads: {at10} with 10 PULL devices, {at200} with 200")
    # A thread per device would add 190. The blocking pool grows on demand while work waits,
    # up to 64 threads of its own, whatever the number of devices.
    assert at200 - at10 <= 64, (at10, at200)
    assert plat.o.proc.poll() is None, plat.o.stderr()[-6000:]
