"""A scripted serial device server on 127.0.0.1 for the Python tests: it
speaks RFC 2217 (or, as a raw bridge, nothing but bytes) the way the
script says, and plays a device that answers a ping. Standard library
only; the bytes are written out from RFC 2217 here, not taken from the
library's codec.

Scripts: "agree" (agrees to the COM-PORT-OPTION, answers every command
with its value, reports the modem lines after the mask), "no-modem"
(agrees and answers, never reports the modem lines), "refuse" (DONT
COM-PORT-OPTION), "silent" (accepts and says nothing), "raw" (a bridge:
data only).
"""

import socket
import threading

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
COM_PORT, BINARY = 44, 0
SET_MODEMSTATE_MASK, NOTIFY_MODEMSTATE, FROM_SERVER = 11, 7, 100
PING, PING_REPLY = 0x41, 0x34
DSR_ON_CTS_OFF = 0x20  # so that CTS is told apart from DSR


class ScriptedServer:
    """Serves one client at a time on a free port until close()."""

    def __init__(self, script="agree"):
        self.script = script
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.received = bytearray()  # every byte from the clients
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def url(self, scheme="rfc2217"):
        return f"{scheme}://127.0.0.1:{self.port}"

    def close(self):
        # Shut down first: a close alone leaves the accepting thread
        # listening on the descriptor it holds.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self.thread.join(5)

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                try:
                    self._session(conn)
                except OSError:
                    pass

    def _session(self, conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        pending = bytearray()
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                return
            self.received += chunk
            if self.script == "silent":
                continue
            if self.script == "raw":
                conn.sendall(bytes(PING_REPLY for b in chunk if b == PING))
                continue
            pending += chunk
            out, pending[:] = self._answer(pending), b""
            if out:
                conn.sendall(out)

    def _answer(self, data):
        """What the server says to `data`: whole commands only (the tests'
        clients send each command in one piece)."""
        out, i = bytearray(), 0
        while i < len(data):
            b = data[i]
            if b != IAC:
                if b == PING:
                    out.append(PING_REPLY)
                i += 1
                continue
            verb = data[i + 1]
            if verb in (WILL, WONT, DO, DONT):
                option = data[i + 2]
                if option == COM_PORT and verb == WILL:
                    out += bytes([IAC, DONT if self.script == "refuse" else DO,
                                  COM_PORT])
                i += 3
            elif verb == SB:
                end = data.index(bytes([IAC, SE]), i)
                command, value = data[i + 3], data[i + 4:end]
                out += bytes([IAC, SB, COM_PORT, FROM_SERVER + command])
                out += value + bytes([IAC, SE])
                if command == SET_MODEMSTATE_MASK and self.script == "agree":
                    out += bytes([IAC, SB, COM_PORT,
                                  FROM_SERVER + NOTIFY_MODEMSTATE,
                                  DSR_ON_CTS_OFF, IAC, SE])
                i = end + 2
            else:
                i += 2  # IAC IAC (a data 0xFF) or a command without option
        return bytes(out)
