// Waiting until the bytes written to a port have left the line.
//
// A driver's write returns once it holds the bytes, not once they are on the
// wire. A speed change right after would catch them on the line, and a
// reply window counted from the write's return would start while the frame
// is still going out: at 4800 bit/s a six-byte set-up command takes 12.5 ms,
// longer than its 12 ms acknowledgement window. So the patterns that read a
// reply, and the PC side's speed change, first wait for the line. An idle
// line costs one query of the port. (Not to be confused with DrainInput,
// which throws away stale input before a command.)
#ifndef PELCOR_LINK_LINE_CLEAR_H
#define PELCOR_LINK_LINE_CLEAR_H

#include <cstdint>

namespace pelcor::link {

// Waits until the port says that nothing waits to go out, then one byte time
// more for the byte in the transmitter's shift register. It waits no longer
// than the bytes first reported take at the port's speed (at most the output
// queue's size), one byte time, and the link timeout to spare: a port that
// cannot say, or never drains, is not waited for without end. The port must
// be open (PortIsOpen).
void WaitForOutputToLeave(std::int32_t port);

// The same before a reply's read, but only when what waits to go out takes
// longer than the reply windows' slack (kReplySlackNanos): a command byte
// or a short frame still on the line costs nothing. The port is asked only
// when what the library wrote (NoteWritten) may take that long.
void WaitForFrameToLeave(std::int32_t port);

// Counts `bytes` just written to `port` as on the line after those before,
// at the port's speed (LineClearAt).
void NoteWritten(std::int32_t port, std::uint32_t bytes);

}  // namespace pelcor::link

#endif
