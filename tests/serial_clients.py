#!/usr/bin/python3
"""The console's serial port as the programs people attach with see it.

- pyserial over rfc2217:// (velmor-sim --serial tcp:...): a command and its
  reply at 115200 8N1; the client's 9600 baud reaches the UART as the far
  end's rate (the monitor's "line" shows it), so what it types arrives as
  framing errors and what the board answers (that characters were lost)
  is garbled; back at 115200 the console answers again; a
  break from the client reaches the UART; the modem state was reported
  (no modem lines: all off).
- pyserial on the pseudo-terminal (--serial pty:LINK): a command and its
  reply.
- picocom on the same link, driven through tmux: a command typed, its
  reply on the screen.

usage: serial_clients.py VELMOR_SIM...  (the program and its first
arguments, --image and the image say). Every wait is bounded and generous;
nothing is timed. Prints "N passed, N failed" and exits non-zero on a
failure.
"""

import os
import re
import socket
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
import serial  # noqa: E402

WAIT = 60  # seconds for any one answer, on a loaded machine
PROMPT = b"\r\n-> "
results = []


def check(name, ok, detail=""):
    results.append(ok)
    print(f"{'ok  ' if ok else 'FAIL'} {name}" + (f": {detail!r}" if detail and not ok else ""))


def start(sim, *args):
    """velmor-sim with the console on --serial ARG..., and where it said it
    listens (stderr lines "monitor on ..." and "console on ...")."""
    p = subprocess.Popen(sim + ["--seed", "0", *args], stdin=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    said = {}
    while "console" not in said:
        line = p.stderr.readline()
        if not line:
            raise RuntimeError("velmor-sim ended before serving its console")
        m = re.match(r"velmor-sim: (monitor|console) on ([^\s,]+)", line)
        if m:
            said[m.group(1)] = m.group(2)
    return p, said


def stop(p):
    p.terminate()
    try:
        p.wait(WAIT)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def read_until(port, end, wait=WAIT):
    got = b""
    deadline = time.monotonic() + wait
    while end not in got and time.monotonic() < deadline:
        got += port.read(256)
    return got


def wait_ready(port):
    """Until the console has shown a prompt: what is typed while the
    firmware starts (before its UART is set up) is lost, as on a board. A
    client may also have emptied its input of the boot's text as it opened:
    then an empty line brings a prompt."""
    got = b""
    for _ in range(WAIT // 2):
        got += read_until(port, PROMPT, 2)
        if PROMPT in got:
            return
        port.write(b"\r")


def monitor(where, command):
    host, port = where[len("tcp:"):].rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=WAIT) as m:
        m.sendall(command.encode() + b"\n")
        got = b""
        while got.count(b"(velmor) ") < 2:
            chunk = m.recv(4096)
            if not chunk:
                break
            got += chunk
        return got.decode(errors="replace")


def count(text, pattern):
    m = re.search(pattern, text)
    return int(m.group(1)) if m else 0


def wait_monitor(where, command, done):
    deadline = time.monotonic() + WAIT
    while True:
        reply = monitor(where, command)
        if done(reply) or time.monotonic() > deadline:
            return reply
        time.sleep(0.2)


def rfc2217(sim):
    p, said = start(sim, "--serial", "tcp:127.0.0.1:0", "--monitor", "tcp:127.0.0.1:0")
    try:
        port = serial.serial_for_url("rfc2217://" + said["console"][len("tcp:"):],
                                     baudrate=115200, timeout=0.5)
        wait_ready(port)
        port.write(b"echo 0\r")
        got = read_until(port, b"echo is off\r\n" + PROMPT)
        check("rfc2217: a command and its reply at 115200 8N1", b"echo 0\r\necho: echo is off\r\n" + PROMPT in got, got)

        port.baudrate = 9600
        line = monitor(said["monitor"], "line")
        check("rfc2217: 9600 baud reaches the UART's far end", "far end 9600 8N1" in line, line)
        heard = count(line, r"the far end heard (\d+)")
        port.write(b"echo 1\r")
        # The board hears errors, drops the line and, once it is quiet,
        # says so: at 115200, which the far end hears at 9600.
        line = wait_monitor(said["monitor"], "line", lambda t: "on the wire 0" in t
                            and count(t, r"the far end heard (\d+)") > heard)
        check("rfc2217: what 9600 sends arrives with framing errors", count(line, r"with errors (\d+)") > 0, line)
        heard = count(line, r"the far end heard (\d+)") - heard
        got = b""
        deadline = time.monotonic() + WAIT
        while len(got) < heard and time.monotonic() < deadline:
            got += port.read(256)
        check("rfc2217: what the board says is garbled at 9600", heard > 0 and b"lost" not in got, got)

        port.baudrate = 115200
        port.write(b"echo 1\r")
        got = read_until(port, b"echo is on\r\n" + PROMPT)
        check("rfc2217: and answers again", b"echo: echo is on\r\n" + PROMPT in got, got)

        port.send_break(0.05)
        port.write(b"\r")
        got = read_until(port, b"lost on the console\r\n" + PROMPT)
        check("rfc2217: a break from the client reaches the UART", b"1 character lost" in got, got)
        check("rfc2217: no modem lines", (port.cts, port.dsr, port.cd, port.ri) == (False,) * 4)
        port.close()
    finally:
        stop(p)


def pty(sim, folder):
    link = os.path.join(folder, "console")
    p, said = start(sim, "--serial", "pty:" + link)
    try:
        check("pty: the link points at the terminal", os.path.realpath(link) == said["console"], said)
        port = serial.Serial(link, 115200, timeout=0.5)
        wait_ready(port)
        port.write(b"echo 0\r")
        got = read_until(port, b"echo is off\r\n" + PROMPT)
        check("pty: pyserial, a command and its reply", b"echo 0\r\necho: echo is off\r\n" + PROMPT in got, got)
        port.close()

        # picocom in a terminal tmux keeps; what it shows is read back.
        session = f"velmor-serial-{os.getpid()}"
        tmux = ["tmux", "-L", session]
        subprocess.run(tmux + ["new-session", "-d", "-s", session, "-x", "120", "-y", "30",
                               "picocom", "-b", "115200", link], check=True)
        try:
            def screen():
                return subprocess.run(tmux + ["capture-pane", "-p", "-t", session],
                                      capture_output=True, text=True).stdout

            def wait_screen(text):
                deadline = time.monotonic() + WAIT
                while text not in screen() and time.monotonic() < deadline:
                    time.sleep(0.2)
                return screen()

            # Keys typed before picocom has the terminal in raw mode would
            # be the terminal's (and dropped as picocom takes it over).
            wait_screen("Terminal ready")
            subprocess.run(tmux + ["send-keys", "-t", session, "-l", "echo 1"], check=True)
            subprocess.run(tmux + ["send-keys", "-t", session, "Enter"], check=True)
            shown = wait_screen("echo: echo is on")
            check("pty: picocom, a command and its reply on the screen", "echo: echo is on" in shown, shown)
            subprocess.run(tmux + ["send-keys", "-t", session, "C-a", "C-x"], check=True)
        finally:
            subprocess.run(tmux + ["kill-server"], capture_output=True)
    finally:
        stop(p)
    check("pty: the link is gone with the program", not os.path.lexists(link))


def main():
    sim = sys.argv[1:]
    if not sim:
        print(__doc__)
        return 2
    with tempfile.TemporaryDirectory() as folder:
        for case in (lambda: rfc2217(sim), lambda: pty(sim, folder)):
            try:
                case()
            except Exception as e:  # a client that gave up, a program gone
                check("no error", False, f"{type(e).__name__}: {e}")
    failed = results.count(False)
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
