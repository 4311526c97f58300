"""A small scripted RDP client for the plug-in's end-to-end tests, standard library only.

It speaks just enough of the protocol to log on under TLS or under standard RDP
security (its own RSA, RC4 and signatures, checked against every server packet), to
finish the activation and to send input; and it can send what real clients never
send: broken signatures, odd colour depths, oversized channel data, unencrypted logons.
"""
import hashlib
import os
import select
import socket
import ssl
import struct
import time

# The published Terminal Services signing key's public half, which signs the server's
# proprietary certificate.
TS_MODULUS = int.from_bytes(bytes.fromhex(
    "3d3a5ebd72433ec94dbbc11e4aba5fcb3e882087eff5c1e2d7b76b9af2524595"
    "ce63656b583afeef7ce7bffe3df65c7d6c5e06091af561bb2093095f056dea87"), "little")
TS_EXPONENT = 0xC0887B5B

SEC_EXCHANGE, SEC_ENCRYPT, SEC_INFO, SEC_REDIRECT, SEC_SALTED = 0x1, 0x8, 0x40, 0x400, 0x800


DISPLAY_UPDATES = (2, 27)  # pduType2 of updates and pointers


class Closed(Exception):
    """The server closed the connection."""


class RC4:
    def __init__(self, key):
        s = list(range(256))
        j = 0
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) & 0xFF
            s[i], s[j] = s[j], s[i]
        self.s, self.x, self.y = s, 0, 0

    def crypt(self, data):
        s, x, y = self.s, self.x, self.y
        out = bytearray(len(data))
        for k, b in enumerate(data):
            x = (x + 1) & 0xFF
            y = (y + s[x]) & 0xFF
            s[x], s[y] = s[y], s[x]
            out[k] = b ^ s[(s[x] + s[y]) & 0xFF]
        self.x, self.y = x, y
        return bytes(out)


def salted_hash(s, i, cr, sr):
    return hashlib.md5(s + hashlib.sha1(i + s + cr + sr).digest()).digest()


class Direction:
    """One direction of standard security: RC4 with the key update every 4096 packets."""

    def __init__(self, key):
        self.initial, self.key, self.rc4, self.count = key, key, RC4(key), 0

    def crypt(self, data):
        if self.count == 4096:
            sha = hashlib.sha1(self.initial + b"\x36" * 40 + self.key).digest()
            temp = hashlib.md5(self.initial + b"\x5c" * 48 + sha).digest()
            self.key = RC4(temp).crypt(temp)
            self.rc4 = RC4(self.key)
            self.count = 0
        self.count += 1
        return self.rc4.crypt(data)


def u16(b, at):
    return struct.unpack_from("<H", b, at)[0]


def u32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def utf16z(text):
    return text.encode("utf-16-le") + b"\0\0"


def core_data(width=1024, height=768, depth=24, length=216, early=0x0001, build=18363):
    b = struct.pack("<HHIHHHHII", 0xC001, length, 0x00080004, width, height, 0xCA01, 0xAA03, 0x409, build)
    b += "scripted".encode("utf-16-le").ljust(32, b"\0") + struct.pack("<III", 4, 0, 12)
    b = b.ljust(132, b"\0") + struct.pack("<HHIHHH", 0xCA01, 1, 0, depth, 0x000F, early)
    return b.ljust(length, b"\0")[:length]


def security_data(methods):
    return struct.pack("<HHII", 0xC002, 12, methods, 0)


def network_data(names):
    b = struct.pack("<HHI", 0xC003, 8 + 12 * len(names), len(names))
    for n in names:
        b += n.encode().ljust(8, b"\0")[:8] + struct.pack("<I", 0x80000000)
    return b


def monitor_data(monitors):
    b = struct.pack("<HHII", 0xC005, 12 + 20 * len(monitors), 0, len(monitors))
    for k, (l, t, r, btm) in enumerate(monitors):
        b += struct.pack("<iiiiI", l, t, r, btm, 1 if k == 0 else 0)
    return b


def ber(tag, value):
    n = len(value)
    length = bytes([n]) if n < 128 else bytes([0x82]) + n.to_bytes(2, "big")
    return tag + length + value


def client_info(user="alice", password="secret", domain="lab", code_page=0x409, flags=0x4019,
                client_dir="C:\\Windows\\System32\\mstscax.dll", cut=False):
    b = struct.pack("<II", code_page, flags)
    texts = [domain, user, password, "", ""]
    b += struct.pack("<5H", *[len(t.encode("utf-16-le")) for t in texts])
    b += b"".join(utf16z(t) for t in texts)
    address, directory = utf16z("127.0.0.1"), utf16z(client_dir)
    b += struct.pack("<HH", 2, len(address)) + address + struct.pack("<H", len(directory)) + directory
    b += bytes(4 + 168 + 4)
    return b if cut else b + struct.pack("<I", 7)


def tpkt(mcs):
    """A TPKT with the X.224 data header around an MCS PDU."""
    return b"\x03\x00" + (len(mcs) + 7).to_bytes(2, "big") + b"\x02\xf0\x80" + mcs


def send_data_request(data, channel=1003):
    """An MCS Send Data Request of user 1001 on the channel."""
    length = bytes([len(data)]) if len(data) < 128 else bytes([0x80 | len(data) >> 8, len(data) & 0xFF])
    return b"\x64\x00\x01" + channel.to_bytes(2, "big") + b"\x70" + length + data


def x224_request(protocols=None):
    """A Connection Request with a cookie, and the negotiation request when protocols are given."""
    body = b"Cookie: mstshash=alice\r\n"
    if protocols is not None:
        body += struct.pack("<BBHI", 1, 0, 8, protocols)
    x = bytes([6 + len(body), 0xE0, 0, 0, 0, 0, 0]) + body
    return b"\x03\x00" + (4 + len(x)).to_bytes(2, "big") + x


def connect_initial(blocks):
    """The MCS Connect-Initial with the GCC Conference Create Request around the user data blocks."""
    gcc = bytes([0, 5, 0, 0x14, 0x7C, 0, 1, 0x81, 0x2A, 0, 8, 0, 0x10, 0, 1, 0xC0, 0]) + b"Duca\x81\x1c" + blocks
    params = ber(b"\x30", bytes.fromhex("020122020102020100020101020100020101020300fff8020102"))
    body = ber(b"\x04", b"\x01") + ber(b"\x04", b"\x01") + ber(b"\x01", b"\xff") + params * 3 + ber(b"\x04", gcc)
    return ber(b"\x7f\x65", body)


ERECT_DOMAIN, ATTACH_USER = b"\x04\x01\x00\x01\x00", b"\x28"


def channel_join(channel):
    return b"\x38\x00\x01" + channel.to_bytes(2, "big")


def data_pdu(pdu_type2, body, compressed=0):
    total = 18 + len(body)
    return struct.pack("<HHHIBBHBBH", total, 0x17, 1007, 0x10001, 0, 1, total, pdu_type2, compressed, 0) + body


# A bitmap capability set that takes compressed bitmaps, as every real client does: a
# screen then costs a few hundred bytes instead of its raw size, which a test that does
# not read its updates would otherwise find filling the socket.
BITMAP_CAPS = struct.pack("<HHHHHHHHHHHBBHH", 2, 28, 24, 1, 1, 1, 1024, 768, 0, 1, 1, 0, 0, 1, 0)


def confirm_active(sets=(BITMAP_CAPS,)):
    caps = b"".join(sets)
    head = struct.pack("<HHHIHHH", 0, 0x13, 1007, 0x10001, 1002, 6, 4 + len(caps)) + b"MSTSC\0"
    b = head + struct.pack("<HH", len(sets), 0) + caps
    return struct.pack("<H", len(b)) + b[2:]


def input_pdu(events):
    body = struct.pack("<HH", len(events), 0)
    for kind, flags, p1, p2 in events:
        body += struct.pack("<IHHHH", 0, kind, flags, p1, p2)
    return data_pdu(28, body)


class RdpClient:
    """One connection. `security` is "tls" or "rdp"; methods are the client's
    encryptionMethods (0 offers no encryption)."""

    def __init__(self, port, security="tls", methods=0x3, timeout=15):
        deadline = time.monotonic() + timeout
        while True:  # the server listens from its first enable of connections on
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
                break
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        self.security, self.methods = security, methods
        self.level, self.send_dir, self.recv_dir = 0, None, None
        self.sent_encrypted = 0
        self.header = True  # the server frames security headers until the logon says otherwise
        self.channel_pdus = []  # static channel PDUs that came while share PDUs were awaited

    def close(self):
        self.sock.close()

    # Framing.
    def _recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise Closed(f"closed after {len(data)} of {n} bytes")
            data += chunk
        return data

    def recv_packet(self):
        head = self._recv_exact(2)
        if head[0] == 3:
            head += self._recv_exact(2)
            return head + self._recv_exact(int.from_bytes(head[2:4], "big") - 4)
        length = head[1]
        if length & 0x80:
            second = self._recv_exact(1)
            head += second
            length = (length & 0x7F) << 8 | second[0]
        return head + self._recv_exact(length - len(head))

    def send_tpkt(self, mcs):
        self.sock.sendall(tpkt(mcs))

    # The connection sequence.
    def x224(self, protocols=None, raw=None):
        self.sock.sendall(raw or x224_request(protocols))
        confirm = self.recv_packet()
        if len(confirm) == 19 and confirm[11] == 2 and u32(confirm, 15) == 1:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
            self.sock = ctx.wrap_socket(self.sock)
        return confirm

    def connect_initial(self, blocks):
        self.send_tpkt(connect_initial(blocks))
        response = self.recv_packet()
        at = response.index(b"McDn") + 6
        self.server_blocks = {}
        while at + 4 <= len(response):
            kind, length = u16(response, at), u16(response, at + 2)
            self.server_blocks[kind] = response[at:at + length]
            at += length
        return response

    def join(self, channels=(1003,)):
        self.send_tpkt(ERECT_DOMAIN)
        self.send_tpkt(ATTACH_USER)
        assert self.recv_packet()[7:] == b"\x2e\x00\x00\x01"
        for c in (1002,) + tuple(channels):
            self.send_tpkt(channel_join(c))
            assert self.recv_packet()[7:] == b"\x3e\x00\x00\x01" + c.to_bytes(2, "big") * 2

    def security_exchange(self):
        block = self.server_blocks[0x0C02]
        self.level = u32(block, 8)
        if self.level == 0:
            return
        server_random, cert = block[20:52], block[52:52 + u32(block, 16)]
        signature = pow(int.from_bytes(cert[112:176], "little"), TS_EXPONENT, TS_MODULUS).to_bytes(63, "little")
        assert signature == hashlib.md5(cert[:108]).digest() + b"\0" + b"\xff" * 45 + b"\x01", "bad certificate"
        modulus, exponent = int.from_bytes(cert[36:100], "little"), u32(cert, 32)
        client_random = os.urandom(32)
        encrypted = pow(int.from_bytes(client_random, "little"), exponent, modulus).to_bytes(64, "little") + bytes(8)
        self.send_data(struct.pack("<II", SEC_EXCHANGE, 72) + encrypted, raw=True)
        cr, sr = client_random, server_random
        master = b"".join(salted_hash(cr[:24] + sr[:24], i, cr, sr) for i in (b"A", b"BB", b"CCC"))
        blob = b"".join(salted_hash(master, i, cr, sr) for i in (b"X", b"YY", b"ZZZ"))
        self.mac_key = blob[:16]
        self.recv_dir = Direction(hashlib.md5(blob[16:32] + cr + sr).digest())
        self.send_dir = Direction(hashlib.md5(blob[32:48] + cr + sr).digest())

    def mac(self, data, count=None):
        salt = b"" if count is None else struct.pack("<I", count)
        inner = hashlib.sha1(self.mac_key + b"\x36" * 40 + struct.pack("<I", len(data)) + data + salt).digest()
        return hashlib.md5(self.mac_key + b"\x5c" * 48 + inner).digest()[:8]

    def send_data(self, data, channel=1003, flags=0, raw=False, tamper=None, salted=False, encrypt=None):
        """Sends a Send Data Request; the security header follows what was agreed unless raw."""
        if not raw:
            if encrypt is None:
                encrypt = self.level != 0
            if encrypt:
                count = self.sent_encrypted if salted else None
                signature = self.mac(data, count)
                if tamper:
                    signature = tamper(signature)
                data = struct.pack("<I", flags | SEC_ENCRYPT | (SEC_SALTED if salted else 0)) + signature + \
                    self.send_dir.crypt(data)
                self.sent_encrypted += 1
            elif self.header or flags:
                data = struct.pack("<I", flags) + data
        self.send_tpkt(send_data_request(data, channel))

    def recv_pdu(self):
        """The next Send Data Indication as (channel, security flags, data), decrypted and
        its signature checked; a Disconnect Provider Ultimatum raises Closed."""
        p = self.recv_packet()
        assert p[0] == 3, "fast-path output was not asked for"
        if p[7] == 0x20:
            raise Closed("Disconnect Provider Ultimatum")
        assert p[7] == 0x68, p.hex()
        channel = int.from_bytes(p[10:12], "big")
        data = p[15:] if p[13] & 0x80 else p[14:]
        flags = None
        if self.level != 0 or self.header or data[:2] == b"\x00\x04" or data[:2] == b"\x80\x02":
            flags = u32(data, 0)
            data = data[4:]
            if self.level != 0 and flags & (SEC_ENCRYPT | SEC_REDIRECT):
                signature, data = data[:8], self.recv_dir.crypt(data[8:])
                assert self.mac(data) == signature, "bad server signature"
        return channel, flags, data

    def share_pdu(self, updates=False):
        """The next share PDU on the I/O channel as (pduType2 or share pduType, data);
        display updates (pictures, orders, pointers) are passed over unless asked for."""
        while True:
            channel, flags, data = self.recv_pdu()
            if channel != 1003:  # static channel data waits for recv_channel
                self.channel_pdus.append((channel, data))
                continue
            if flags and flags & 0x80:  # licensing
                continue
            if flags and flags & SEC_REDIRECT:
                return "redirect", data
            kind = u16(data, 2) & 0xF
            if kind == 7 and data[14] in DISPLAY_UPDATES and not updates:
                continue
            return (data[14] if kind == 7 else kind), data

    def logon(self, info=None, blocks=None, protocols=None, salted=False, channels=()):
        """Everything up to the Demand Active, whose data is returned; `channels` are the
        static channel ids to join besides the I/O channel."""
        if protocols is None:
            protocols = 1 if self.security == "tls" else 0
        self.x224(protocols)
        self.connect_initial(blocks or core_data() + security_data(self.methods))
        self.join((1003,) + tuple(channels))
        self.security_exchange()
        self.send_data(info or client_info(), flags=SEC_INFO, salted=salted)
        self.header = self.level != 0
        kind, demand = self.share_pdu()
        assert kind == 1, f"no Demand Active: {kind}"
        return demand

    def activate(self, sets=(BITMAP_CAPS,), salted=False):
        self.send_data(confirm_active(sets), salted=salted)
        self.send_data(data_pdu(31, struct.pack("<HH", 1, 1002)), salted=salted)
        self.send_data(data_pdu(20, struct.pack("<HHI", 4, 0, 0)), salted=salted)
        self.send_data(data_pdu(20, struct.pack("<HHI", 1, 0, 0)), salted=salted)
        self.send_data(data_pdu(39, struct.pack("<HHHH", 0, 0, 3, 50)), salted=salted)
        answers = [self.share_pdu()[0] for _ in range(4)]
        assert answers == [31, 20, 20, 40], answers
        # The server completes the activation right behind the font map: once it has
        # answered one more packet, the client is active for the host too.
        self.send_data(data_pdu(31, struct.pack("<HH", 1, 1002)), salted=salted)
        assert self.share_pdu()[0] == 31

    # Static virtual channels: the client joins them after the I/O channel, in the
    # order of its network data, on MCS ids 1004 and up.
    def send_channel(self, channel, message, chunk=1600):
        """One channel message, cut into chunks of `chunk` bytes with the chunk header."""
        for at in range(0, max(len(message), 1), chunk):
            flags = (1 if at == 0 else 0) | (2 if at + chunk >= len(message) else 0)
            self.send_data(struct.pack("<II", len(message), flags) + message[at:at + chunk], channel=channel)

    def recv_channel(self, channel):
        """The next whole message on the channel; PDUs of other channels are passed over."""
        message = b""
        while True:
            waiting = [p for p in self.channel_pdus if p[0] == channel]
            if waiting:
                self.channel_pdus.remove(waiting[0])
                c, data = waiting[0]
            else:
                c, _, data = self.recv_pdu()
            if c != channel:
                continue
            total, flags = struct.unpack_from("<II", data)
            message = (b"" if flags & 1 else message) + data[8:]
            if flags & 2:
                assert len(message) == total, (len(message), total)
                return message


class DvcClient:
    """The client side of the dynamic channel multiplexer on a joined DRDYNVC channel."""

    def __init__(self, rdp, channel):
        self.rdp, self.channel = rdp, channel

    def recv(self):
        return self.rdp.recv_channel(self.channel)

    def send(self, pdu):
        self.rdp.send_channel(self.channel, pdu)

    def handshake(self):
        """Answers the capabilities request; returns the request's bytes."""
        request = self.recv()
        self.send(b"\x50\x00\x01\x00")
        return request

    def accept(self, status=0):
        """Answers the next create request; returns (channel id, name)."""
        pdu = self.recv()
        assert pdu[0] == 0x10, pdu.hex()
        self.send(struct.pack("<BBI", 0x10, pdu[1], status))
        return pdu[1], pdu[2:pdu.index(b"\0", 2)].decode()

    def send_message(self, dvc_id, message, first=1596):
        """A message as Data First (32-bit length) and Data PDUs, or one Data PDU when
        `first` is None."""
        if first is None:
            self.send(bytes([0x30, dvc_id]) + message)
            return
        self.send(bytes([0x28, dvc_id]) + struct.pack("<I", len(message)) + message[:first])
        for at in range(first, len(message), 1598):
            self.send(bytes([0x30, dvc_id]) + message[at:at + 1598])

    def recv_data(self):
        """The next Data PDU as (channel id, payload)."""
        pdu = self.recv()
        assert pdu[0] & 0xF0 == 0x30, pdu.hex()
        return pdu[1], pdu[2:]


TSMF_SERVER_DATA = 0x40000000


class TsmfPeer:
    """A video redirection client on the dynamic channels of an active RdpClient that
    joined DRDYNVC: it accepts the "TSMF" channels (and refuses every other), answers
    the server's negotiation as a player that supports MJPEG would, and keeps every
    message it got as (channel id, FunctionId, bytes), every sample as a dict, and the
    rectangles of the bitmap updates that came meanwhile. Given the desktop's size as
    `screen`, it also paints the bitmaps into `canvas` (rows of blue, green, red), which
    needs a client that took 24-bit bitmaps without compression."""

    def __init__(self, rdp, channel=1004, caps_value=1, accept=("TSMF",), screen=None):
        self.rdp, self.channel, self.caps_value, self.accept = rdp, channel, caps_value, accept
        self.screen = screen
        self.canvas = bytearray(screen[0] * screen[1] * 3) if screen else None
        self.names, self.messages, self.samples, self.bitmaps = {}, [], [], []
        self.closed, self.bitmap_at, self.raw = [], [], []
        self.partial, self.assembly = b"", {}

    def send_pdu(self, pdu):
        self.rdp.send_channel(self.channel, pdu)

    def send_message(self, dvc_id, message):
        self.send_pdu(bytes([0x30, dvc_id]) + message)

    def pump(self, until, timeout=30):
        """Handles what comes until until(self) holds."""
        deadline = time.monotonic() + timeout
        while not until(self):
            assert time.monotonic() < deadline, f"timed out; got {[hex(m[1]) for m in self.messages]}"
            if self.rdp.channel_pdus:  # what came while the activation was awaited
                channel, data = self.rdp.channel_pdus.pop(0)
            elif not self.readable():
                continue  # until(self) is asked again: it may feed the server
            else:
                channel, _, data = self.rdp.recv_pdu()
            if channel == 1003:
                self.display(data)
            elif channel == self.channel:
                total, flags = struct.unpack_from("<II", data)
                self.partial = (b"" if flags & 1 else self.partial) + data[8:]
                if flags & 2:
                    self.pdu(self.partial)

    def readable(self):
        sock = self.rdp.sock
        return (hasattr(sock, "pending") and sock.pending()) or select.select([sock], [], [], 0.1)[0]

    def display(self, data):
        """Records the rectangles of slow-path bitmap updates: a packet may carry several
        share PDUs one after another, each as long as its header says."""
        while len(data) >= 4 and u16(data, 0) >= 4:
            self.display_pdu(data[:u16(data, 0)])
            data = data[u16(data, 0):]

    def display_pdu(self, data):
        if len(data) < 22 or u16(data, 2) & 0xF != 7 or data[14] != 2 or u16(data, 18) != 1:
            return
        count, at = u16(data, 20), 22
        for _ in range(count):
            left, top, right, bottom, width, height, bpp, flags, length = struct.unpack_from("<9H", data, at)
            self.bitmaps.append((left, top, right, bottom))
            self.bitmap_at.append(len(self.samples))
            if self.canvas is not None:
                assert (bpp, flags & 1) == (24, 0), "only uncompressed 24-bit bitmaps are painted"
                self.paint(left, top, right, bottom, width, height, data[at + 18:at + 18 + length])
            at += 18 + length  # the length counts a compression header too

    def paint(self, left, top, right, bottom, width, height, bits):
        """Copies a bitmap's rows (bottom-up, `width` pixels each) into the canvas."""
        stride = self.screen[0] * 3
        cols = min(right, self.screen[0] - 1) - left + 1
        for row in range(height):
            y = top + height - 1 - row
            if y <= min(bottom, self.screen[1] - 1):
                at = y * stride + left * 3
                self.canvas[at:at + cols * 3] = bits[row * width * 3:row * width * 3 + cols * 3]

    def area(self, x, y, w, h):
        """The canvas's pixels in the area, as rows of red, green, blue."""
        stride = self.screen[0] * 3
        out = bytearray()
        for row in range(y, y + h):
            bgr = self.canvas[row * stride + x * 3:row * stride + (x + w) * 3]
            rgb = bytearray(len(bgr))
            rgb[0::3], rgb[1::3], rgb[2::3] = bgr[2::3], bgr[1::3], bgr[0::3]
            out += rgb
        return bytes(out)

    def pdu(self, pdu):
        command, dvc_id = pdu[0] >> 4, pdu[1] if len(pdu) > 1 else 0
        if command == 5:
            self.send_pdu(b"\x50\x00\x01\x00")
        elif command == 1:
            name = pdu[2:pdu.index(b"\0", 2)].decode()
            ok = name in self.accept
            if ok:
                self.names[dvc_id] = name
            self.send_pdu(struct.pack("<BBI", 0x10, dvc_id, 0 if ok else 0xC0000001))
        elif command == 4:
            self.closed.append(dvc_id)
            self.names.pop(dvc_id, None)
            self.send_pdu(bytes([0x40, dvc_id]))
        elif command == 2:
            sp = pdu[0] >> 2 & 3
            size = {0: 1, 1: 2, 2: 4}[sp]
            total = int.from_bytes(pdu[2:2 + size], "little")
            self.assembly[dvc_id] = (total, pdu[2 + size:])
            self.complete(dvc_id)
        elif command == 3:
            if dvc_id in self.assembly:
                total, got = self.assembly[dvc_id]
                self.assembly[dvc_id] = (total, got + pdu[2:])
                self.complete(dvc_id)
            else:
                self.message(dvc_id, pdu[2:])

    def complete(self, dvc_id):
        total, got = self.assembly[dvc_id]
        if len(got) >= total:
            del self.assembly[dvc_id]
            self.message(dvc_id, got)

    def message(self, dvc_id, m):
        if len(m) < 12:  # not a video redirection message: the host's own bytes
            self.raw.append((dvc_id, m))
            return
        iface, message_id, function = struct.unpack_from("<III", m)
        self.messages.append((dvc_id, function, m))
        if iface == 2 and function == 0x100:
            self.send_message(dvc_id, struct.pack("<IIII", 2, 0x100, self.caps_value, 0))
        elif iface != TSMF_SERVER_DATA:
            return
        elif function == 0x100:
            self.send_message(dvc_id, struct.pack("<IIIIII", iface, 0x100, 1, 1, 4, 2) + struct.pack("<I", 0))
        elif function == 0x108:
            self.send_message(dvc_id, struct.pack("<IIIII", iface, 0x108, 1, 2, 0))
        elif function == 0x107:
            self.send_message(dvc_id, struct.pack("<IIII", iface, 0x107, 1, 0))
        elif function == 0x106:
            self.send_message(dvc_id, struct.pack("<III", iface, 0x106, 0))
        elif function == 0x103:
            start, end, throttle, flags, extensions, cb = struct.unpack_from("<QQQIII", m, 36)
            self.samples.append({"start": start, "end": end, "throttle": throttle, "extensions": extensions,
                                 "jpeg": m[72:72 + cb], "cb": cb})

    def functions(self):
        return [f for _, f, _ in self.messages]


def rdpdr_pdu(packet, body=b""):
    """A PDU of the device redirection core component."""
    return struct.pack("<HH", 0x4472, packet) + body


def ndr(body):
    """A smart-card reply: the type serialisation headers around the body padded to 8."""
    body = body.ljust((len(body) + 7) & ~7, b"\0")
    return bytes([1, 0x10, 8, 0]) + b"\xcc" * 4 + struct.pack("<II", len(body), 0) + body


def ndr_array(data):
    """Deferred conformant bytes: the count, the bytes, padding to 4."""
    return struct.pack("<I", len(data)) + data + bytes(-len(data) % 4)


def scard_return(rc=0):
    return ndr(struct.pack("<i", rc))


def scard_establish(context, rc=0):
    return ndr(struct.pack("<iII", rc, len(context), 0x20000) + ndr_array(context))


def scard_readers(names, rc=0):
    """A ListReaders reply naming the readers as a UTF-16 multi-string."""
    multi = b"".join(n.encode("utf-16-le") + b"\0\0" for n in names) + b"\0\0"
    return ndr(struct.pack("<iII", rc, len(multi), 0x20000) + ndr_array(multi))


def scard_connect(context, handle, protocol, rc=0):
    fixed = struct.pack("<iIIIII", rc, len(context), 0x20000, len(handle), 0x20004, protocol)
    return ndr(fixed + ndr_array(context) + ndr_array(handle))


def scard_transmit(received, rc=0):
    return ndr(struct.pack("<iIII", rc, 0, len(received), 0x20000) + ndr_array(received))


def scard_status_change(states, rc=0):
    """A GetStatusChange reply: (current, event, ATR) per reader."""
    body = struct.pack("<iIII", rc, len(states), 0x20000, len(states))
    for current, event, atr in states:
        body += struct.pack("<III", current, event, len(atr)) + atr.ljust(36, b"\0")
    return ndr(body)


class IoRequest:
    """A Device Control Request as the server sent it."""

    def __init__(self, pdu):
        (self.device, self.file, self.completion, self.major, self.minor, self.output_length,
         self.input_length, self.ioctl) = struct.unpack_from("<8I", pdu, 4)
        self.input = pdu[56:]


class RdpdrPeer:
    """The client side of "RDPDR" on a joined static channel: it answers the server's
    announce as a client does, and sends what real clients never send: chosen device
    lists, and completions with a chosen NTSTATUS and output bytes."""

    def __init__(self, rdp, channel=1004):
        self.rdp, self.channel = rdp, channel
        self.requests = []  # control requests that came while other PDUs were awaited

    def send(self, pdu):
        self.rdp.send_channel(self.channel, pdu)

    def recv(self):
        return self.rdp.recv_channel(self.channel)

    def handshake(self, client_id=7, name="scripted"):
        """Announce reply, name and capabilities (general and smart card); returns the
        server's announce, its capabilities and its client id confirm."""
        announce = self.recv()
        self.send(rdpdr_pdu(0x4343, struct.pack("<HHI", 1, 13, client_id)))
        units = name.encode("utf-16-le") + b"\0\0"
        self.send(rdpdr_pdu(0x434E, struct.pack("<III", 1, 0, len(units)) + units))
        general = struct.pack("<HHIIIHHIIIIIII", 1, 44, 2, 0, 0, 1, 12, 0xFFFF, 0, 7, 0, 0, 0, 0)
        self.send(rdpdr_pdu(0x4350, struct.pack("<HH", 2, 0) + general + struct.pack("<HHI", 5, 8, 1)))
        return announce, self.recv(), self.recv()

    def announce(self, devices):
        """A device list of (DeviceType, DeviceId, DeviceData); returns each device's
        (DeviceId, ResultCode) as the server answered."""
        body = struct.pack("<I", len(devices))
        for kind, device_id, data in devices:
            body += struct.pack("<II", kind, device_id) + b"SCARD\0\0\0" + struct.pack("<I", len(data)) + data
        self.send(rdpdr_pdu(0x4441, body))
        replies = []
        while len(replies) < len(devices):
            pdu = self.recv()
            if pdu[:4] == rdpdr_pdu(0x4952):
                self.requests.append(IoRequest(pdu))
                continue
            assert pdu[:4] == rdpdr_pdu(0x6472), pdu.hex()
            replies.append(struct.unpack_from("<II", pdu, 4))
        return replies

    def request(self):
        """The next Device Control Request."""
        if self.requests:
            return self.requests.pop(0)
        pdu = self.recv()
        assert pdu[:4] == rdpdr_pdu(0x4952), pdu.hex()
        return IoRequest(pdu)

    def complete(self, request, output=b"", status=0, device=None):
        """A Device I/O Response to the request."""
        device = request.device if device is None else device
        self.send(rdpdr_pdu(0x4943, struct.pack("<IIII", device, request.completion, status, len(output)) + output))
