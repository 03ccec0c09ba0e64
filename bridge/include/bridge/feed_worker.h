// The feed thread: it owns the data-server control and makes every dispatch
// call, so that the window thread never waits on the data server for longer
// than kWindowWait. The window hands it work through one ordered queue
// (attach, registration, clock sync, check, detach and sample blocks), so the
// calls keep the order in which the window asked for them; results come back
// by Collect, which the window runs at each of its timer ticks and after
// each bounded wait.
//
// At most kMaxBlocks sample blocks are handed over and not yet done: while
// the feed thread is behind, the pump leaves the values in the (bounded)
// sample queue, and its next run hands them over as one larger block.
//
// Every member function is for the window thread, except as noted. Without a
// thread of its own (ownThread false) each piece of work runs at once on the
// window thread, as the window asks for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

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

  enum class Link { Detached, Attaching, Attached };

  explicit FeedWorker(bool ownThread = true);
  // Cancels what is left of the work handed over (a call in progress ends
  // at once, later ones fail at once; a control of a test's own that does
  // not look at the cancel event finishes them) and ends the thread.
  ~FeedWorker();
  FeedWorker(const FeedWorker&) = delete;
  FeedWorker& operator=(const FeedWorker&) = delete;

  // Takes in what the feed thread finished: the attach decision, check
  // answers (a negative one detaches) and the stream clock, which it copies
  // into clock's serverTime and serverClock.
  void Collect(ServerFeed& clock);

  Link State() const { return link; }

  // Hands control (not yet created) over: the feed thread creates it with
  // controlId, asks for moduleCount x 4 channels and, when both succeed,
  // registers the channels. True when attached on return; false when it
  // failed (the control is gone) or is still under way (State() Attaching).
  bool Attach(std::unique_ptr<CVelkServerCtrl> control, uint32_t controlId,
              std::shared_ptr<const FeedTable> table, ServerFeed& clock);
  // Releases the channels and destroys the control, after everything handed
  // over before. Detached at once.
  void Detach(ServerFeed& clock);
  // Describes the channels of table to the server and syncs the clock. False,
  // doing nothing, when detached.
  bool Register(std::shared_ptr<const FeedTable> table, ServerFeed& clock);
  // Restarts the stream clock from the server's time, when not detached.
  void Sync(ServerFeed& clock);
  // Asks the server whether it is healthy, unless the last question is still
  // unanswered; a negative answer detaches (now, or at the Collect that
  // takes it in).
  void Check(ServerFeed& clock);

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
  bool Settle(ServerFeed& clock);

 private:
  enum class Kind { Attach, Register, Sync, Check, Detach, Block };
  struct Job {
    Kind kind = Kind::Block;
    uint64_t id = 0;
    std::unique_ptr<CVelkServerCtrl> control;  // Attach
    uint32_t controlId = 0;                    // Attach
    std::shared_ptr<const FeedTable> table;    // Attach, Register, Block
    std::vector<int32_t> values;               // Block
    std::vector<SampleGap> gaps;               // Block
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
  double serverTime TARVO_GUARDED_BY(lock) = 0.0;
  int64_t serverClock TARVO_GUARDED_BY(lock) = 0;
  bool clockMoved TARVO_GUARDED_BY(lock) = false;
  bool stopping TARVO_GUARDED_BY(lock) = false;

  // The feed thread's own (the window thread's without a thread).
  std::unique_ptr<CVelkServerCtrl> control;
  ServerFeed feed;
  std::shared_ptr<const FeedTable> table;

  // The window thread's own.
  uint64_t nextId = 0;
  Link link = Link::Detached;
  uint64_t attachJob = 0;
  uint64_t checkJob = 0;  // unanswered check, 0 for none

  std::thread thread;
};
