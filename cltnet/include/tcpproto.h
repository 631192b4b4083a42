// The client's frame protocol without the socket: the input parser and the output framer of the
// TCP driver's network thread.
//
// States: awaiting hello -> up (hello answered) -> closing (close frame queued) -> down.
// Input rules (anything else is a protocol error, result 22, and the connection ends):
//   hello: only while awaiting it, offering a node other than 0 and 0xFFFF; answered at once.
//   arrival receipt: ignored.  refusal (no memory): handed to the owner by id.
//   server data: taken only when complete and consistent (cltframe.h ClassifyFrame); the header's
//   `link` is never read; when no packet memory can be had the frame stays (result RETRY).
// Output: control frames and data frames are appended whole; nothing after the close frame.
#pragma once
#include <cstdint>
#include <vector>

#include "cltframe.h"

class ITcpProtocolEvents {
 public:
  virtual ~ITcpProtocolEvents() = default;
  // Node offered and answered: the connection is up.
  virtual void OnHello(uint16_t node, uint16_t magic) = 0;
  // The server refused the data frame with this id for want of memory.
  virtual void OnNoMemory(uint16_t id) = 0;
  // A received packet; the receiver owns it.
  virtual void OnPacket(Packet* pck) = 0;
  // Packet memory for a received frame (null: none now).
  virtual Packet* AllocReceive(size_t body_length) = 0;
};

class CTcpProtocol {
 public:
  enum { PARSE_OK = 0, PARSE_RETRY = 1, PARSE_ERROR = 22 };

  explicit CTcpProtocol(ITcpProtocolEvents& events) : Events(events) {}

  // Appends received bytes (dropped once the input is closed).
  void Feed(const uint8_t* p, size_t n);
  // Takes every complete frame: PARSE_OK, PARSE_RETRY (no memory for a data frame; it stays) or
  // PARSE_ERROR (protocol error).
  int Parse();
  // Appends a data frame for the packet unless the output is closed.
  bool QueueFrame(Packet* pck);
  // Appends the close frame and closes the output.
  void QueueClose();

  bool Up() const { return Connected; }
  uint16_t Node() const { return NodeNo; }
  std::vector<uint8_t>& Output() { return Out; }
  size_t InputLength() const { return In.size(); }
  // Back to awaiting a hello with empty buffers.
  void Reset();

 private:
  ITcpProtocolEvents& Events;
  std::vector<uint8_t> In, Out;
  uint16_t NodeNo = 0xFFFF;
  bool Connected = false;
  bool InClosed = false;
  bool OutClosed = false;
};
