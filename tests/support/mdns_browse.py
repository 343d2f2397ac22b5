"""Browses for lurvane's service and prints what it finds as JSON lines, until stdin closes.

Run inside the private network namespace of the process under test. Each line is one of
{"event": "added", "name", "server", "port", "txt": [[key, value], ...], "addresses"} or
{"event": "removed", "name"}. The TXT record is read from its raw bytes, so the order of the
properties is the order on the wire.
"""
import json
import sys
import threading

from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf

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
    sys.stdin.read()
    zc.close()


if __name__ == "__main__":
    main()
