"""The GB28181 device server of the built program: a sipp camera registers with digest on the
configured Sip.Port over UDP and TCP, the registry is written to temporary/.devices.dat at
shutdown (read here with python3-msgpack) and loaded again at the next start."""
import json
import os
import subprocess

import msgpack

from conftest import free_port, toml_text

SCENARIOS = os.path.join(os.path.dirname(__file__), "..", "..", "lib", "gbsdk", "pkg", "gosip", "testdata", "sipp")
DEVICE = "34020000001320000001"


def config(http_port, sip_port):
    text = toml_text(http_port)
    return text.replace("[Sip]\nHost = '127.0.0.1'\n",
                        f"[Sip]\nHost = '127.0.0.1'\nPort = '{sip_port}'\nDomain = '3402000000'\nID = '34020000002000000001'\nPassword = '12345678'\n")


def register(root, sip_port, transport):
    r = subprocess.run(["/usr/bin/sipp", "-sf", os.path.join(SCENARIOS, "register_once.xml"), "-m", "1",
                        "-i", "127.0.0.1", "-p", str(free_port()), "-t", transport, "-timeout", "30s",
                        "-timeout_error", f"127.0.0.1:{sip_port}"],
                       cwd=root, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    return r.returncode, r.stdout.decode("utf-8", "replace")[-3000:]


def test_camera_registers_and_the_registry_survives_a_restart(ombrino):
    http_port, sip_port = free_port(), free_port()
    ombrino.write_config(config(http_port, sip_port))
    ombrino.start()
    ombrino.wait_port(sip_port)  # the TCP listener
    for transport in ("u1", "t1"):
        rc, out = register(ombrino.root, sip_port, transport)
        assert rc == 0, out
    assert ombrino.stop() == 0, ombrino.stderr()
    with open(os.path.join(ombrino.root, "temporary", ".devices.dat"), "rb") as f:
        snap = msgpack.unpackb(f.read(), raw=False)
    record = json.loads(snap[DEVICE].decode())
    assert record["device"]["deviceid"] == DEVICE
    assert record["device"]["ConnNetwork"] == "TCP"
    assert record["register_online"] is True
    ombrino.start()
    ombrino.wait_port(sip_port)
    assert ombrino.stop() == 0
    loaded = [l for l in ombrino.log_lines() if l.get("msg") == "load devices.dat"]
    assert loaded and loaded[-1]["len"] == 1, loaded
    # Heard from seconds before the stop: it is not reported offline by the restart.
    offline = [l for l in ombrino.log_lines() if l.get("msg") == "服务重启，设备状态同步"]
    assert offline == [], offline


def test_finished_downloads_are_served_as_attachments_to_signed_in_callers(ombrino):
    from conftest import curl, login_token
    http_port, sip_port = free_port(), free_port()
    ombrino.write_config(config(http_port, sip_port))
    records = os.path.join(ombrino.root, "temporary", "gbrecords")
    os.makedirs(records)
    name = "34020000001310000001_20240101000000_20240101000010.mp4"
    with open(os.path.join(records, name), "wb") as f:
        f.write(b"\x00\x00\x01\xbaPSDATA")
    with open(os.path.join(ombrino.root, "temporary", "secret.mp4"), "wb") as f:
        f.write(b"outside")
    ombrino.start()
    ombrino.wait_port(http_port)
    base = f"http://127.0.0.1:{http_port}"

    def get(path, token=None, query_token=False):
        args = ["--path-as-is", "-D", "-", "-o", "/dev/null", "-w", "%{http_code}"]
        if token and not query_token:
            args += ["-H", "Authorization: Bearer " + token]
        url = base + path
        if token and query_token:
            url += "?token=Bearer%20" + token
        out = curl(*args, url)
        head, code = out[:-3], int(out[-3:])
        return code, head

    escapes = ["/gbrecords/../secret.mp4", "/gbrecords/%2e%2e%2fsecret.mp4", "/gbrecords/..%2Fsecret.mp4",
               "/gbrecords/%2e%2e/secret.mp4", "/gbrecords//etc/passwd", "/gbrecords/%2Fetc%2Fpasswd",
               "/gbrecords/a%22b.mp4", "/gbrecords/missing.mp4"]
    # Nothing without signing in, whatever the name.
    for path in ["/gbrecords/" + name, *escapes]:
        assert get(path)[0] == 401, path
    token = login_token(base, ombrino.configs)
    for query_token in (False, True):
        code, head = get("/gbrecords/" + name, token, query_token)
        assert code == 200, head
        assert f'Content-Disposition: attachment;filename="{name}"' in head, head
    body = subprocess.run(["curl", "-sS", "--max-time", "10", "-H", "Authorization: Bearer " + token,
                           base + "/gbrecords/" + name], capture_output=True, timeout=20).stdout
    assert body == b"\x00\x00\x01\xbaPSDATA"
    for path in escapes:
        code, head = get(path, token)
        assert code == 404, (path, head)
        assert "Content-Disposition" not in head, path
    assert ombrino.stop() == 0, ombrino.stderr()
