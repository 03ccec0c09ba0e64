// The data server's control: each call is one exchange through the dispatch
// transport; a control without a working transport answers every call with
// DISPATCH_ERR_CLOSED at once.
#include "bridge/velk_server_ctrl.h"

#include "bridge/dispatch_protocol.h"
#include "bridge/dispatch_transport.h"

namespace tarvo::bridge {

const char* CVelkServerCtrl::GetClsid() { return TARVO_DATASERVER_CLSID; }

CVelkServerCtrl::CVelkServerCtrl() = default;

// The qualified name binds the call to this class's DestroyWindow with no virtual dispatch, since
// any derived part is already gone by now.
CVelkServerCtrl::~CVelkServerCtrl() { CVelkServerCtrl::DestroyWindow(); }

bool CVelkServerCtrl::Create(uint32_t controlId) {
  DestroyWindow();
  controlId_ = controlId;
  int32_t error = DISPATCH_OK;
  transport_ = DispatchTransport::connect(dispatch_socket_path(GetClsid()),
                                          DispatchTransport::kDefaultTimeoutMs, &error, cancelFd_);
  if (!transport_) return false;
  // Calls go ahead only to a server that says it keeps the rule they rely
  // on; an older one answers with its error for an unknown call.
  const int32_t capabilities = GetCapabilities();
  sendsAhead_ = capabilities >= 0 && (capabilities & kCapabilityRefusalEndsBlock) != 0;
  return true;
}

void CVelkServerCtrl::DestroyWindow() {
  transport_.reset();
  sendsAhead_ = false;
}

// A transport that has closed stays held until DestroyWindow or the next Create, so a non-null
// pointer alone does not mean the control is usable.
bool CVelkServerCtrl::IsCreated() const { return transport_ && transport_->is_open(); }

namespace {

// Every call goes through here: a control that was never created, or whose
// transport failed, answers DISPATCH_ERR_CLOSED without touching the wire.
template <size_t N>
int32_t call_long(DispatchTransport* t, int32_t id, const DispatchArg (&args)[N]) {
  return t ? t->call_long(id, std::span<const DispatchArg>(args, N)) : DISPATCH_ERR_CLOSED;
}

// An array cannot have zero elements, so calls without arguments need this overload beside the
// template.
int32_t call_long(DispatchTransport* t, int32_t id) {
  return t ? t->call_long(id, {}) : DISPATCH_ERR_CLOSED;
}

}  // namespace

int32_t CVelkServerCtrl::PutData(int32_t channel, double time, int32_t count, const float* values) {
  // Checked before the cast to size_t below, where -1 would become the largest size. The check
  // also precedes the transport test, so a negative count gives DISPATCH_ERR_ARGS even on a closed
  // control. Zero passes.
  if (count < 0) return DISPATCH_ERR_ARGS;
  // The count travels twice, as a number of its own and as the length of the float array, so
  // values must hold at least count floats.
  const DispatchArg args[] = {DispatchArg::Long(channel), DispatchArg::Double(time),
                              DispatchArg::Long(count),
                              DispatchArg::Floats(values, static_cast<size_t>(count))};
  return call_long(transport_.get(), kDispatchPutData, args);
}

size_t CVelkServerCtrl::PutDataBlock(std::span<const PutDataCall> calls) {
  if (!transport_ || !sendsAhead_) {
    // A server that may record the calls after a refused one, a control of
    // a test's own, or one never created: one call at a time.
    size_t accepted = 0;
    while (accepted < calls.size() && PutData(calls[accepted].channel, calls[accepted].time,
                                              calls[accepted].count, calls[accepted].values) == 0)
      ++accepted;
    return accepted;
  }
  constexpr size_t kArgs = 4;
  blockArgs_.clear();
  blockCalls_.clear();
  for (const PutDataCall& c : calls) {
    if (c.count < 0) break;  // refused before anything is sent, as by PutData
    blockArgs_.insert(
        blockArgs_.end(),
        {DispatchArg::Long(c.channel), DispatchArg::Double(c.time), DispatchArg::Long(c.count),
         DispatchArg::Floats(c.values, static_cast<size_t>(c.count))});
  }
  // The argument storage has stopped growing: the calls may point into it.
  for (size_t i = 0; i < blockArgs_.size(); i += kArgs)
    blockCalls_.push_back({kDispatchPutData, std::span<const DispatchArg>(&blockArgs_[i], kArgs)});
  blockResults_.resize(blockCalls_.size());
  const size_t made = transport_->call_ahead(blockCalls_, blockResults_.data());
  size_t accepted = 0;
  while (accepted < made && blockResults_[accepted] == 0) ++accepted;
  return accepted;
}

int32_t CVelkServerCtrl::ReleaseChannels() {
  return call_long(transport_.get(), kDispatchReleaseChannels);
}

int32_t CVelkServerCtrl::AllocateChannels(int32_t count) {
  const DispatchArg args[] = {DispatchArg::Long(count)};
  return call_long(transport_.get(), kDispatchAllocateChannels, args);
}

int32_t CVelkServerCtrl::SetChannelParams(int32_t channel, std::string_view name,
                                          std::string_view unit, float samplingFrequency,
                                          float level, float resolution, float constant) {
  // Arguments go by position, and the two texts and four floats have like types, so the compiler
  // would not notice a swap.
  const DispatchArg args[] = {DispatchArg::Long(channel),  DispatchArg::Text(name),
                              DispatchArg::Text(unit),     DispatchArg::Float(samplingFrequency),
                              DispatchArg::Float(level),   DispatchArg::Float(resolution),
                              DispatchArg::Float(constant)};
  return call_long(transport_.get(), kDispatchSetChannelParams, args);
}

int32_t CVelkServerCtrl::CheckServer() { return call_long(transport_.get(), kDispatchCheckServer); }

int32_t CVelkServerCtrl::GetCapabilities() {
  return call_long(transport_.get(), kDispatchGetCapabilities);
}

// Without a transport the error code itself comes back as a double, in the same channel as a time,
// so callers must tell the two apart by value.
double CVelkServerCtrl::GetServerTime() {
  return transport_ ? transport_->call_double(kDispatchGetServerTime, {})
                    : double{DISPATCH_ERR_CLOSED};
}

int32_t CVelkServerCtrl::SetChannelDevice(int32_t channel, std::string_view deviceName) {
  const DispatchArg args[] = {DispatchArg::Long(channel), DispatchArg::Text(deviceName)};
  return call_long(transport_.get(), kDispatchSetChannelDevice, args);
}

int32_t CVelkServerCtrl::SetChannelState(int32_t channel, int32_t state) {
  const DispatchArg args[] = {DispatchArg::Long(channel), DispatchArg::Long(state)};
  return call_long(transport_.get(), kDispatchSetChannelState, args);
}

int32_t CVelkServerCtrl::SetChannelId(int32_t channel, std::string_view channelKey) {
  const DispatchArg args[] = {DispatchArg::Long(channel), DispatchArg::Text(channelKey)};
  return call_long(transport_.get(), kDispatchSetChannelId, args);
}

}  // namespace tarvo::bridge
