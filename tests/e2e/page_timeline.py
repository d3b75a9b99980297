"""A small client of the web engine's remote inspector (WEBKIT_INSPECTOR_HTTP_SERVER): the page's own
timeline and script evaluation, for checks WebDriver cannot make (what the engine painted)."""
import json
import time
import urllib.request

import websocket


class Inspector:
    """Speaks the inspector protocol to the page target behind `host:port` (the app must run without
    automation: the inspector server and a WebDriver session do not go together)."""

    def __init__(self, address, timeout=15.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                urllib.request.urlopen(f"http://{address}/", timeout=2).read()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        # The listing page names the one page's socket as /socket/<connection>/<target>/WebPage.
        self.ws = websocket.create_connection(f"ws://{address}/socket/1/1/WebPage", timeout=timeout)
        self.seq = 0
        self.target = None
        self.events = []
        self._replies = {}
        while self.target is None:
            self._read(timeout)

    def _read(self, timeout):
        self.ws.settimeout(timeout)
        message = json.loads(self.ws.recv())
        if message.get("method") == "Target.targetCreated":
            self.target = message["params"]["targetInfo"]["targetId"]
        elif message.get("method") == "Target.dispatchMessageFromTarget":
            inner = json.loads(message["params"]["message"])
            if "id" in inner:
                self._replies[inner["id"]] = inner
            else:
                self.events.append(inner)

    def send(self, method, params=None):
        """Sends a command to the page; returns its id (see wait)."""
        self.seq += 1
        inner = {"id": self.seq, "method": method, "params": params or {}}
        self.seq += 1
        self.ws.send(json.dumps({"id": self.seq, "method": "Target.sendMessageToTarget",
                                 "params": {"targetId": self.target, "message": json.dumps(inner)}}))
        return inner["id"]

    def call(self, method, params=None, timeout=10.0):
        """Sends a command and waits for its result."""
        ident = self.send(method, params)
        deadline = time.monotonic() + timeout
        while ident not in self._replies:
            if time.monotonic() > deadline:
                raise TimeoutError(f"no answer to {method}")
            self._read(max(0.05, deadline - time.monotonic()))
        reply = self._replies.pop(ident)
        if "error" in reply:
            raise RuntimeError(f"{method}: {reply['error']}")
        return reply["result"]

    def evaluate(self, expression):
        """The JSON-compatible value of `expression` in the page."""
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if result.get("wasThrown"):
            raise RuntimeError(f"the page threw: {result['result']}")
        return result["result"].get("value")

    def collect(self, seconds):
        """Reads events for `seconds`."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                self._read(max(0.05, deadline - time.monotonic()))
            except websocket.WebSocketTimeoutException:
                pass

    def timeline(self, seconds):
        """The timeline records of `seconds` of the page's life, flattened: [(type, data)]."""
        self.events.clear()
        self.call("Timeline.enable")
        self.call("Timeline.start")
        self.collect(seconds)
        self.call("Timeline.stop")
        self.call("Timeline.disable")
        out = []

        def walk(record):
            out.append((record["type"], record.get("data", {})))
            for child in record.get("children", []):
                walk(child)

        for event in self.events:
            if event.get("method") == "Timeline.eventRecorded":
                walk(event["params"]["record"])
        return out

    def close(self):
        self.ws.close()
