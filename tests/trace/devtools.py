"""A trace read by Chrome DevTools' own trace engine, in a headless
Chromium, through its remote debugging protocol: the threads it names and
the flows it binds, as its Performance panel would draw them.

read(chromium, trace_path, work) -> {"threads": {tid: name}, "flows": [[first, last], ...]}
where first and last are [name, cat, tid, ts] of the slices a flow binds.
"""

import base64
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from script_support import wait_for  # noqa: E402

# Run in the DevTools front end the browser serves: its trace engine parses
# the events as the Performance panel does when a profile is loaded.
READ_BACK = """(async () => {
  const Trace = await import('./models/trace/trace.js');
  const model = Trace.TraceModel.Model.createWithAllHandlers();
  await model.parse(%s);
  const data = model.parsedTrace(0).data;
  const threads = {};
  for (const [, process] of data.Renderer.processes)
    for (const [tid, thread] of process.threads) threads[tid] = thread.name;
  const flows = data.Flows.flows.map(flow => [flow[0], flow[flow.length - 1]].map(
      e => [e.name, e.cat, e.tid, e.ts]));
  return {threads, flows};
})()"""


class Socket:
    """Just enough of a WebSocket client for the protocol's JSON messages."""

    def __init__(self, url, timeout):
        parts = urllib.parse.urlparse(url)
        self.socket = socket.create_connection((parts.hostname, parts.port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.socket.sendall((f"GET {parts.path} HTTP/1.1\r\nHost: {parts.hostname}:{parts.port}\r\n"
                             f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                             "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            head += self.exactly(1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise OSError(f"no WebSocket at {url}: {head[:200]!r}")
        self.last = 0

    def exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.socket.recv(n - len(data))
            if not chunk:
                raise OSError("the browser closed the connection")
            data += chunk
        return data

    def message(self):
        data = b""
        while True:
            first, second = self.exactly(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", self.exactly(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self.exactly(8))[0]
            data += self.exactly(length)
            if first & 0x80:
                return json.loads(data)

    def call(self, method, **params):
        self.last += 1
        data = json.dumps({"id": self.last, "method": method, "params": params}).encode()
        mask = os.urandom(4)
        n = len(data)
        if n < 126:
            header = struct.pack(">BB", 0x81, 0x80 | n)
        elif n < 1 << 16:
            header = struct.pack(">BBH", 0x81, 0x80 | 126, n)
        else:
            header = struct.pack(">BBQ", 0x81, 0x80 | 127, n)
        self.socket.sendall(header + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(data)))
        while True:
            reply = self.message()
            if reply.get("id") == self.last:
                return reply

    def close(self):
        self.socket.close()


def read(chromium, trace_path, work, timeout=60):
    with open(trace_path, encoding="utf-8") as f:
        events = json.load(f)["traceEvents"]
    profile = tempfile.mkdtemp(prefix="chromium-profile-", dir=work)  # its port file is of this run
    log = open(os.path.join(profile, "chromium.log"), "w")
    flags = ["--headless=new", "--disable-gpu", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
             "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0"]
    # Chromium refuses to start as root with its sandbox on; nobody else loses it.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        flags.append("--no-sandbox")
    browser = subprocess.Popen([chromium, *flags, "about:blank"],
                               stdout=log, stderr=log, start_new_session=True)
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")

        def port():
            if browser.poll() is not None:
                raise OSError(f"chromium ended with {browser.returncode} before it listened")
            try:
                with open(port_file) as f:
                    return f.readline().strip()
            except FileNotFoundError:
                return None

        port = wait_for(timeout, "chromium's debugging port", port)
        page = f"http://127.0.0.1:{port}/devtools/trace_app.html"
        request = urllib.request.Request(f"http://127.0.0.1:{port}/json/new?{urllib.parse.quote(page, safe='')}",
                                         method="PUT")
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            target = json.load(answer)
        connection = Socket(target["webSocketDebuggerUrl"], timeout)
        try:
            # The front end's modules load with the page: retry until they do.
            def evaluated():
                reply = connection.call("Runtime.evaluate", expression=READ_BACK % json.dumps(events),
                                        awaitPromise=True, returnByValue=True)
                result = reply.get("result", {})
                if "exceptionDetails" in result:
                    evaluated.error = result["exceptionDetails"].get("exception", {}).get("description")
                    return None
                return result.get("result", {}).get("value")

            evaluated.error = None
            try:
                value = wait_for(timeout, "DevTools' trace engine", evaluated)
            except TimeoutError as error:
                raise TimeoutError(f"{error}: {evaluated.error}") from None
        finally:
            connection.close()
        value["threads"] = {int(tid): name for tid, name in value["threads"].items()}
        return value
    finally:
        os.killpg(browser.pid, signal.SIGKILL)
        browser.wait()
        log.close()
