import hashlib
import json

from conftest import curl, free_port, login_token, toml_text


def test_deleted_user_is_announced_under_its_old_name(ombrino):
    port = free_port()
    ombrino.write_config(toml_text(port))
    ombrino.start()
    ombrino.wait_port(port)
    base = f"http://127.0.0.1:{port}"
    token = login_token(base, ombrino.configs)
    auth = ["-H", "Authorization: Bearer " + token, "-H", "Content-Type: application/json"]
    body = {"username": "camera_op", "password": hashlib.sha256(b"op-pw").hexdigest(), "enabled": True}
    out = curl("-w", "\n%{http_code}", "-X", "POST", *auth, "--data-binary", json.dumps(body), base + "/users")
    assert out.endswith("\n200"), out
    out = curl("-w", "\n%{http_code}", "-X", "DELETE", *auth, base + "/users/camera_op")
    assert out.endswith("\n200"), out
    # Gone for a second delete, and announced once.
    assert not curl("-w", "\n%{http_code}", "-X", "DELETE", *auth, base + "/users/camera_op").endswith("\n200")
    assert ombrino.stop() == 0
    told = [l for l in ombrino.log_lines() if l.get("msg") == "OnDelUser"]
    assert [l.get("username") for l in told] == ["camera_op"], told
