// The feed thread: it owns the data-server control and makes every dispatch
// call, so that the window thread never waits on the data server for longer
// than kWindowWait. The window hands it work through one ordered queue
// (attach, registration, clock sync, check, detach and sample blocks), so the
// calls keep the order in which the window asked for them; results come back
// by Collect, which the window runs at each of its timer ticks and after
// each bounded wait. The stream clock is the feed thread's alone: it stamps
// every PutData, and a sync never moves it back (server_feed.h); the window
// only reads it (StreamTime).
//
// While a stream runs the feed thread takes the sample queue's values
// itself, every kPumpPeriod, and hands them to the server (StartPumping):
// the data path does not wait for the window thread, which may be held by
// a link request for seconds. Blocks the window hands over itself
// (PushBlock) are for its own callers; at most kMaxBlocks are handed over
// and not yet done.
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
#include <thread>
#include <vector>

#include "bridge/sample_queue.h"
#include "bridge/server_feed.h"
#include "runtime/mutex.h"

class CVelkServerCtrl;

// What the feed thread needs of the window's channel table and device.
struct FeedTable {
  ServerChannelArray serverChannels;
  float sampleRate = 0.0f;           // Hz
  uint32_t enabledChannelCount = 0;  // values per frame
  uint32_t channelCount = 0;         // channels of the device
  uint32_t moduleCount = 0;
  uint32_t serialNumber = 0;
};

class FeedWorker {
 public:
  // Longest wait of the window thread for the feed thread: for the answer of
  // an attach, a check, a detach or a clock sync, and for the blocks handed
  // over at a stop. Past it the window goes on; the result is taken later.
  static constexpr std::chrono::milliseconds kWindowWait{80};
  // Blocks handed over and not yet done: one in progress, one waiting.
  static constexpr size_t kMaxBlocks = 2;
  // How often the feed thread takes the sample queue while pumping.
  static constexpr std::chrono::milliseconds kPumpPeriod{10};

  enum class Link { Detached, Attaching, Attached };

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

  Link State() const { return link; }
  // The stream clock as the feed thread last left it, in seconds: the time
  // at the end of the latest block (any thread).
  double StreamTime() const;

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

  // Whether a sample block may be handed over now.
  bool HasRoom() const;
  // Hands over values (whole frames of table), storage and all, with the
  // places where the stream's frames were missing: values is left empty.
  void PushBlock(std::vector<int32_t>& values, std::shared_ptr<const FeedTable> table,
                 std::vector<SampleGap> gaps = {});
  // Gives values, when it has no storage, that of a block the feed thread
  // is done with, for the exchange with the sample queue: the queue then
  // fills storage of a run's size instead of growing new storage (and
  // touching fresh pages) at every run. Taken at the exchange, not at the
  // hand-over, the previous run's block is done by then.
  void TakeSpare(std::vector<int32_t>& values);
  // Waits up to kWindowWait for everything handed over to be done; true
  // when it was.
  bool Settle();

  // From the work handed over before on, the feed thread takes queue's
  // whole frames of table every kPumpPeriod and hands them to the server
  // (without a control only the clock moves). queue must outlive the
  // pumping: StopPumping, or the worker's end.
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
  void UseTable(const std::shared_ptr<const FeedTable>& table);
  // One take of the pumped queue and its hand-over (feed thread).
  void PumpQueue();

  const bool ownThread;
  int cancelFd = -1;  // eventfd: readable once the window gives up on the calls

  mutable tarvo::rt::Mutex lock;
  std::condition_variable wake;      // work for the feed thread
  std::condition_variable finished;  // work done, for the window
  std::deque<Job> jobs TARVO_GUARDED_BY(lock);
  std::vector<Done> results TARVO_GUARDED_BY(lock);
  std::vector<std::vector<int32_t>> spares TARVO_GUARDED_BY(lock);
  size_t blocks TARVO_GUARDED_BY(lock) = 0;  // handed over, not done
  // Values in the largest recent block, fading by an eighth per block.
  size_t usualBlock TARVO_GUARDED_BY(lock) = 0;
  uint64_t lastDone TARVO_GUARDED_BY(lock) = 0;
  double streamTime TARVO_GUARDED_BY(lock) = 0.0;  // feed.serverTime, published
  bool stopping TARVO_GUARDED_BY(lock) = false;

  // The feed thread's own (the window thread's without a thread). feed
  // holds the one stream clock.
  std::unique_ptr<CVelkServerCtrl> control;
  ServerFeed feed;
  std::shared_ptr<const FeedTable> table;
  SampleQueue* pumpQueue = nullptr;  // the queue taken every kPumpPeriod, while pumping
  std::chrono::steady_clock::time_point nextPump;  // the next take's due time

  // The window thread's own.
  uint64_t nextId = 0;
  Link link = Link::Detached;
  uint64_t attachJob = 0;
  uint64_t checkJob = 0;  // unanswered check, 0 for none

  std::thread thread;
};
