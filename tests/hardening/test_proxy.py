#!/usr/bin/python3
"""Proxies: one reached over TLS is trusted through the same certificates as the server,
and a proxy that refuses the tunnel is named in a details line after message 4."""

import datetime
import os
import select
import shutil
import socket
import ssl
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from hardening_support import PATIENCE, message_4_lines  # noqa: E402
from launcher_harness import LauncherTestCase, make_agent_archive, run_main  # noqa: E402
from scripted_server import ScriptedServer, response  # noqa: E402
from tls_fixture import LOOPBACK, TestAuthority, TlsServer, utc_now  # noqa: E402

CURLE_RECV_ERROR = 56
DAY = datetime.timedelta(days=1)


class TlsTunnelProxy:
    """A CONNECT proxy on 127.0.0.1 spoken to over TLS; it tunnels to 127.0.0.1 only and
    takes no new connection after its lifetime."""

    def __init__(self, certificate, lifetime=PATIENCE):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*certificate)
        self.listener = context.wrap_socket(socket.create_server((LOOPBACK, 0)), server_side=True)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.targets = []
        self.deadline = time.monotonic() + lifetime
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while time.monotonic() < self.deadline:
            try:
                client, _ = self.listener.accept()
            except (socket.timeout, ssl.SSLError):
                continue  # a client that refused the certificate, too
            threading.Thread(target=self._tunnel, args=(client,), daemon=True).start()
        self.listener.close()

    def _tunnel(self, client):
        with client:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
            target = head.split(b" ")[1].decode()
            self.targets.append(target)
            with socket.create_connection((LOOPBACK, int(target.rsplit(":", 1)[1]))) as upstream:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                while True:
                    ready = [client] if client.pending() else select.select(
                        [client, upstream], [], [], PATIENCE)[0]
                    for source in ready:
                        data = source.recv(1 << 16)
                        if not data:
                            return
                        (upstream if source is client else client).sendall(data)
                    if not ready:
                        return


class ProxyTests(LauncherTestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="setup-hardening-proxy-")
        authority = TestAuthority(os.path.join(cls.scratch, "ca"), "setup proxy test CA")
        site = authority.issue("localhost", ["localhost"], utc_now() - DAY, utc_now() + DAY)
        cls.bundle = authority.certificate
        cls.nginx = TlsServer({"good": site}, make_agent_archive("proxied"))
        cls.proxy = TlsTunnelProxy(site)

    @classmethod
    def tearDownClass(cls):
        cls.nginx.cleanup()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_https_proxy_trusted_like_the_server(self):
        proxy_url = "https://localhost:%d" % self.proxy.port
        result = self.ws.run(self.ws.pack(), url=self.nginx.url("good"),
                             env={"SSL_CERT_FILE": self.bundle, "https_proxy": proxy_url})
        self.assertSucceeded(result)
        self.assertAgentRanFromCache(result, ident="proxied")
        self.assertEqual(self.proxy.targets, ["localhost:%d" % self.nginx.ports["good"]])

    def test_proxy_refusing_the_tunnel_is_named(self):
        refusal = response(407, "Proxy Authentication Required",
                           ['Proxy-Authenticate: Basic realm="proxy"'])
        with ScriptedServer(lambda request: refusal) as proxy:
            result = self.ws.run(self.ws.pack(), url="https://user:secret@localhost/agent",
                                 env={"https_proxy": "http://127.0.0.1:%d" % proxy.port})
            self.assertEqual([r.method for r in proxy.requests], ["CONNECT"])
        lines = result.stderr_lines
        self.assertRegex(lines[3], r"^Details: .*\b407\b.*\(https://localhost:443\)")
        self.assertFailedWith(result, message_4_lines(CURLE_RECV_ERROR) + lines[3:4])
        self.assertNotIn(b"secret", result.stderr)


if __name__ == "__main__":
    run_main()
