// Moving bytes between the shared areas and a port: the drain of stale input
// and the three patterns that every command uses. Each takes the number of a
// port that is open (PortIsOpen).
#ifndef PELCOR_LINK_EXCHANGE_H
#define PELCOR_LINK_EXCHANGE_H

#include <cstdint>
#include <optional>

namespace pelcor::link {

// Sets the link timeouts, purges the input queue, then reads and discards
// bytes until a read comes back empty (the line was quiet for a one-byte
// read's timeout, 12 ms from 4800 bit/s up) or fails. False when the line
// kept talking past kDrainBoundNanos. Never touches ReceiveArea.
bool DrainInput(std::int32_t port);

// Writes TransmitArea[0..n) in one write. Reads nothing.
void PlainSend(std::int32_t port, std::uint32_t n);

// Writes TransmitArea[0..n) in one write, then reads one byte into
// ReceiveArea[0] under the port's current timeouts. The byte is not judged.
void AcknowledgedSend(std::int32_t port, std::uint32_t n);

// Presets ReceiveArea[0] (when given), sets the timeouts, drains, writes the
// command byte TransmitArea[0] and reads up to `reply_length` bytes into
// ReceiveArea. Bytes that do not come keep what ReceiveArea held. When the
// drain gives up, nothing is written or read.
void CheckedExchange(std::int32_t port, std::uint32_t reply_length,
                     std::optional<std::uint8_t> preset);

}  // namespace pelcor::link

#endif
