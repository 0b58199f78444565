"""The provider's update host, for the stand-in: the update manifest
(/vpn/latest.json) and one signed release, over HTTPS with the world's
server certificate. Loaded by standin.py.

The release is offered once the control command "update on" asked for it
(a world starts without an offer, so that the update sheet lies over no other
scenario), until it was downloaded once: the program that installed it
restarts as the same version (the world's "release" runs the same program),
and would otherwise be offered it again at every check. Without an offer the
manifest names no release for any platform, which offers nothing. "update
off" withdraws the offer; "update" tells its state.
"""
import base64
import http.server
import json
import platform
import ssl
import threading

MANIFEST_PATH = "/vpn/latest.json"
NOTES = "A release of the provider's world, signed with the world's update key."
PUB_DATE = "2026-01-01T00:00:00Z"


def platform_key():
    machine = platform.machine()
    return "linux-" + {"amd64": "x86_64", "arm64": "aarch64"}.get(machine, machine)


class UpdateHost:
    """The offer, behind one lock."""

    def __init__(self, version, release_file, signature_file, base_url, log):
        with open(release_file, "rb") as f:
            self.release = f.read()
        with open(signature_file, "rb") as f:
            self.signature = base64.b64encode(f.read()).decode()
        self.version = version
        self.release_path = f"/vpn/{version}/quelmar-vpn-{version}-{platform.machine()}.AppImage"
        self.base_url = base_url.rstrip("/")
        self.log = log
        self.lock = threading.Lock()
        self.offered = False
        self.downloads = 0

    def manifest(self):
        with self.lock:
            platforms = {}
            if self.offered:
                platforms[platform_key()] = {"url": self.base_url + self.release_path, "signature": self.signature}
        return {"version": self.version, "notes": NOTES, "pub_date": PUB_DATE, "platforms": platforms}

    def downloaded(self):
        with self.lock:
            self.downloads += 1
            was = self.offered
            self.offered = False
        if was:
            self.log(f"== update {self.version} downloaded; the offer is withdrawn (update on makes it again)")

    def control(self, args):
        with self.lock:
            if args == ["on"]:
                self.offered = True
            elif args == ["off"]:
                self.offered = False
            elif args:
                return {"ok": False, "error": "usage: update [on|off]"}
            return {"ok": True, "version": self.version, "offered": self.offered, "downloads": self.downloads}


def make_handler(host):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "provider-standin-updates"

        def log_message(self, fmt, *args):
            pass

        def send(self, status, data, content_type):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(data)
            host.log(f"{self.command} {self.path} -> {status}")

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            if path == MANIFEST_PATH:
                return self.send(200, json.dumps(host.manifest()).encode(), "application/json")
            if path == host.release_path:
                self.send(200, host.release, "application/octet-stream")
                # Counted once the whole release went out, not when asked for.
                return host.downloaded()
            self.send(404, b"Not found\n", "text/plain")

    return Handler


def start(listen, cert, key, version, release_file, signature_file, log):
    """Serves the update host on a thread of its own; returns the host."""
    address, port = listen.rsplit(":", 1)
    host = UpdateHost(version, release_file, signature_file, f"https://{listen}", log)
    httpd = http.server.ThreadingHTTPServer((address, int(port)), make_handler(host))
    httpd.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    log(f"update host listening on https://{listen}{MANIFEST_PATH}")
    return host
