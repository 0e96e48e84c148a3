"""A scripted serial device server on 127.0.0.1 for the Python tests: it
speaks RFC 2217 (agrees to the COM-PORT-OPTION and BINARY, answers each
COM-PORT command with its value, reports the modem lines after the mask,
CTS and DSR on unless told otherwise) and plays a small counter device on
its line: 41 is answered 34, 01 the four bytes COUNT_REPLY, and the two-
and six-byte frames (66 xx, 44 xx, 77 xx, 22 + 5) are taken in silently.
With hang_up_on set it closes the connection as soon as that data byte
comes, as a server that goes away in the middle of a call.

Scripts for a server that misbehaves or is of another kind: "refuse" says
DONT COM-PORT-OPTION; "silent" says nothing at all; "no-modem" agrees and
answers but never reports the modem lines; "raw" is a raw TCP bridge,
whose bytes are all data.

It keeps every byte the client sent; `items()` splits them, by its own
reading of Telnet, into data and commands, and marks anything that is
neither (an 0xFF that was not doubled reads as IAC and an unknown command).
Only Python's standard library.
"""
import socket
import threading

IAC, SE, SB, WILL, WONT, DO, DONT = 255, 240, 250, 251, 252, 253, 254
BINARY, COM_PORT = 0, 44
PING, READ_COUNT = 0x41, 0x01
PING_REPLY = 0x34
COUNT_REPLY = bytes([0x78, 0xFF, 0x34, 0x12])  # 0x1234FF78, least first
# Lead bytes of the frames longer than one byte, and their lengths.
FRAME_LENGTHS = {0x66: 2, 0x44: 2, 0x77: 2, 0x22: 6}
MODEM_CTS_DSR = 0x30


def escaped(data):
    return bytes(data).replace(b"\xff", b"\xff\xff")


def subnegotiation(command, value):
    return bytes([IAC, SB, COM_PORT, command]) + escaped(value) + bytes(
        [IAC, SE])


def telnet_items(raw):
    """("data", byte), ("option", verb, option), ("command", code, value),
    or ("unexpected", byte) for each thing in `raw`, in order."""
    items, i = [], 0
    while i < len(raw):
        b = raw[i]
        if b != IAC:
            items.append(("data", b))
            i += 1
            continue
        if i + 1 >= len(raw):
            items.append(("unexpected", "IAC at the end"))
            break
        verb = raw[i + 1]
        if verb == IAC:
            items.append(("data", IAC))
            i += 2
        elif verb in (WILL, WONT, DO, DONT) and i + 2 < len(raw):
            items.append(("option", verb, raw[i + 2]))
            i += 3
        elif verb == SB:
            end, value, j = None, [], i + 2
            while j + 1 < len(raw):
                if raw[j] == IAC and raw[j + 1] == IAC:
                    value.append(IAC)
                    j += 2
                elif raw[j] == IAC and raw[j + 1] == SE:
                    end = j + 2
                    break
                elif raw[j] == IAC:
                    break
                else:
                    value.append(raw[j])
                    j += 1
            if end is None or len(value) < 2 or value[0] != COM_PORT:
                items.append(("unexpected", f"subnegotiation {raw[i:j]!r}"))
                break
            items.append(("command", value[1], bytes(value[2:])))
            i = end
        else:
            items.append(("unexpected", verb))
            i += 2
    return items


class DeviceServer:
    """One listener; each connection served in a thread of its own."""

    def __init__(self, hang_up_on=None, script="agree",
                 modem_state=MODEM_CTS_DSR):
        self.hang_up_on = hang_up_on
        self.script, self.modem_state = script, modem_state
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        scheme = "tcp" if script == "raw" else "rfc2217"
        self.url = f"{scheme}://127.0.0.1:{self.port}"
        self.lock = threading.Lock()
        self.heard = []  # the bytes of each connection, in order
        self.threads = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self.heard.append(bytearray())
                heard = self.heard[-1]
            t = threading.Thread(target=self._serve, args=(conn, heard),
                                 daemon=True)
            self.threads.append(t)
            t.start()

    def _serve(self, conn, heard):
        parsed = 0  # bytes of `heard` already acted on
        frame = []  # the device's frame so far
        with conn:
            while True:
                try:
                    got = conn.recv(4096)
                except OSError:
                    return
                if not got:
                    return
                with self.lock:
                    heard += got
                    if self.script == "silent":
                        continue
                    if self.script == "raw":
                        items = [("data", b) for b in got]
                    else:
                        # Acts on whole Telnet items only; a cut one waits.
                        items, used = self._whole_items(
                            bytes(heard[parsed:]))
                        parsed += used
                for item in items:
                    reply = self._answer(item, frame)
                    if reply is None:
                        conn.shutdown(socket.SHUT_RDWR)
                        return
                    if reply:
                        conn.sendall(reply)

    @staticmethod
    def _whole_items(raw):
        """The items of `raw` up to the last that is complete, and how many
        bytes they take."""
        for cut in range(len(raw), -1, -1):
            items = telnet_items(raw[:cut])
            if not any(k[0] == "unexpected" for k in items):
                return items, cut
        return [], 0

    def _answer(self, item, frame):
        """The bytes that answer `item`; None to hang up."""
        if item[0] == "option":
            verb, option = item[1], item[2]
            if option == COM_PORT and verb == WILL and self.script == "refuse":
                return bytes([IAC, DONT, option])
            if option in (COM_PORT, BINARY) and verb == WILL:
                return bytes([IAC, DO, option])
            if option == BINARY and verb == DO:
                return bytes([IAC, WILL, option])
            return b""
        if item[0] == "command":
            code, value = item[1], item[2]
            reply = subnegotiation(code + 100, value)
            if code == 11 and self.script != "no-modem":
                # SET-MODEMSTATE-MASK: report the lines now.
                reply += subnegotiation(107, bytes([self.modem_state]))
            return reply
        b = item[1]
        if b == self.hang_up_on:
            return None
        frame.append(b)
        if len(frame) < FRAME_LENGTHS.get(frame[0], 1):
            return b""
        command = frame[0] if len(frame) == 1 else None
        frame.clear()
        if command == PING:
            return escaped([PING_REPLY])
        if command == READ_COUNT:
            return escaped(COUNT_REPLY)
        return b""

    def connections(self, timeout=10):
        """Waits for every connection to end; the bytes each one sent."""
        for t in list(self.threads):
            t.join(timeout)
        with self.lock:
            return [bytes(h) for h in self.heard]

    def close(self):
        # Shut down first: a close alone leaves the accepting thread
        # listening on the descriptor it holds.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
