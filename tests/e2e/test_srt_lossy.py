"""SRT publish through a link that loses 2% of its datagrams: SRT's retransmission within
its latency repairs the loss, and the stream decodes without an error."""
import random
import select
import socket
import subprocess
import threading

from test_srt import SRT_PUBLISH_ARGS, decode, srtvaz  # noqa: F401 (fixture)


class LossyRelay:
    """A UDP relay between one SRT caller and the server that drops a share of the datagrams
    each way (seeded, so a run is repeatable) and lets the rest through in order."""

    def __init__(self, server_port, loss=0.02, seed=7):
        self.rng = random.Random(seed)
        self.loss = loss
        self.server = ("127.0.0.1", server_port)
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("127.0.0.1", 0))
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.bind(("127.0.0.1", 0))
        self.port = self.front.getsockname()[1]
        self.client = None
        self.dropped = 0
        self.passed = 0
        self.stop = False
        self.th = threading.Thread(target=self.run, daemon=True)
        self.th.start()

    def run(self):
        while not self.stop:
            r, _, _ = select.select([self.front, self.back], [], [], 0.2)
            for s in r:
                data, addr = s.recvfrom(65536)
                if s is self.front:
                    self.client = addr
                    out, to = self.back, self.server
                elif self.client is None:
                    continue
                else:
                    out, to = self.front, self.client
                if self.rng.random() < self.loss:
                    self.dropped += 1
                    continue
                self.passed += 1
                out.sendto(data, to)

    def close(self):
        self.stop = True
        self.th.join()
        self.front.close()
        self.back.close()


def test_srt_publish_over_a_lossy_link_decodes_cleanly(srtvaz):
    srtvaz.start_srt()
    relay = LossyRelay(srtvaz.srt_port)
    try:
        url = f"srt://127.0.0.1:{relay.port}?streamid=#!::h=cam1,m=publish"
        p = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", *SRT_PUBLISH_ARGS, url],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        srtvaz.procs.append(p)
        srtvaz.wait_playable(srtvaz.flv())
        rc, err = decode(srtvaz.flv(), seconds=8)
        assert rc == 0 and err == "", err
        assert relay.dropped > 0 and relay.passed > 0
        assert p.poll() is None, p.stderr.read().decode()
    finally:
        srtvaz.close()
        relay.close()
