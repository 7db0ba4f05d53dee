#!/usr/bin/env python3
"""Stands between a stepped dialog program and its panel and writes down
every line that passes, so that a test can read what the panel was asked
and what it answered: "< line" from the program, "> line" from the panel.

The program starts it as its panel (THREAD_DEMOS_PANEL), with the socket as
fd 3. PANEL_RELAY_LOG names the log. With PANEL_RELAY_PANEL it starts that
panel on a socket of its own and passes the lines both ways; without, it
answers as a panel whose learner presses Space at every decision."""

import os
import selectors
import socket
import sys


def main():
    log = open(os.environ["PANEL_RELAY_LOG"], "a", buffering=1, encoding="utf-8")
    layer = socket.socket(fileno=3)
    panel_path = os.environ.get("PANEL_RELAY_PANEL")
    if not panel_path:
        stand_in(layer, log)
        return 0
    ours, theirs = socket.socketpair()
    pid = os.posix_spawn(panel_path, [panel_path, "--socket-fd", "3"], os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, theirs.fileno(), 3)])
    theirs.close()
    relay(layer, ours, log)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def lines_of(sock, pending):
    """The whole lines that came in, or None at the end of input."""
    chunk = sock.recv(65536)
    if not chunk:
        return None
    pending += chunk
    *whole, rest = pending.split(b"\n")
    pending[:] = rest
    return [line.decode("utf-8", "replace") for line in whole]


def stand_in(layer, log):
    pending = bytearray()
    while (lines := lines_of(layer, pending)) is not None:
        for line in lines:
            log.write("< " + line + "\n")
            answer = "ready" if line.startswith("hello\t") else "default" if line.startswith("ask\t") else None
            if answer:
                layer.sendall((answer + "\n").encode())
                log.write("> " + answer + "\n")


def relay(layer, panel, log):
    ends = {layer: (panel, "< ", bytearray()), panel: (layer, "> ", bytearray())}
    selector = selectors.DefaultSelector()
    for sock in ends:
        selector.register(sock, selectors.EVENT_READ)
    open_ends = 2
    while open_ends:
        for key, _ in selector.select():
            source = key.fileobj
            target, mark, pending = ends[source]
            lines = lines_of(source, pending)
            if lines is None:
                # One side is gone: the other sees its socket close.
                selector.unregister(source)
                open_ends -= 1
                try:
                    target.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                continue
            for line in lines:
                # Passed on before it is written down: a line in the log is
                # one the other side can already read.
                try:
                    target.sendall((line + "\n").encode())
                except OSError:
                    pass
                log.write(mark + line + "\n")


if __name__ == "__main__":
    sys.exit(main())
