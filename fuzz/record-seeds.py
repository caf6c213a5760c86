#!/usr/bin/python3
"""Records real traffic of the driver with the test slaves and turns it into the seed corpora of
the fuzz targets (fuzz/<target>/seeds/rec_*).

Usage: fuzz/record-seeds.py [BUILD_DIR]   (default: build-main; needs bin/mbhost and bin/mbsim)

mbhost drives the driver library with --trace, which prints the kit's byte log (the TX and RX
lines of LogMode 1, or the frame text under ASCII): ModbusTCP against mbsim on a free loopback
port, RTU against mbsim on its own pty, ASCII against tests/integration/pymodbus_slave.py on a
socat pty pair. Every peer is stopped by its process id. Re-running replaces the rec_* files.
"""
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-main"))
MBHOST = os.path.join(BUILD, "bin", "mbhost")
MBSIM = os.path.join(BUILD, "bin", "mbsim")
PYSLAVE = os.path.join(ROOT, "tests", "integration", "pymodbus_slave.py")

# Function table of the sessions: the same functions as the drvio target's base table.
# (number, read code, write code, type, size, byte order, word order)
FUNCTIONS = [
    (1, 3, 16, 6, 2, 0, 0), (2, 1, 5, 0, 1, 0, 0), (3, 2, 15, 0, 1, 0, 0), (4, 4, 16, 8, 4, 1, 1),
    (5, 3, 16, 10, 8, 0, 0), (6, 3, 6, 11, 2, 0, 0), (8, 3, 16, 9, 8, 0, 1), (9, 3, 22, 6, 2, 0, 0),
    (12, 3, 15, 12, 1, 0, 0), (13, 3, 16, 5, 4, 0, 1), (14, 3, 16, 4, 2, 1, 0),
]
TABLE = "[Functions]\r\n" + "".join(
    "Function:  %02d\r\nRead:  %02d\r\nWrite:  %02d\r\nType:  %02d\r\nSize:  %02d\r\n"
    "FrameOrder:  00\r\nByteOrder:  %02d\r\nWordOrder:  %02d\r\nDWordOrder:  00\r\n" % f for f in FUNCTIONS
) + "[End]\r\n"
TYPES = {f[0]: (f[3], f[4], f[5], f[6]) for f in FUNCTIONS}

# (kind, N1, N2, N4, count or values); N4 counted from 1 (Varnel.Olderaddr 1).
TAGS = [
    ("read", 1, 1, 1, 3), ("read", 1, 1, 11, 2), ("read", 1, 1, 101, 8), ("read", 1, 2, 1, 8),
    ("read", 1, 3, 1, 5), ("read", 1, 4, 1, 2), ("read", 1, 5, 31, 1), ("read", 1, 5, 113, 1),
    ("read", 1, 6, 41, 2), ("read", 1, 8, 109, 1), ("read", 1, 13, 11, 2), ("read", 1, 14, 101, 2),
    ("read", 1, 1, 9990, 20), ("read", 1, 1, 60000, 2), ("read", 1, 9999, 0, 1),
    ("write", 1, 1, 201, [7, 8, 9]), ("write", 1, 2, 11, [1]), ("write", 1, 6, 301, [1234]),
    ("write", 1, 9, 5, [0x55]), ("write", 1, 12, 21, [1, 0, 1, 1]), ("write", 1, 4, 401, [2.5]),
    ("write", 0, 1, 211, [42]),
]

FRAMING_KINDS = [  # the kinds table of fuzz/framing_common: (write, code)
    (False, 1), (False, 2), (False, 3), (False, 4), (False, 7), (False, 20), (False, 63), (False, 200),
    (False, 17), (False, 3), (True, 5), (True, 6), (True, 15), (True, 16), (True, 21), (True, 61),
    (True, 62), (True, 22), (False, 61), (True, 65), (True, 100),
]

LINE = re.compile(r"(TX|RX): (.*)$")


def parse_frame(text):
    text = text.strip()
    if text.startswith(":"):  # ASCII: the frame's text
        hexpart = text[1:].split("<")[0]
        try:
            return bytes.fromhex(hexpart)
        except ValueError:
            return None
    try:
        return bytes.fromhex(text)
    except ValueError:
        return None


def wait_line(proc, pattern, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        m = re.search(pattern, line)
        if m:
            return m
    raise RuntimeError("peer did not start: " + pattern)


def stop(proc):
    if proc and proc.poll() is None:
        os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()


def run_session(mode, link_args, tmp):
    """Runs every tag through mbhost; returns [(tag, [(tx, rx)])]."""
    table = os.path.join(tmp, "functions.ini")
    with open(table, "w", newline="") as f:
        f.write(TABLE)
    out = []
    for tag in TAGS:
        kind, n1, n2, n4, arg = tag
        cmd = [MBHOST] + link_args + ["--mode", mode, "-t", "300", "--functions", table, "--trace", kind]
        if kind == "read":
            cmd += ["-c", str(arg), str(n1), str(n2), "0", str(n4)]
        else:
            cmd += [str(n1), str(n2), "0", str(n4)] + [str(v) for v in arg]
        res = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
        pairs, tx = [], None
        for line in (res.stdout + res.stderr).splitlines():
            m = LINE.search(line)
            if not m:
                continue
            frame = parse_frame(m.group(2))
            if frame is None:
                continue
            if m.group(1) == "TX":
                if tx is not None:
                    pairs.append((tx, None))
                tx = frame
            elif tx is not None:
                pairs.append((tx, frame))
                tx = None
        if tx is not None:
            pairs.append((tx, None))
        out.append((tag, pairs))
    return out


def record():
    sessions = {}
    with tempfile.TemporaryDirectory() as tmp:
        sim = subprocess.Popen([MBSIM, "-p", "0", "-e", "hr:59998:2"], stdout=subprocess.PIPE, text=True)
        try:
            port = wait_line(sim, r"127\.0\.0\.1:(\d+)").group(1)
            sessions["tcp"] = run_session("tcp", ["--tcp", "127.0.0.1:" + port], tmp)
        finally:
            stop(sim)
        sim = subprocess.Popen([MBSIM, "--pty"], stdout=subprocess.PIPE, text=True)
        try:
            dev = wait_line(sim, r"on (/dev/\S+)").group(1)
            sessions["rtu"] = run_session("rtu", ["--serial", dev], tmp)
        finally:
            stop(sim)
        a, b = os.path.join(tmp, "ptyA"), os.path.join(tmp, "ptyB")
        socat = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b])
        slave = None
        try:
            for _ in range(100):
                if os.path.exists(a) and os.path.exists(b):
                    break
                time.sleep(0.05)
            slave = subprocess.Popen(["/usr/bin/python3", PYSLAVE, "ascii", b], stdout=subprocess.PIPE, text=True)
            wait_line(slave, r"READY")
            sessions["ascii"] = run_session("ascii", ["--serial", a], tmp)
        finally:
            stop(slave)
            stop(socat)
    return sessions


# --- conversions into each target's input ---------------------------------------------------

def pdu_of(mode, frame):
    """Slave address and PDU of a recorded frame (envelope and checksum removed)."""
    if mode == "tcp":
        return frame[6:]
    if mode == "rtu":
        return frame[:-2]
    return frame[:-1]  # ASCII: LRC last


def framing_seed(mode, tx, rx):
    pdu_tx = pdu_of(mode, tx)
    code = pdu_tx[1]
    write = code in (5, 6, 15, 16, 21, 22)
    kinds = [i for i, k in enumerate(FRAMING_KINDS) if k == (write, code)]
    if not kinds:
        return []
    quantity = struct.unpack(">H", pdu_tx[4:6])[0] if len(pdu_tx) >= 6 else 1
    head = bytes([0, kinds[0], (max(quantity, 1) - 1) % 125])
    raw = {"tcp": rx, "rtu": rx}.get(mode)
    if mode == "ascii":
        raw = b":" + rx.hex().upper().encode() + b"\r\n"
    fix = {"tcp": pdu_of(mode, rx), "rtu": rx, "ascii": pdu_of(mode, rx)}[mode]
    return [head + raw, bytes([1]) + head[1:] + fix]


def getvalue_seed(n2, rx_pdu):
    if n2 not in TYPES or len(rx_pdu) < 3 or rx_pdu[1] & 0x80:
        return None
    dtype, size, border, worder = TYPES[n2]
    data = rx_pdu[3:]
    count = max(1, len(data) * (8 if dtype == 0 else 1) // max(size, 1))
    return bytes([dtype, size, border, worder, 0]) + struct.pack("<HH", count, 0) + data


def drvio_seed(mode, tag, pairs):
    kind, n1, n2, n4, arg = tag
    flags = {"rtu": 0, "ascii": 1, "tcp": 2}[mode] | 4 | 8  # online, log on
    answers = b""
    for _, rx in pairs:
        if rx is None:
            continue
        # ASCII answers are given in binary and wrapped by the server (address, LRC, hex text).
        fix = 1 if mode == "ascii" else 0
        body = pdu_of(mode, rx)[1:] if fix else rx
        answers += bytes([fix, len(body) & 0xFF]) + body[:255]
    settings = ("Varnel.ConfigFile=" + TABLE).encode() + b"\0Varnel.Olderaddr=1"
    config = b"Varnel.Olderaddr=1\0Varnel.DefaultSlaveAddress=1"
    out = bytes([flags, 0])
    for block in (settings, config, answers):
        out += struct.pack("<H", len(block)) + block
    count = arg if kind == "read" else len(arg)
    if kind == "write":
        # A new array (command 7) of count elements, pool index 9, then a write with it.
        out += bytes([7]) + struct.pack("<H", count) + bytes([0x11])
        hdata, op = 8, 6 if count == 1 else 10
    else:
        hdata, op = 6, 5 if count == 1 else 9
    shape = 0x10 if n2 == 9999 else 0
    record = struct.pack("<HHHHHHHHH", 3, op, count, 0, count, n1, n2, 0, n4)
    out += bytes([0, shape, hdata, 6, 6]) + record + bytes(10)
    # and the status calls of a host that looks at the log
    out += bytes([4, 0, 1, 5, 0, 1])
    return out


def write(target, name, data):
    d = os.path.join(ROOT, "fuzz", target, "seeds")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    for target in ("configfile", "serialpdu", "framing_rtu", "framing_ascii", "framing_tcp", "getvalue", "drvio"):
        d = os.path.join(ROOT, "fuzz", target, "seeds")
        if os.path.isdir(d):
            for f in os.listdir(d):
                if f.startswith("rec_"):
                    os.remove(os.path.join(d, f))
    sessions = record()
    write("configfile", "rec_sessions", b"\0" + TABLE.encode())
    write("configfile", "rec_sessions_other", b"\1" + TABLE.encode())
    seen_codes = {}
    for mode, results in sessions.items():
        for tag, pairs in results:
            kind, n1, n2, n4, _ = tag
            stem = "rec_%s_%s_%d_%d" % (kind, n1, n2, n4)
            # every tag over TCP, a few over the serial framings: a few dozen files in all
            if mode == "tcp" or TAGS.index(tag) < 5:
                write("drvio", stem + "_" + mode, drvio_seed(mode, tag, pairs))
            for i, (tx, rx) in enumerate(pairs[:1]):
                if rx is None:
                    continue
                for j, s in enumerate(framing_seed(mode, tx, rx)):
                    write("framing_" + mode, "%s%s" % (stem, "_fixup" if j else ""), s)
                pdu = pdu_of(mode, rx)
                # ReceivePDU sees the slave address and the PDU, whatever the framing.
                if len(pdu) >= 2 and pdu[1] not in seen_codes:
                    seen_codes[pdu[1]] = True
                    write("serialpdu", "rec_fn%02x" % pdu[1], bytes([pdu[0], 0, 0, 0, 0, 0]) + pdu)
                if mode == "tcp" and kind == "read":
                    g = getvalue_seed(n2, pdu)
                    if g:
                        write("getvalue", stem, g)


if __name__ == "__main__":
    main()
