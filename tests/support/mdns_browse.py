"""Browses for lurvane's service and prints what it finds as JSON lines, until stdin closes.

Run inside the private network namespace of the process under test. Each line is one of
{"event": "added", "name", "server", "port", "txt": [[key, value], ...], "addresses"} or
{"event": "removed", "name"}. A line "resolve HOST" on stdin asks for HOST's IPv4 addresses and
is answered by {"event": "resolved", "host", "addresses"} (empty when none came). The TXT record is read from its raw bytes, so the order of the
properties is the order on the wire.

Beside the browser, a recorder of its own reads every multicast DNS packet on the link and
prints each address record in it as {"event": "record", "name", "type": "A" or "AAAA", "address",
"ttl", "flush"}: goodbyes (ttl 0) and cache-flush bits are what a phone's cache acts on, and the
browser's own cache hides them.
"""
import ipaddress
import json
import socket
import struct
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


EMIT_LOCK = threading.Lock()


def emit(record):
    with EMIT_LOCK:
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()


def read_name(packet, offset):
    """The name at offset, following compression pointers, and the offset after it."""
    labels, end = [], None
    for _ in range(128):  # a loop of pointers ends here instead of forever
        length = packet[offset]
        if length & 0xC0 == 0xC0:
            if end is None:
                end = offset + 2
            offset = ((length & 0x3F) << 8) | packet[offset + 1]
            continue
        if length == 0:
            break
        labels.append(packet[offset + 1:offset + 1 + length].decode("utf-8", "replace"))
        offset += 1 + length
    return ".".join(labels) + ".", end if end is not None else offset + 1


def address_records(packet):
    """(name, type, address, ttl, flush) of each A and AAAA record in one response; a probe's
    records are only proposed, not announced."""
    _, flags, questions, answers, authority, additional = struct.unpack_from("!6H", packet)
    if not flags & 0x8000:
        return
    offset = 12
    for _ in range(questions):
        _, offset = read_name(packet, offset)
        offset += 4
    for _ in range(answers + authority + additional):
        name, offset = read_name(packet, offset)
        rtype, rclass, ttl, length = struct.unpack_from("!HHIH", packet, offset)
        offset += 10
        data = packet[offset:offset + length]
        offset += length
        if rtype in (1, 28):
            yield (name, "A" if rtype == 1 else "AAAA", str(ipaddress.ip_address(data)), ttl,
                   bool(rclass & 0x8000))


def link_listener():
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    listener.bind(("", 5353))
    for index, _ in socket.if_nameindex():
        try:
            listener.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                                socket.inet_aton("224.0.0.251") + struct.pack("=4si", b"", index))
        except OSError:
            pass  # an interface without IPv4 cannot join; Linux still delivers what others joined
    return listener


def record_link(listener):
    while True:
        packet = listener.recv(9000)
        try:
            for name, rtype, address, ttl, flush in address_records(packet):
                emit({"event": "record", "name": name, "type": rtype, "address": address,
                      "ttl": ttl, "flush": flush})
        except (IndexError, struct.error, ValueError):
            pass  # not a packet this recorder understands; the browser judges those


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

    threading.Thread(target=record_link, args=(link_listener(),), daemon=True).start()
    ServiceBrowser(zc, SERVICE_TYPE, handlers=[on_change])
    emit({"event": "browsing"})
    for line in sys.stdin:
        command, _, host = line.strip().partition(" ")
        if command == "resolve":
            emit({"event": "resolved", "host": host, "addresses": resolve_host(zc, host)})
    zc.close()


if __name__ == "__main__":
    main()
