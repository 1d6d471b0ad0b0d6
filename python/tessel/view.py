"""`tessel view`: the running update loop shown live in a browser.

A page served from the package's web/ folder plots the drives and lists their
newest values, fed by Server-Sent Events. The loop never waits for a browser:
the watch hands each batch to every client's bounded queue without blocking
(a client too slow to take them loses the oldest), and each client is served
by a thread of its own. The page only reads: no request reaches a drive.
"""

from __future__ import annotations

import collections
import fcntl
import http.server
import ipaddress
import json
import queue
import socket
import struct
import threading
import time
from pathlib import Path
from typing import Any, Callable, Optional, Sequence

import tessel
from tessel import ReplyRow, documents, readings, recording
from tessel.freshness import CYCLE_S, STALE_AFTER_CYCLES, Freshness
from tessel.reconnect import GoneFreshness

DEFAULT_PORT = 8765
DEFAULT_BIND = "127.0.0.1"
# At most this many batches a second reach a browser: enough for a smooth
# plot, few enough that drawing them never falls behind.
PUSH_PERIOD_S = 0.05
# The longest window the page can show, and so the history a page opened
# during the run is handed first.
HISTORY_S = 60.0
# Batches a client may fall behind (2 s) before it loses the oldest.
CLIENT_QUEUE_BATCHES = 40
# A comment line this often tells a quiet connection from a dead one.
KEEPALIVE_S = 10.0
# A client whose socket takes no byte for this long is dropped.
CLIENT_WRITE_TIMEOUT_S = 10.0
# How long the end of a run waits for the clients to be told.
FAREWELL_S = 1.0

WEB_DIR = Path(__file__).with_name("web")
# Every file the server hands out, by its path in the page: nothing else of
# the disk can be asked for.
PAGE_FILES = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/view.js": ("view.js", "text/javascript; charset=utf-8"),
    "/view.css": ("view.css", "text/css; charset=utf-8"),
    "/vendor/uplot/uPlot.iife.min.js": ("vendor/uplot/uPlot.iife.min.js",
                                        "text/javascript; charset=utf-8"),
    "/vendor/uplot/uPlot.min.css": ("vendor/uplot/uPlot.min.css", "text/css; charset=utf-8"),
    "/vendor/uplot/LICENSE": ("vendor/uplot/LICENSE", "text/plain; charset=utf-8"),
}
# The browser itself refuses anything from another host, whatever the page says.
CONTENT_SECURITY_POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; "
                           "connect-src 'self'; img-src 'self' data: blob:; base-uri 'none'; "
                           "form-action 'none'; frame-ancestors 'none'")
LOOPBACK_NAMES = ("localhost", "127.0.0.1", "[::1]")
# Connections the kernel keeps waiting while the server accepts: a crowd of
# pages opened at once (a wall of screens, a page reloaded on many tabs) is
# served at once instead of being left to retry for seconds.
LISTEN_BACKLOG = 512

# The loop figures the page lists, by their names on the page and in
# tessel.UpdateLoopFigures.
FIGURES = {"framesWritten": "frames_written", "repliesRead": "replies_read",
           "shortReplies": "short_replies", "otherKindReplies": "other_kind_replies",
           "failedWrites": "failed_writes", "realignedCycles": "realigned_cycles"}


class ListenError(Exception):
    """The address or port given cannot be listened on; the text says why."""


def _number(value: float) -> Optional[float]:
    """A drive's single-precision value without the digits its float32 never
    had; None (JSON's null) for what JSON has no number for."""
    return documents.number(float(f"{value:.6g}"))


def _row(row: ReplyRow) -> list[Any]:
    return recording.json_values(row, _number)


class Hub:
    """The clients' queues: the watch publishes, each client's thread takes."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._clients: list[queue.Queue[Optional[bytes]]] = []
        self._threads: list[threading.Thread] = []
        self._greeting: Callable[[], dict[str, Any]] = dict
        self._farewell: Optional[bytes] = None

    def greet_with(self, greeting: Callable[[], dict[str, Any]]) -> None:
        """What a new client is shown first: called under the hub's lock, so
        that no batch falls between it and the client's first batch, and so
        it only gathers; the client's thread encodes it."""
        self._greeting = greeting

    def subscribe(self) -> tuple[queue.Queue[Optional[bytes]], dict[str, Any]]:
        """A queue for a new client (None in it: the run has ended) and its
        greeting (empty once the run has ended)."""
        client: queue.Queue[Optional[bytes]] = queue.Queue(CLIENT_QUEUE_BATCHES)
        with self._lock:
            if self._farewell is not None:
                client.put(self._farewell)
                client.put(None)
                return client, {}
            greeting = self._greeting()
            self._clients.append(client)
            self._threads.append(threading.current_thread())
        return client, greeting

    def unsubscribe(self, client: queue.Queue[Optional[bytes]]) -> None:
        with self._lock:
            if client in self._clients:
                self._clients.remove(client)
            if threading.current_thread() in self._threads:
                self._threads.remove(threading.current_thread())

    def publish(self, event: bytes, remember: Callable[[], None]) -> None:
        """Hands `event` to every client; never blocks. `remember` runs under
        the hub's lock first: what a greeting gathers changes only there."""
        with self._lock:
            remember()
            for client in self._clients:
                _put_dropping_oldest(client, event)

    def close(self, farewell: bytes) -> None:
        """Sends every client `farewell` and ends their connections, waiting
        FAREWELL_S at most for them."""
        with self._lock:
            self._farewell = farewell
            for client in self._clients:
                _put_dropping_oldest(client, farewell)
                _put_dropping_oldest(client, None)
            threads = list(self._threads)
        deadline = time.monotonic() + FAREWELL_S
        for thread in threads:
            thread.join(max(0.0, deadline - time.monotonic()))


def _put_dropping_oldest(client: queue.Queue[Optional[bytes]], event: Optional[bytes]) -> None:
    while True:
        try:
            client.put_nowait(event)
            return
        except queue.Full:
            try:
                client.get_nowait()
            except queue.Empty:
                pass


def server_sent_event(name: str, data: dict[str, Any]) -> bytes:
    text = json.dumps(data, separators=(",", ":"), allow_nan=False)
    return f"event: {name}\ndata: {text}\n\n".encode()


class Feed:
    """Turns the running loop into batches for the page: the fresh records
    since the last batch (for the plots), every drive's newest values and
    their age, and the loop figures. A feed `after` another (the adapter came
    back after it was gone) goes on with its history, times and batches."""

    def __init__(self, adapter: tessel.Tessel, drives: Sequence[tessel.Dx45],
                 freshness: Freshness, hub: Hub, stale_after_s: Optional[float],
                 after: Optional[Feed] = None) -> None:
        self.adapter = adapter
        self.device_path = adapter.device_path
        self.drives = list(drives)
        self.freshness = freshness
        self.hub = hub
        self.stale_after_s = stale_after_s
        self.recorder = tessel.UpdateReplyRecorder(adapter)
        self.history: collections.deque[list[Any]] = after.history if after else collections.deque()
        self.batches: int = after.batches if after else 0
        self.origin: Optional[float] = after.origin if after else None
        self.started = self.origin if self.origin is not None else time.monotonic()
        self.next_push = 0.0
        # While the adapter is gone: what the page is told, and the figures
        # of the loop that ended then.
        self.gone: Optional[str] = None
        self.latest: dict[str, Any] = self._state(self._seconds())
        hub.greet_with(self._greeting)

    def _seconds(self) -> float:
        return time.monotonic() - self.started if self.origin is not None else 0.0

    def start(self) -> None:
        if self.origin is None:
            self.origin = time.monotonic()
        self.started = self.origin
        self.next_push = self._seconds()
        self.recorder.start()

    def adapter_gone(self, text: str) -> None:
        """The adapter is gone: from now on every drive is shown stale with
        its last values, and the page says `text`, until a feed takes over."""
        self.gone = text
        self.freshness = GoneFreshness(self.freshness)
        self.publish_batch(self._seconds())

    def stop(self) -> None:
        self.recorder.stop()

    def each_period(self, _watched_s: float) -> None:
        """One watch period: a batch when PUSH_PERIOD_S has passed since the last."""
        seconds = time.monotonic() - self.started
        if seconds < self.next_push:
            return
        self.next_push = seconds + PUSH_PERIOD_S
        self.publish_batch(seconds)

    def publish_batch(self, seconds: float) -> None:
        rows = [] if self.gone else [_row(row) for row in self.recorder.take()]
        self.batches += 1
        state = self._state(seconds)

        def remember() -> None:
            self.history.extend(rows)
            while self.history and self.history[0][0] < seconds - HISTORY_S:
                self.history.popleft()
            self.latest = state

        self.hub.publish(server_sent_event("batch", {**state, "rows": rows}), remember)

    def _state(self, seconds: float) -> dict[str, Any]:
        if self.gone:
            figures = self.latest["figures"]  # the adapter's connection is closed
        else:
            measured = self.adapter.loop_figures()
            figures = {name: getattr(measured, attribute) for name, attribute in FIGURES.items()}
        return {
            "adapterGone": self.gone,
            "batch": self.batches,
            "time": round(seconds, 4),
            "drives": [readings.reading_document(reading)
                       for reading in readings.read_drives(self.drives, self.freshness)],
            "figures": figures,
        }

    def _greeting(self) -> dict[str, Any]:
        return {
            **self.latest,
            "adapter": self.device_path,
            "ids": [drive.id for drive in self.drives],
            "staleAfterCycles": STALE_AFTER_CYCLES,
            "cycleMs": round(CYCLE_S * 1000),
            "staleAfterS": self.stale_after_s,
            "historyS": HISTORY_S,
            "rows": list(self.history),
        }


def _is_loopback(address: str) -> bool:
    try:
        return ipaddress.ip_address(address).is_loopback
    except ValueError:
        return address == "localhost"


def _is_wildcard(address: str) -> bool:
    try:
        return ipaddress.ip_address(address).is_unspecified
    except ValueError:
        return False


# The ioctl that reads an interface's IPv4 address (linux/sockios.h).
SIOCGIFADDR = 0x8915


def ipv4_addresses() -> list[str]:
    """This computer's IPv4 addresses other than loopback, by interface."""
    found: list[str] = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        for _index, name in socket.if_nameindex():
            request = struct.pack("256s", name.encode()[:15])
            try:
                answer = fcntl.ioctl(probe.fileno(), SIOCGIFADDR, request)
            except OSError:
                continue  # no IPv4 address on this one
            address = socket.inet_ntoa(answer[20:24])
            if not ipaddress.ip_address(address).is_loopback and address not in found:
                found.append(address)
    return found


def ipv6_addresses() -> list[str]:
    """This computer's IPv6 addresses a browser can open without naming an
    interface: neither loopback nor link-local."""
    found: list[str] = []
    try:
        with open("/proc/net/if_inet6") as table:
            lines = table.read().splitlines()
    except OSError:
        return found
    for line in lines:
        digits = line.split()[0]
        address = ipaddress.IPv6Address(bytes.fromhex(digits))
        if not (address.is_loopback or address.is_link_local) and str(address) not in found:
            found.append(str(address))
    return found


def _url(host: str, port: int) -> str:
    shown = f"[{host}]" if ":" in host else host
    return f"http://{shown}:{port}/"


def _host_name(header: str) -> str:
    """The name in a Host header, without its port."""
    if header.startswith("["):
        return header[:header.find("]") + 1]
    return header.rsplit(":", 1)[0] if header.count(":") == 1 else header


class PageHandler(http.server.BaseHTTPRequestHandler):
    """GET of the page's files and of /events; nothing else is understood."""

    server: "ViewServer"
    protocol_version = "HTTP/1.1"
    timeout = CLIENT_WRITE_TIMEOUT_S

    def do_GET(self) -> None:  # noqa: N802  (the name http.server calls)
        # A page on this computer only answers to its own names: another
        # site's script cannot read it through a name of its own that points
        # here (DNS rebinding).
        if self.server.loopback_only and \
                _host_name(self.headers.get("Host", "")) not in LOOPBACK_NAMES:
            self.send_error(403, "this view answers only to localhost and 127.0.0.1")
            return
        path = self.path.split("?", 1)[0]
        if path == "/events":
            self._stream_events()
        elif path in PAGE_FILES:
            self._send_file(*PAGE_FILES[path])
        else:
            self.send_error(404)

    def _send_file(self, name: str, content_type: str) -> None:
        body = (WEB_DIR / name).read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Security-Policy", CONTENT_SECURITY_POLICY)
        self.send_header("X-Content-Type-Options", "nosniff")
        self.end_headers()
        self.wfile.write(body)

    def _stream_events(self) -> None:
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        client, greeting = self.server.hub.subscribe()
        try:
            self.wfile.write(b"retry: 1000\n\n")
            if greeting:
                self.wfile.write(server_sent_event("hello", greeting))
            while True:
                try:
                    event = client.get(timeout=KEEPALIVE_S)
                except queue.Empty:
                    event = b": still running\n\n"
                if event is None:
                    return
                self.wfile.write(event)
                self.wfile.flush()
        except OSError:
            return  # the browser went away, or stopped taking bytes
        finally:
            self.server.hub.unsubscribe(client)

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
        pass  # the tool's standard error carries its own messages only


class ViewServer(http.server.ThreadingHTTPServer):
    """The page's server, listening from construction; serve() starts its
    thread, close() tells the clients the run has ended and frees the port."""

    daemon_threads = True
    request_queue_size = LISTEN_BACKLOG

    def __init__(self, bind: str, port: int) -> None:
        self.hub = Hub()
        self.loopback_only = _is_loopback(bind)
        self.thread: Optional[threading.Thread] = None
        if ":" in bind:
            self.address_family = socket.AF_INET6
        try:
            super().__init__((bind, port), PageHandler)
        except (OSError, OverflowError) as error:
            reason = getattr(error, "strerror", None) or str(error)
            raise ListenError(f"cannot listen on {bind} port {port}: {reason}") from None

    @property
    def url(self) -> str:
        """The first of `urls`."""
        return self.urls[0]

    @property
    def urls(self) -> list[str]:
        """Addresses a browser can open the page at: the one listened on, or,
        listening on every address (0.0.0.0, ::), this computer's loopback
        first and then each of its own addresses."""
        host, port = str(self.server_address[0]), int(self.server_address[1])
        if not _is_wildcard(host):
            return [_url(host, port)]
        if self.address_family == socket.AF_INET6:
            hosts = ["::1", *ipv6_addresses()]
            if not self.socket.getsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY):
                hosts += ipv4_addresses()
        else:
            hosts = ["127.0.0.1", *ipv4_addresses()]
        return [_url(shown, port) for shown in hosts]

    @property
    def exposure(self) -> Optional[str]:
        """What a listener beyond this computer lets happen, in a line; None
        for a view on this computer only."""
        if self.loopback_only:
            return None
        host = str(self.server_address[0])
        reach = ("any host on any network this computer is on" if _is_wildcard(host)
                 else f"any host that can reach {host}")
        return (f"{reach} can watch the drives on this page: it has no password and no "
                "encryption (it controls nothing)")

    def serve(self) -> None:
        self.thread = threading.Thread(target=self.serve_forever, name="tessel view server",
                                       kwargs={"poll_interval": 0.1}, daemon=True)
        self.thread.start()

    def close(self, reason: str) -> None:
        self.hub.close(server_sent_event("end", {"reason": reason}))
        if self.thread is not None:
            self.shutdown()
            self.thread.join()
        self.server_close()
