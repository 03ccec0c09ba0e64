// The feed thread: it owns the data-server control and makes every dispatch
// call, so that the window thread never waits on the data server for longer
// than kWindowWait. The window hands it work through one ordered queue
// (attach, registration, clock sync, check, detach and sample blocks), so the
// calls keep the order in which the window asked for them; results come back
// by Collect, which the window runs at each of its timer ticks and after
// each bounded wait. The feed thread holds the three parts of a feed: the
// channel table the window last handed over (a value it only reads), the
// stream's one clock, which stamps every PutData and which a sync never
// moves back (stream_clock.h), and the pusher. The window only reads the
// clock (StreamTime).
//
// While a stream runs the feed thread takes the sample queue's values
// itself, every kPumpPeriod, and hands them to the server (StartPumping):
// the data path does not wait for the window thread, which may be held by
// a link request for seconds. Its pump runs are measured (PumpReport).
//
// Every member function is for the window thread, except as noted. Without a
// thread of its own (ownThread false) each piece of work runs at once on the
// window thread, as the window asks for it, and the queue is taken at each
// Tick.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/pump_meter.h"
#include "bridge/sample_pusher.h"
#include "bridge/sample_queue.h"
#include "bridge/server_table.h"
#include "bridge/stream_clock.h"
#include "runtime/mutex.h"

namespace tarvo::bridge {

class CVelkServerCtrl;

// The window's name for the table it hands over.
using FeedTable = ServerChannelTable;

class FeedWorker {
 public:
  // Longest wait of the window thread for the feed thread: for the answer of
  // an attach, a check, a detach or a clock sync, and for the pump's last
  // run at a stop. Past it the window goes on; the result is taken later.
  static constexpr std::chrono::milliseconds kWindowWait{80};
  // How often the feed thread takes the sample queue while pumping.
  static constexpr std::chrono::milliseconds kPumpPeriod{10};

  // Whether a data-server control is attached.
  enum class Attachment { Detached, Attaching, Attached };

  explicit FeedWorker(bool ownThread = true);
  // Cancels what is left of the work handed over (a call in progress ends
  // at once, later ones fail at once; a control of a test's own that does
  // not look at the cancel event finishes them) and ends the thread.
  ~FeedWorker();
  FeedWorker(const FeedWorker&) = delete;
  FeedWorker& operator=(const FeedWorker&) = delete;

  // Takes in what the feed thread finished: the attach decision and check
  // answers (a negative one detaches).
  void Collect();

  Attachment State() const { return attachment; }
  // The stream clock as the feed thread last left it, in seconds: the time
  // at the end of the latest block (any thread).
  double StreamTime() const;
  // The feed thread's pump runs since the last StartPumping, in one line
  // (PumpMeter::Report; any thread).
  std::string PumpReport() const;

  // Hands control (not yet created) over: the feed thread creates it with
  // controlId, asks for moduleCount x 4 channels and, when both succeed,
  // registers the channels. True when attached on return; false when it
  // failed (the control is gone) or is still under way (State() Attaching).
  bool Attach(std::unique_ptr<CVelkServerCtrl> control, uint32_t controlId,
              std::shared_ptr<const FeedTable> table);
  // Releases the channels and destroys the control, after everything handed
  // over before. Detached at once.
  void Detach();
  // Describes the channels of table to the server and syncs the clock. False,
  // doing nothing, when detached.
  bool Register(std::shared_ptr<const FeedTable> table);
  // Restarts the stream clock from the server's time, when not detached.
  void Sync();
  // Asks the server whether it is healthy, unless the last question is still
  // unanswered; a negative answer detaches (now, or at the Collect that
  // takes it in).
  void Check();

  // Hands over values (whole frames of table), storage and all, with the
  // places where the stream's frames were missing: values is left empty.
  void PushBlock(std::vector<int32_t>& values, std::shared_ptr<const FeedTable> table,
                 std::vector<SampleGap> gaps = {});
  // Waits up to kWindowWait for everything handed over to be done; true
  // when it was.
  bool Settle();

  // From the work handed over before on, the feed thread takes queue's
  // whole frames of table every kPumpPeriod and hands them to the server
  // (without a control only the clock moves), measuring each run afresh.
  // queue must outlive the pumping: StopPumping, or the worker's end.
  void StartPumping(SampleQueue& queue, std::shared_ptr<const FeedTable> table);
  // Ends the pumping after the work handed over before; with drain, what
  // the queue holds then goes to the server first. Does not wait.
  void StopPumping(bool drain);
  // Without a thread of its own: one pump run, now (the window's 10 ms
  // timer). With one: nothing, the thread keeps its own schedule.
  void Tick();

 private:
  enum class Kind { Attach, Register, Sync, Check, Detach, Block, Pump, Unpump };
  struct Job {
    Kind kind = Kind::Block;
    uint64_t id = 0;
    std::unique_ptr<CVelkServerCtrl> control;  // Attach
    uint32_t controlId = 0;                    // Attach
    std::shared_ptr<const FeedTable> table;    // Attach, Register, Block, Pump
    std::vector<int32_t> values;               // Block
    std::vector<SampleGap> gaps;               // Block
    SampleQueue* queue = nullptr;              // Pump
    bool drain = false;                        // Unpump
  };
  struct Done {
    Kind kind;
    uint64_t id;
    int32_t result;
  };

  uint64_t Queue(Job job);
  // Waits until job id is done or kWindowWait has passed; true when done.
  bool WaitFor(uint64_t id);
  void Run();
  // Runs every queued job on the calling thread (the feed thread, or the
  // window thread without one).
  void RunJobs();
  int32_t Execute(Job& job);
  // Execute's longer kinds: the control's creation and the channels' request
  // (1 when both succeed), and the start of the pump runs.
  int32_t AttachControl(Job& job);
  void BeginPumping(Job& job);
  void UseTable(const std::shared_ptr<const FeedTable>& table);
  // One take of the pumped queue and its hand-over, measured (feed thread).
  void PumpQueue();

  const bool ownThread;
  int cancelEvent = -1;  // readable once the window gives up on the calls (platform.h)

  mutable tarvo::rt::Mutex lock;
  std::condition_variable wake;      // work for the feed thread
  std::condition_variable finished;  // work done, for the window
  std::deque<Job> jobs TARVO_GUARDED_BY(lock);
  std::vector<Done> results TARVO_GUARDED_BY(lock);
  uint64_t lastDone TARVO_GUARDED_BY(lock) = 0;
  double streamTime TARVO_GUARDED_BY(lock) = 0.0;  // clock.Seconds(), published
  PumpMeter meter TARVO_GUARDED_BY(lock);          // the pump runs since StartPumping
  bool stopping TARVO_GUARDED_BY(lock) = false;

  // The feed thread's own (the window thread's without a thread).
  std::unique_ptr<CVelkServerCtrl> control;
  std::shared_ptr<const FeedTable> table;  // the table handed over last
  StreamClock clock;                       // the stream's one clock
  SamplePusher pusher;
  SampleQueue* pumpQueue = nullptr;  // the queue taken every kPumpPeriod, while pumping
  std::chrono::steady_clock::time_point nextPump;  // the next take's due time

  // The window thread's own.
  uint64_t nextId = 0;
  Attachment attachment = Attachment::Detached;
  uint64_t attachJob = 0;
  uint64_t checkJob = 0;  // unanswered check, 0 for none

  std::thread thread;
};

}  // namespace tarvo::bridge
