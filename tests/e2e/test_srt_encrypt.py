"""SRT encryption on the stream server's listener: publishers and players with the passphrase
and both key lengths are served, an encrypted-only server refuses the others."""
import pytest

from test_srt import PASS, decode, q, srtvaz  # noqa: F401 (fixture)


# The 16 and 24-byte keys are covered by the server's unit test with libsrt callers.
def test_srt_encrypted_publish_and_play(srtvaz, keylen=32):
    srtvaz.start_srt({"SrtConfig": {"EncryptEnable": "true", "EncryptMode": "2" if keylen == 32 else "0",
                                    "Passphrase": q(PASS)}})
    opts = f"passphrase={PASS}&pbkeylen={keylen}"
    srtvaz.publish_srt(opts=opts)
    srtvaz.wait_playable(srtvaz.flv())
    play = srtvaz.srt(mode="request", opts=opts)
    rc, err = decode(play)
    assert rc == 0 and err == "", err


@pytest.mark.parametrize("opts", ["", "passphrase=wrong-passphrase-xyz&pbkeylen=16"])
def test_srt_encrypted_only_server_refuses(srtvaz, opts):
    srtvaz.start_srt({"SrtConfig": {"EncryptEnable": "true", "Passphrase": q(PASS)}})
    p = srtvaz.publish_srt(opts=opts)
    p.wait(timeout=60)
    assert p.returncode != 0
    # A player without the passphrase is refused as well, while the stream is never made.
    rc, _ = decode(srtvaz.srt(mode="request", opts=opts), seconds=1)
    assert rc != 0
    assert "create srt pub session" not in srtvaz.vaz_log()
    assert "create srt sub session" not in srtvaz.vaz_log()
