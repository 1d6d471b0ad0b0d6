"""Headless Chromium for the tests of `tessel view`, driven through its
DevTools protocol with the standard library only: a small WebSocket client
(RFC 6455, text frames) and the few calls the tests make.

A new, empty profile each time; nothing is fetched from the network (no first
run, no updates, no sync, and a proxy that refuses every host but this one).
"""

from __future__ import annotations

import base64
import http.client
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import time
from pathlib import Path
from typing import Any, Optional
from urllib.parse import urlsplit

CHROMIUM_VARIABLE = "TESSEL_CHROMIUM"
START_LIMIT_S = 60.0
CALL_LIMIT_S = 30.0
# Every request that is not to this machine goes to a proxy that is not there.
REFUSING_PROXY = "http://127.0.0.1:9"
FLAGS = ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-default-apps", "--disable-extensions", "--mute-audio",
         f"--proxy-server={REFUSING_PROXY}", "--window-size=1200,1400")


def find_chromium() -> Optional[str]:
    """TESSEL_CHROMIUM when set, else chromium (Debian's package) on PATH."""
    named = os.environ.get(CHROMIUM_VARIABLE)
    if named:
        return named
    return shutil.which("chromium") or shutil.which("chromium-browser")


class WebSocket:
    """A client connection of RFC 6455, enough for the DevTools protocol:
    masked text frames out, text frames (fragmented or not) in."""

    def __init__(self, url: str, limit_s: float) -> None:
        parts = urlsplit(url)
        self.socket = socket.create_connection((parts.hostname, parts.port or 80), timeout=limit_s)
        key = base64.b64encode(os.urandom(16)).decode()
        self.socket.sendall((f"GET {parts.path} HTTP/1.1\r\nHost: {parts.netloc}\r\n"
                             "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                             f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
                            .encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.socket.recv(1)
            if not chunk:
                raise ConnectionError("the browser closed the DevTools connection")
            head += chunk
        if not head.startswith(b"HTTP/1.1 101"):
            raise ConnectionError(f"the browser refused the DevTools connection: {head!r}")

    def send(self, text: str) -> None:
        payload = text.encode()
        header = bytes([0x81])
        length = len(payload)
        if length < 126:
            header += bytes([0x80 | length])
        elif length < 1 << 16:
            header += bytes([0x80 | 126]) + struct.pack(">H", length)
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", length)
        mask = os.urandom(4)
        masked = bytes(byte ^ mask[i % 4] for i, byte in enumerate(payload))
        self.socket.sendall(header + mask + masked)

    def _exactly(self, count: int) -> bytes:
        data = bytearray()
        while len(data) < count:
            chunk = self.socket.recv(count - len(data))
            if not chunk:
                raise ConnectionError("the browser closed the DevTools connection")
            data += chunk
        return bytes(data)

    def receive(self) -> str:
        message = bytearray()
        while True:
            first, second = self._exactly(2)
            length = second & 0x7F
            if length == 126:
                length, = struct.unpack(">H", self._exactly(2))
            elif length == 127:
                length, = struct.unpack(">Q", self._exactly(8))
            payload = self._exactly(length)
            opcode = first & 0x0F
            if opcode == 0x8:
                raise ConnectionError("the browser closed the DevTools connection")
            if opcode in (0x9, 0xA):
                continue  # ping and pong: the browser sends none unasked
            message += payload
            if first & 0x80:
                return message.decode()

    def close(self) -> None:
        self.socket.close()


class Browser:
    """One headless Chromium with one page, closed by close() (or the with-block)."""

    def __init__(self, profile: Path, log: Path, program: str) -> None:
        profile.mkdir(parents=True, exist_ok=True)
        flags = [*FLAGS, f"--user-data-dir={profile}", "--remote-debugging-port=0"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # the sandbox will not run as root
        self.log = log
        # A session of its own: its renderers and helpers are one group, ended as one.
        with log.open("wb") as errors:
            self.process = subprocess.Popen([program, *flags, "about:blank"],
                                            stdout=subprocess.DEVNULL, stderr=errors,
                                            stdin=subprocess.DEVNULL, start_new_session=True)
        self.events: list[dict[str, Any]] = []
        self.next_id = 0
        try:
            port = self._devtools_port(profile / "DevToolsActivePort")
            self.socket = WebSocket(self._page_socket_url(port), CALL_LIMIT_S)
        except BaseException:
            self._end_process()
            raise

    def _devtools_port(self, announced: Path) -> int:
        """The port Chromium chose, from the file it writes once it listens."""
        deadline = time.monotonic() + START_LIMIT_S
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"chromium ended with status {self.process.returncode}: "
                                   f"{self.log.read_text(errors='replace')[-2000:]}")
            lines = announced.read_text().splitlines() if announced.exists() else []
            if lines and lines[0].isdigit():
                return int(lines[0])
            time.sleep(0.05)
        raise RuntimeError(f"chromium did not open its DevTools port in {START_LIMIT_S:g} s")

    @staticmethod
    def _page_socket_url(port: int) -> str:
        deadline = time.monotonic() + START_LIMIT_S
        while True:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=CALL_LIMIT_S)
            try:
                connection.request("GET", "/json/list")
                targets = json.loads(connection.getresponse().read())
            finally:
                connection.close()
            pages = [target for target in targets if target.get("type") == "page"]
            if pages:
                return pages[0]["webSocketDebuggerUrl"]
            if time.monotonic() > deadline:
                raise RuntimeError("chromium opened no page")
            time.sleep(0.05)

    def call(self, method: str, **params: Any) -> dict[str, Any]:
        """Sends one DevTools command and returns its result; events that
        arrive meanwhile are kept in `events`."""
        self.next_id += 1
        self.socket.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.socket.receive())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})
            if "method" in message:
                self.events.append(message)

    def evaluate(self, expression: str) -> Any:
        """The value of a JavaScript expression in the page (promises awaited)."""
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                           awaitPromise=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression: str, limit_s: float = 30.0) -> Any:
        """The expression's value once it is truthy; AssertionError after limit_s."""
        deadline = time.monotonic() + limit_s
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"the page never had {expression} in {limit_s:g} s")
            time.sleep(0.05)

    def requested_urls(self) -> list[str]:
        """Every URL the page asked for since Network.enable."""
        self.call("Runtime.evaluate", expression="0")  # takes in the events sent so far
        return [event["params"]["request"]["url"] for event in self.events
                if event["method"] == "Network.requestWillBeSent"]

    def screenshot(self, path: Path) -> None:
        shot = self.call("Page.captureScreenshot", format="png", captureBeyondViewport=True)
        path.write_bytes(base64.b64decode(shot["data"]))

    def _end_process(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        try:
            os.killpg(self.process.pid, signal.SIGKILL)  # a helper the browser left behind
        except ProcessLookupError:
            pass

    def close(self) -> None:
        try:
            self.call("Browser.close")
        except (OSError, RuntimeError):
            pass
        try:
            self.socket.close()
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        self._end_process()

    def __enter__(self) -> "Browser":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()
