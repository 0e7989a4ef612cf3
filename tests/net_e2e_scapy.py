#!/usr/bin/python3
"""The board's ARP and ping as a real packet tool sees them.

Starts velmor-sim with its Ethernet on a Unix SOCK_SEQPACKET socket (one
frame a message) and a pcap capture, builds and parses the frames with
Debian's scapy, then decodes the capture with tshark:

- an ARP request for the board's address is answered from its MAC;
- an echo request is answered with its id, sequence and payload, with
  valid IP and ICMP checksums;
- nothing answers for another address of the network;
- tshark -r reads the capture and names the ARP reply and the echo reply.

usage: net_e2e_scapy.py VELMOR_SIM
Every wait is bounded; prints "N passed, N failed" and exits non-zero on a
failure.
"""

import os
import socket
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
from scapy.layers.inet import ICMP, IP  # noqa: E402
from scapy.layers.l2 import ARP, Ether  # noqa: E402

BOARD_IP = "10.0.2.15"
BOARD_MAC = "02:a7:3e:01:02:02"  # the start-up address, with nothing stored
PEER_IP = "10.0.2.100"
PEER_MAC = "52:55:0a:00:02:64"
OTHER_IP = "10.0.2.99"

results = []


def check(name, ok, detail=""):
    results.append(ok)
    print(f"{'ok  ' if ok else 'FAIL'} {name}" + (f": {detail}" if detail and not ok else ""))


def receive(sock, match, timeout):
    """The first frame that match() accepts within timeout seconds, or None."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        sock.settimeout(left)
        try:
            data = sock.recv(2048)
        except socket.timeout:
            return None
        frame = Ether(data)
        if match(frame):
            return frame


def is_arp_reply(frame):
    return ARP in frame and frame[ARP].op == 2


def is_echo_reply(frame):
    return ICMP in frame and frame[ICMP].type == 0


def checksums_valid(frame):
    ip = frame[IP]
    rebuilt = IP(bytes(ip))
    del rebuilt.chksum
    del rebuilt[ICMP].chksum
    rebuilt = IP(bytes(rebuilt))
    return rebuilt.chksum == ip.chksum and rebuilt[ICMP].chksum == ip[ICMP].chksum


def main():
    sim = sys.argv[1]
    work = tempfile.mkdtemp(prefix="velmor-scapy-")
    path = os.path.join(work, "eth")
    pcap = os.path.join(work, "frames.pcap")
    # Console input from a pipe that stays open keeps the board running.
    log = open(os.path.join(work, "sim.log"), "w+")
    proc = subprocess.Popen([sim, "--net", "unix:" + path, "--pcap", pcap],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=log)
    try:
        deadline = time.monotonic() + 20
        while not os.path.exists(path) and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.05)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        sock.connect(path)

        request = (Ether(dst="ff:ff:ff:ff:ff:ff", src=PEER_MAC) /
                   ARP(op=1, hwsrc=PEER_MAC, psrc=PEER_IP, pdst=BOARD_IP))
        sock.send(bytes(request))
        reply = receive(sock, is_arp_reply, 5)
        check("ARP request for the board is answered", reply is not None)
        if reply is not None:
            check("ARP reply comes from the board's MAC and address",
                  reply[ARP].hwsrc == BOARD_MAC and reply[ARP].psrc == BOARD_IP and
                  reply.src == BOARD_MAC, reply.summary())
            check("ARP reply goes to the asker",
                  reply[ARP].hwdst == PEER_MAC and reply[ARP].pdst == PEER_IP and
                  reply.dst == PEER_MAC, reply.summary())

        payload = bytes(range(32, 32 + 56))
        ping = (Ether(dst=BOARD_MAC, src=PEER_MAC) / IP(src=PEER_IP, dst=BOARD_IP) /
                ICMP(type=8, id=0x1234, seq=7) / payload)
        sock.send(bytes(ping))
        echo = receive(sock, is_echo_reply, 5)
        check("echo request is answered", echo is not None)
        if echo is not None:
            check("echo reply keeps id and sequence",
                  echo[ICMP].id == 0x1234 and echo[ICMP].seq == 7, echo.summary())
            check("echo reply carries the payload", bytes(echo[ICMP].payload)[:len(payload)] == payload)
            check("echo reply goes back to the sender",
                  echo[IP].src == BOARD_IP and echo[IP].dst == PEER_IP and echo.dst == PEER_MAC,
                  echo.summary())
            check("IP and ICMP checksums are valid", checksums_valid(echo))

        other_arp = (Ether(dst="ff:ff:ff:ff:ff:ff", src=PEER_MAC) /
                     ARP(op=1, hwsrc=PEER_MAC, psrc=PEER_IP, pdst=OTHER_IP))
        other_ping = (Ether(dst=BOARD_MAC, src=PEER_MAC) / IP(src=PEER_IP, dst=OTHER_IP) /
                      ICMP(type=8, id=1, seq=1) / b"not for the board")
        sock.send(bytes(other_arp))
        sock.send(bytes(other_ping))
        stray = receive(sock, lambda f: ARP in f or ICMP in f, 1.5)
        check("nothing answers for another address", stray is None,
              stray.summary() if stray is not None else "")
        sock.close()
    finally:
        proc.stdin.close()
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()

    decoded = subprocess.run(["tshark", "-r", pcap], capture_output=True, text=True, timeout=60)
    check("tshark reads the capture", decoded.returncode == 0, decoded.stderr)
    check("tshark decodes the ARP reply", f"{BOARD_IP} is at {BOARD_MAC}" in decoded.stdout,
          decoded.stdout)
    check("tshark decodes the echo reply",
          "Echo (ping) reply" in decoded.stdout and "id=0x1234, seq=7" in decoded.stdout,
          decoded.stdout)
    passed = sum(results)
    if passed != len(results):
        log.seek(0)
        print("velmor-sim said:\n" + log.read())
    log.close()
    for name in (pcap, path, log.name):
        if os.path.exists(name):
            os.unlink(name)
    os.rmdir(work)

    print(f"{passed} passed, {len(results) - passed} failed")
    return 0 if passed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
