"""GB28181 settings at run time: an edit is read back masked and lands in config.toml; the SIP
listeners move to a new port and devices must then answer with the new password (the old one
is refused); a body without a password keeps it. The home page counts what the database holds,
the PL commands answer "not supported", and the public settings read serves no secret."""
import os
import re
import tomllib

import pytest

from conftest import free_port, free_ports
from devices_gb import GbCamera, gb_platform
from devices_support import wait_until

OLD_PASSWORD, NEW_PASSWORD = "12345678", "gb-new-pass-77"
REFUSED, ACCEPTED = "34020000001320000011", "34020000001320000012"
CAM = "34020000001310000012"


@pytest.fixture
def world(ombrino):
    with gb_platform(ombrino, OLD_PASSWORD, free_ports(40)) as w:
        yield w


def file_sip(plat):
    with open(os.path.join(plat.o.configs, "config.toml"), "rb") as f:
        return tomllib.load(f)["Sip"]


def answer_to_credentials(log):
    """The status line answering the camera's REGISTER with an Authorization header, if any."""
    sent = log.find("Authorization: Digest")
    if sent < 0:
        return None
    m = re.search(r"^SIP/2\.0 \d{3}[^\r\n]*", log[sent:], re.M)
    return m.group(0) if m else None


def edit(plat, port, **extra):
    body = {"id": "34020000002000000001", "host": "127.0.0.1", "port": str(port), "domain": "3402000000",
            "port_start": 0, "port_end": 0}
    body.update(extra)
    return plat.call("PUT", "/configs/gb", body)


def test_gb_settings_edit_move_the_listeners_and_demand_the_new_password(world, tmp_path):
    plat, procs = world
    got = plat.call("GET", "/configs/gb")
    assert got.code == 200 and got.json["password"] == "******" and got.json["port"] == str(plat.sip_port), got

    new_port = free_port()
    r = edit(plat, new_port, password=NEW_PASSWORD)
    assert r.code == 200 and r.json["password"] == "******", r
    got = plat.call("GET", "/configs/gb").json
    assert got["port"] == str(new_port) and got["password"] == "******", got
    sip = file_sip(plat)
    assert sip["Port"] == str(new_port) and sip["Password"] == NEW_PASSWORD, sip
    assert os.stat(os.path.join(plat.o.configs, "config.toml")).st_mode & 0o777 == 0o600

    # The old password is no longer enough; the new one registers on the new port.
    refused = GbCamera(str(tmp_path), new_port, REFUSED, OLD_PASSWORD, [])
    procs.append(refused)
    procs.append(GbCamera(str(tmp_path), new_port, ACCEPTED, NEW_PASSWORD, [(CAM, "Door", ACCEPTED, 0)]))
    wait_until(lambda: plat.device_status(ACCEPTED) is True, 60, "the camera with the new password online")
    wait_until(lambda: answer_to_credentials(refused.text()), 60, "the answer to the old password")
    assert not answer_to_credentials(refused.text()).startswith("SIP/2.0 2"), refused.text()[-3000:]
    assert plat.device_status(REFUSED) is not True

    # A form without the password keeps it, in memory and in the file.
    assert edit(plat, new_port).code == 200
    assert file_sip(plat)["Password"] == NEW_PASSWORD
    # A port that does not parse is refused and changes nothing.
    bad = edit(plat, "5060x", password="other")
    assert bad.code == 400 and bad.json["msg"] == "端口设置不合理 5060x", bad
    assert file_sip(plat)["Password"] == NEW_PASSWORD

    # The home page: one device online, its one channel online.
    def counts():
        c = plat.call("GET", "/configs/gb/index").json
        return c if c["total_channels"] == 1 else None
    c = wait_until(counts, 30, "the camera's catalog counted")
    assert c == {"online_devices": 1, "total_devices": 1, "living_count": 0, "recording_devices": 0,
                 "online_channels": 1, "total_channels": 1, "h265_count": 0, "play_count": 0}, c

    # PL commands reach no device here: refused, not answered as done.
    for method, path, body in (("POST", f"/devices/{ACCEPTED}/led:toggle", {"enabled": True}),
                               ("POST", f"/devices/{ACCEPTED}/logs:toggle", {"enabled": False}),
                               ("POST", f"/devices/{ACCEPTED}/screen:turn", {"tb": True}),
                               ("POST", f"/devices/{ACCEPTED}/light:toggle", {"value": 1}),
                               ("PUT", f"/devices/{ACCEPTED}/sound", {"value": 10}),
                               ("GET", f"/devices/{ACCEPTED}/info", None),
                               ("POST", f"/devices/{ACCEPTED}/client/api/light/get", {})):
        r = plat.call(method, path, body)
        assert r.code == 400 and r.json["reason"] == "ErrNotSupport", (path, r)

    # The public settings read: no token needed, no secret in any row it serves.
    for row in ("web", "plugin", "system", "gb_alarm"):
        r = plat.call("GET", f"/configs/info/{row}", token="")
        assert r.code == 200 and r.json["id"] == row, r
    assert not any(NEW_PASSWORD in t or OLD_PASSWORD in t for t in plat.replies)
