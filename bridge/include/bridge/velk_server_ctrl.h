// The data server's control: the client's only way to the data server. Each
// of the ten calls is one request through the dispatch transport (a dispatch
// id, typed arguments, a typed result), made on the feed thread that owns
// the control (feed_worker.h); the window thread never calls it. At its
// creation the control asks the server for its capabilities; to a server
// that keeps the refusal rule a block's PutData calls go together, sent
// ahead of their answers (PutDataBlock), to any other one at a time.
//
// When the transport fails (no server, server gone, short read, no answer in
// time) a call returns a negative result and the control stays broken: every
// later call fails at once until it is destroyed and created again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace tarvo::bridge {

class DispatchTransport;
struct DispatchArg;
struct DispatchRequest;

// One PutData of a block: count values of channel at time (seconds).
struct PutDataCall {
  int32_t channel = 0;
  double time = 0;
  int32_t count = 0;
  const float* values = nullptr;
};

class CVelkServerCtrl {
 public:
  // The class identifier: the name of the data server's dispatch socket in
  // the runtime directory, fixed when the client is built.
  static const char* GetClsid();

  CVelkServerCtrl();
  // Destroys the control if it is still created.
  virtual ~CVelkServerCtrl();
  CVelkServerCtrl(const CVelkServerCtrl&) = delete;
  CVelkServerCtrl& operator=(const CVelkServerCtrl&) = delete;

  // Creates the control from its class identifier: connects to the data
  // server's socket and asks for its capabilities (GetCapabilities).
  // controlId names the control to its parent (1000 in the main dialog).
  // False when no data server answers at that name.
  virtual bool Create(uint32_t controlId);
  // Destroys the control: closes the connection. Safe to call twice.
  virtual void DestroyWindow();
  // True between a successful Create and DestroyWindow (or a transport failure).
  virtual bool IsCreated() const;
  // A descriptor that another thread makes readable to cancel a Create or a
  // call in progress and every later one (DISPATCH_ERR_CANCELLED). Set
  // before Create; -1, the default, for none. The control does not own it.
  void SetCancelEvent(int fd) { cancelFd_ = fd; }
  // The identifier given to Create; 0 before.
  uint32_t GetDlgCtrlID() const { return controlId_; }

  // The dispatch calls, by dispatch id.
  // 36: appends count values of channel at time (seconds); 0 when accepted.
  virtual int32_t PutData(int32_t channel, double time, int32_t count, const float* values);
  // PutData for each of calls, in order, ending at the first not answered
  // 0: the calls after it record nothing. Returns the number answered 0
  // before it (all of them when none was refused). To a server that keeps
  // the refusal rule (kCapabilityRefusalEndsBlock: it answers the calls
  // after a refused one of the same block with its result and records none
  // of them, docs/dataserver-protocol.md) this control sends the calls ahead
  // and takes the answers after them, so that a block costs one wait
  // instead of one per channel. To any other server, and in the default for
  // controls of their own, it calls PutData until one is refused.
  virtual size_t PutDataBlock(std::span<const PutDataCall> calls);
  // 120: the rules the server keeps (DispatchCapability bits); negative
  // from a server that does not know the call.
  virtual int32_t GetCapabilities();
  // The server said it keeps the refusal rule (at Create).
  bool SendsAhead() const { return sendsAhead_; }
  // 37: gives back every channel and ends the recording.
  virtual int32_t ReleaseChannels();
  // 39: asks for count channels; negative when refused.
  virtual int32_t AllocateChannels(int32_t count);
  // 42: describes channel: name, unit, sampling frequency (Hz), level (full
  // scale), resolution (units per count) and one more constant.
  virtual int32_t SetChannelParams(int32_t channel, std::string_view name, std::string_view unit,
                                   float samplingFrequency, float level, float resolution,
                                   float constant);
  // 55: 0 or more while the server is healthy; negative otherwise.
  virtual int32_t CheckServer();
  // 82: the server's clock in seconds since 1970; negative on failure.
  virtual double GetServerTime();
  // 84: the name of the device the channel belongs to.
  virtual int32_t SetChannelDevice(int32_t channel, std::string_view deviceName);
  // 105: channel state (2 on, 9 off).
  virtual int32_t SetChannelState(int32_t channel, int32_t state);
  // 114: the channel's key, unique among all sources of the server.
  virtual int32_t SetChannelId(int32_t channel, std::string_view channelKey);

 private:
  std::unique_ptr<DispatchTransport> transport_;
  // PutDataBlock's arguments and answers, kept for the next block.
  std::vector<DispatchArg> blockArgs_;
  std::vector<DispatchRequest> blockCalls_;
  std::vector<int32_t> blockResults_;
  uint32_t controlId_ = 0;
  int cancelFd_ = -1;
  bool sendsAhead_ = false;
};

}  // namespace tarvo::bridge
