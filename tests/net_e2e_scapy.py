#!/usr/bin/python3
"""The board's ARP, ICMP and TCP as a real packet tool sees them.

Starts velmor-sim with its Ethernet on a Unix SOCK_SEQPACKET socket (one
frame a message) and a pcap capture, builds and parses the frames with
Debian's scapy, then decodes the capture with tshark:

- an ARP request for the board's address is answered from its MAC;
- an echo request is answered with its id, sequence and payload, with
  valid IP and ICMP checksums;
- nothing answers for another address of the network, for a unicast
  datagram sent to the link broadcast, or for FIN, NULL, Xmas and SYN+FIN
  probes of the telnet port;
- UDP gets a port unreachable, an unknown protocol a protocol unreachable,
  each quoting the datagram;
- a ping whose source is the board's own MAC teaches its ARP table nothing;
- on a telnet connection, a RST with an inexact sequence number gets a
  challenge ACK, and a command sent with the FIN gets its whole reply;
- tshark -r reads the capture and names the ARP reply and the echo reply.

Silence is shown without waiting it out: after the cases that must get no
answer comes an echo request, and its reply must be the next frame.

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
from scapy.layers.inet import ICMP, IP, TCP, UDP, IPerror, UDPerror  # noqa: E402
from scapy.layers.l2 import ARP, Ether  # noqa: E402
from scapy.packet import Raw  # noqa: E402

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


def answered_before_probe(sock, probe_id):
    """Sends an echo request; returns the frames that came before its reply
    (None when the reply never came)."""
    probe = (Ether(dst=BOARD_MAC, src=PEER_MAC) / IP(src=PEER_IP, dst=BOARD_IP) /
             ICMP(type=8, id=probe_id, seq=1) / b"probe")
    sock.send(bytes(probe))
    before = []
    reply = receive(sock, lambda f: before.append(f) or
                    (ICMP in f and f[ICMP].type == 0 and f[ICMP].id == probe_id), 5)
    return None if reply is None else before[:-1]


def check_silence(name, sock, probe_id):
    before = answered_before_probe(sock, probe_id)
    check(name, before == [],
          "no reply to the probe" if before is None else "; ".join(f.summary() for f in before))


def to_board(payload, src_mac=PEER_MAC, dst_mac=BOARD_MAC):
    return bytes(Ether(dst=dst_mac, src=src_mac) / IP(src=PEER_IP, dst=BOARD_IP) / payload)


class TelnetPeer:
    """A TCP client on the telnet port, its sequence numbers by hand."""

    def __init__(self, sock, sport):
        self.sock, self.sport = sock, sport
        self.seq, self.ack = 7000, 0

    def send(self, flags, data=b"", seq=None):
        self.sock.send(to_board(TCP(sport=self.sport, dport=23, flags=flags,
                                    seq=self.seq if seq is None else seq, ack=self.ack,
                                    window=8192) / data))

    def receive(self, timeout=5):
        return receive(self.sock, lambda f: TCP in f and f[TCP].dport == self.sport, timeout)

    def connect(self):
        self.send("S")
        syn_ack = self.receive()
        if syn_ack is None or syn_ack[TCP].flags != "SA":
            return None
        self.seq += 1
        self.ack = syn_ack[TCP].seq + 1
        self.send("A")
        return self.take()

    def take(self, until_prompt=True):
        """What the board sends up to its prompt (or its FIN), each segment
        acknowledged, and whether it closed."""
        text, closed = b"", False
        while not closed and not (until_prompt and text.endswith(b"uIP-0.9> ")):
            seg = self.receive()
            if seg is None:
                break
            data = seg[Raw].load if Raw in seg else b""  # not the Ethernet padding
            closed = "F" in seg[TCP].flags
            self.ack = seg[TCP].seq + len(data) + (1 if closed else 0)
            text += data
            self.send("A")
        return text, closed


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
    # Seed 0: no timing jitter, the same run each time.
    log = open(os.path.join(work, "sim.log"), "w+")
    proc = subprocess.Popen([sim, "--seed", "0", "--net", "unix:" + path, "--pcap", pcap],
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
        check_silence("nothing answers for another address", sock, 0x0101)

        sock.send(to_board(ICMP(type=8, id=2, seq=1), dst_mac="ff:ff:ff:ff:ff:ff"))
        check_silence("a unicast ping to the link broadcast gets no answer", sock, 0x0102)

        for flags in ("F", "", "FPU", "SF"):
            sock.send(to_board(TCP(sport=41000, dport=23, flags=flags, seq=5)))
        check_silence("FIN, NULL, Xmas and SYN+FIN to the telnet port get no answer", sock, 0x0103)

        udp = IP(src=PEER_IP, dst=BOARD_IP, id=0x4242) / UDP(sport=5353, dport=9) / b"discard me"
        sock.send(bytes(Ether(dst=BOARD_MAC, src=PEER_MAC) / udp))
        unreach = receive(sock, lambda f: ICMP in f and f[ICMP].type == 3, 5)
        check("UDP gets a port unreachable quoting the datagram",
              unreach is not None and unreach[ICMP].code == 3 and IPerror in unreach and
              unreach[IPerror].id == 0x4242 and UDPerror in unreach and
              unreach[UDPerror].dport == 9 and unreach.dst == PEER_MAC,
              unreach.summary() if unreach is not None else "none")
        sock.send(bytes(Ether(dst=BOARD_MAC, src=PEER_MAC) / IP(src=PEER_IP, dst=BOARD_IP, proto=99) /
                        b"12345678"))
        unreach = receive(sock, lambda f: ICMP in f and f[ICMP].type == 3, 5)
        check("an unknown protocol gets a protocol unreachable",
              unreach is not None and unreach[ICMP].code == 2 and IPerror in unreach and
              unreach[IPerror].proto == 99, unreach.summary() if unreach is not None else "none")

        # The board's own MAC as the source must not replace the peer's in
        # the ARP table: the reply to the next ping still goes to the peer.
        sock.send(to_board(ICMP(type=8, id=3, seq=1), src_mac=BOARD_MAC))
        receive(sock, lambda f: ICMP in f and f[ICMP].id == 3, 2)
        sock.send(to_board(ICMP(type=8, id=4, seq=1)))
        echo = receive(sock, lambda f: ICMP in f and f[ICMP].id == 4, 5)
        check("a ping from the board's own MAC teaches the ARP table nothing",
              echo is not None and echo.dst == PEER_MAC, echo.summary() if echo is not None else "none")

        peer = TelnetPeer(sock, 40000)
        greeting = peer.connect()
        check("telnet: the handshake and the greeting",
              greeting is not None and greeting[0] == b"uIP command shell\r\nuIP-0.9> ", repr(greeting))
        peer.send("R", seq=peer.seq + 100)
        challenge = peer.receive()
        check("telnet: an inexact RST gets a challenge ACK",
              challenge is not None and challenge[TCP].flags == "A" and challenge[TCP].ack == peer.seq and
              challenge[TCP].seq == peer.ack, challenge.summary() if challenge is not None else "none")
        peer.send("FPA", b"s\r\n")
        peer.seq += 4
        reply, closed = peer.take(until_prompt=False)
        lines = reply.split(b"\r\n")
        check("telnet: a command sent with the FIN gets its whole reply and the board's FIN",
              closed and len(lines) == 6 and lines[-1] == b"uIP-0.9> " and
              all(line.startswith((b"ip: ", b"icmp: ", b"tcp: ")) for line in lines[:5]), repr(reply))
        check_silence("telnet: the last ACK closes the connection quietly", sock, 0x0104)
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
