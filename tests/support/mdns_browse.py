"""Browses for lurvane's service and prints what it finds as JSON lines, until stdin closes.

Run inside the private network namespace of the process under test. Each line is one of
{"event": "added", "name", "server", "port", "txt": [[key, value], ...], "addresses"} or
{"event": "removed", "name"}. A line "resolve HOST" on stdin asks for HOST's IPv4 addresses and
is answered by {"event": "resolved", "host", "addresses"} (empty when none came). The TXT record is read from its raw bytes, so the order of the
properties is the order on the wire.
"""
import json
import socket
import sys
import threading
import time

from zeroconf import (DNSOutgoing, DNSQuestion, ServiceBrowser, ServiceStateChange, Zeroconf,
                      current_time_millis)
from zeroconf import const

SERVICE_TYPE = "_remotepairing-pairable-host._tcp.local."


def txt_items(raw):
    items, i = [], 0
    while i < len(raw):
        length = raw[i]
        entry = raw[i + 1:i + 1 + length].decode("utf-8")
        key, _, value = entry.partition("=")
        items.append([key, value])
        i += 1 + length
    return items


def emit(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def resolve_host(zc, host, timeout=3.0):
    """Asks for the host's A records once a second until an answer arrives or the time is up.

    Only answers that arrive after the first question count: a cached record would still name a
    host that has since lost its name."""
    start = current_time_millis()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        query = DNSOutgoing(const._FLAGS_QR_QUERY)
        query.add_question(DNSQuestion(host, const._TYPE_A, const._CLASS_IN))
        zc.send(query)
        for _ in range(10):
            time.sleep(0.1)
            records = zc.cache.get_all_by_details(host, const._TYPE_A, const._CLASS_IN)
            addresses = sorted({socket.inet_ntoa(r.address) for r in records
                                if r.created >= start and r.ttl > 0})
            if addresses:
                return addresses
    return []


def main():
    zc = Zeroconf()

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            # Resolving blocks; do it off the browser's thread.
            def resolve():
                info = zeroconf.get_service_info(service_type, name, 5000)
                if info is None:
                    emit({"event": "unresolved", "name": name})
                    return
                emit({"event": "added", "name": name, "server": info.server, "port": info.port,
                      "txt": txt_items(info.text or b""), "addresses": info.parsed_addresses()})
            threading.Thread(target=resolve, daemon=True).start()
        elif state_change is ServiceStateChange.Removed:
            emit({"event": "removed", "name": name})

    ServiceBrowser(zc, SERVICE_TYPE, handlers=[on_change])
    emit({"event": "browsing"})
    for line in sys.stdin:
        command, _, host = line.strip().partition(" ")
        if command == "resolve":
            emit({"event": "resolved", "host": host, "addresses": resolve_host(zc, host)})
    zc.close()


if __name__ == "__main__":
    main()
