// A data-server control that talks to nobody: it records every call, in
// order, and answers as the test sets it up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/velk_server_ctrl.h"

struct ServerCall {
  std::string name;      // "PutData", "SetChannelParams", ...
  int32_t channel = -1;  // -1 for calls without one
  std::vector<std::string> texts;
  std::vector<double> numbers;  // the other arguments, in order
  std::vector<float> values;    // PutData's run of floats
};

// Shared by the test and every control it lets the window create.
struct ServerScript {
  bool createSucceeds = true;
  int32_t allocateResult = 0;
  int32_t checkResult = 0;
  double serverTime = 1700000000.75;
  // When set, GetServerTime answers this instead (a running clock, say).
  std::function<double()> clock;
  // PutData's result for a channel; 0 when unset.
  std::function<int32_t(int32_t channel)> putDataResult;
  // Keep PutData's values (off for speed in benchmarks).
  bool keepValues = true;

  std::vector<ServerCall> calls;
  int controlsMade = 0;
  int controlsAlive = 0;

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const ServerCall& c : calls) names.push_back(c.name);
    return names;
  }
  size_t Count(std::string_view name) const {
    size_t n = 0;
    for (const ServerCall& c : calls) n += c.name == name;
    return n;
  }
};

class FakeServerCtrl : public tarvo::bridge::CVelkServerCtrl {
 public:
  explicit FakeServerCtrl(ServerScript& script) : script(script) {
    ++script.controlsMade;
    ++script.controlsAlive;
  }
  ~FakeServerCtrl() override { --script.controlsAlive; }

  bool Create(uint32_t controlId) override {
    Log("Create", -1, {}, {static_cast<double>(controlId)});
    created = script.createSucceeds;
    return created;
  }
  void DestroyWindow() override {
    Log("DestroyWindow", -1, {}, {});
    created = false;
  }
  bool IsCreated() const override { return created; }

  int32_t PutData(int32_t channel, double time, int32_t count, const float* values) override {
    ServerCall& call = Log("PutData", channel, {}, {time, static_cast<double>(count)});
    if (script.keepValues) call.values.assign(values, values + count);
    return script.putDataResult ? script.putDataResult(channel) : 0;
  }
  int32_t ReleaseChannels() override {
    Log("ReleaseChannels", -1, {}, {});
    return 0;
  }
  int32_t AllocateChannels(int32_t count) override {
    Log("AllocateChannels", -1, {}, {static_cast<double>(count)});
    return script.allocateResult;
  }
  int32_t SetChannelParams(int32_t channel, std::string_view name, std::string_view unit,
                           float samplingFrequency, float level, float resolution,
                           float constant) override {
    Log("SetChannelParams", channel, {std::string(name), std::string(unit)},
        {samplingFrequency, level, resolution, constant});
    return 0;
  }
  int32_t CheckServer() override {
    Log("CheckServer", -1, {}, {});
    return script.checkResult;
  }
  double GetServerTime() override {
    Log("GetServerTime", -1, {}, {});
    return script.clock ? script.clock() : script.serverTime;
  }
  int32_t SetChannelDevice(int32_t channel, std::string_view deviceName) override {
    Log("SetChannelDevice", channel, {std::string(deviceName)}, {});
    return 0;
  }
  int32_t SetChannelState(int32_t channel, int32_t state) override {
    Log("SetChannelState", channel, {}, {static_cast<double>(state)});
    return 0;
  }
  int32_t SetChannelId(int32_t channel, std::string_view channelKey) override {
    Log("SetChannelId", channel, {std::string(channelKey)}, {});
    return 0;
  }

  // A factory for TarvoDlgServices::makeServerControl.
  static std::function<std::unique_ptr<tarvo::bridge::CVelkServerCtrl>()> Factory(
      ServerScript& script) {
    return [&script] { return std::make_unique<FakeServerCtrl>(script); };
  }

 private:
  ServerCall& Log(const char* name, int32_t channel, std::vector<std::string> texts,
                  std::vector<double> numbers) {
    script.calls.push_back({name, channel, std::move(texts), std::move(numbers), {}});
    return script.calls.back();
  }

  ServerScript& script;
  bool created = false;
};
