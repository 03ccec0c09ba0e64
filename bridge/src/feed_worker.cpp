// The feed thread and its ordered queue of work. Jobs finish in the order
// they were queued, so "job n is done" is lastDone >= n, and a wait for one
// job is a wait for everything queued before it.
#include "bridge/feed_worker.h"

#include <pthread.h>
#include <sched.h>

#include <string>
#include <system_error>
#include <utility>

#include "bridge/dispatch_transport.h"
#include "bridge/sample_pusher.h"
#include "bridge/velk_server_ctrl.h"
#include "platform.h"

using tarvo::settings::kChannelsPerModule;

namespace tarvo::bridge {

using tarvo::rt::MutexLock;

FeedWorker::FeedWorker(bool ownThread_) : ownThread(ownThread_) {
  if (!ownThread) return;
  cancelEvent = platform::open_cancel_event();
  if (cancelEvent < 0)
    throw std::system_error(-cancelEvent, std::generic_category(), "cancel event");
  thread = std::thread([this] {
    // Batch scheduling: woken by the window thread's hand-over, the feed
    // thread does not take that thread's processor from it; the window
    // thread goes on with its tick, and the block's conversion and sends
    // (a few hundred microseconds at the top rate) follow it.
    sched_param param{};
    ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &param);
    Run();
  });
}

FeedWorker::~FeedWorker() {
  if (!ownThread) {
    RunJobs();
    return;
  }
  // The window has had its wait (a detach waits for its answer); a call
  // still waiting on the server is cancelled now, and everything after it
  // fails at once, so that the thread ends without the window waiting on it.
  {
    MutexLock guard(lock);
    stopping = true;
  }
  platform::signal_cancel_event(cancelEvent);
  wake.notify_all();
  thread.join();
  platform::close_cancel_event(cancelEvent);
}

uint64_t FeedWorker::Queue(Job job) {
  job.id = ++nextId;
  const uint64_t id = job.id;
  {
    MutexLock guard(lock);
    jobs.push_back(std::move(job));
  }
  if (ownThread)
    wake.notify_one();
  else
    RunJobs();
  return id;
}

bool FeedWorker::WaitFor(uint64_t id) {
  const auto deadline = std::chrono::steady_clock::now() + kWindowWait;
  MutexLock guard(lock);
  while (lastDone < id) {
    if (lock.wait_until(finished, deadline) == std::cv_status::timeout) return lastDone >= id;
  }
  return true;
}

void FeedWorker::Run() {
  for (;;) {
    {
      MutexLock guard(lock);
      while (jobs.empty() && !stopping) {
        if (!pumpQueue) {
          lock.wait(wake);
        } else if (lock.wait_until(wake, nextPump) == std::cv_status::timeout) {
          break;
        }
      }
      if (jobs.empty() && stopping) return;
    }
    RunJobs();
    const auto now = std::chrono::steady_clock::now();
    if (pumpQueue && now >= nextPump) {
      PumpQueue();
      // On the period's own schedule; a run that took longer than a period
      // (a slow server) starts the schedule afresh instead of catching up.
      nextPump += kPumpPeriod;
      if (nextPump <= now) nextPump = now + kPumpPeriod;
    }
  }
}

void FeedWorker::PumpQueue() {
  if (!pumpQueue || !table) return;
  const auto start = PumpMeter::Clock::now();
  pusher.Pump(*pumpQueue, true, *table, table->channelCount, clock, control.get());
  const auto end = PumpMeter::Clock::now();
  MutexLock guard(lock);
  meter.Begin(start);
  meter.End(end);
  streamTime = clock.Seconds();
}

void FeedWorker::RunJobs() {
  for (;;) {
    Job job;
    {
      MutexLock guard(lock);
      if (jobs.empty()) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    const int32_t result = Execute(job);
    {
      MutexLock guard(lock);
      if (job.kind == Kind::Attach || job.kind == Kind::Check)
        results.push_back({job.kind, job.id, result});
      streamTime = clock.Seconds();
      lastDone = job.id;
    }
    finished.notify_all();
    // The control's and the block's memory go outside the lock, after their job.
  }
}

void FeedWorker::UseTable(const std::shared_ptr<const FeedTable>& next) {
  if (next) table = next;
}

int32_t FeedWorker::AttachControl(Job& job) {
  UseTable(job.table);
  control = std::move(job.control);
  if (!control) return 0;
  if (ownThread) control->SetCancelEvent(cancelEvent);
  const auto channels = static_cast<int32_t>(table->moduleCount * kChannelsPerModule);
  if (!control->Create(job.controlId) || control->AllocateChannels(channels) < 0) {
    control->DestroyWindow();
    control.reset();
    return 0;
  }
  return 1;
}

void FeedWorker::BeginPumping(Job& job) {
  UseTable(job.table);
  pumpQueue = job.queue;
  nextPump = std::chrono::steady_clock::now() + kPumpPeriod;
  MutexLock guard(lock);
  meter.Reset();
}

int32_t FeedWorker::Execute(Job& job) {
  switch (job.kind) {
    case Kind::Attach:
      return AttachControl(job);
    case Kind::Register:
      UseTable(job.table);
      if (control)
        RegisterServerChannels(control.get(), *table, table->moduleCount, table->serialNumber,
                               clock);
      return 0;
    case Kind::Sync:
      if (control) SyncServerClock(*control, clock);
      return 0;
    case Kind::Check:
      return control ? control->CheckServer() : DISPATCH_ERR_CLOSED;
    case Kind::Detach:
      if (control) {
        control->ReleaseChannels();
        control->DestroyWindow();
        control.reset();
      }
      return 0;
    case Kind::Block:
      UseTable(job.table);
      if (table)
        pusher.PushAcrossGaps(job.values.data(), job.values.size(), job.gaps, *table,
                              table->channelCount, clock, control.get());
      return 0;
    case Kind::Pump:
      BeginPumping(job);
      return 0;
    case Kind::Unpump:
      if (job.drain) PumpQueue();
      pumpQueue = nullptr;
      return 0;
  }
  return 0;
}

void FeedWorker::Collect() {
  std::vector<Done> done;
  {
    MutexLock guard(lock);
    done.swap(results);
  }
  bool detach = false;
  for (const Done& d : done) {
    if (d.kind == Kind::Attach && d.id == attachJob && attachment == Attachment::Attaching)
      attachment = d.result ? Attachment::Attached : Attachment::Detached;
    if (d.kind == Kind::Check && d.id == checkJob) {
      checkJob = 0;
      if (d.result < 0 && attachment == Attachment::Attached) detach = true;
    }
  }
  if (detach) Detach();
}

double FeedWorker::StreamTime() const {
  MutexLock guard(lock);
  return streamTime;
}

std::string FeedWorker::PumpReport() const {
  MutexLock guard(lock);
  return meter.Report();
}

bool FeedWorker::Attach(std::unique_ptr<CVelkServerCtrl> control_, uint32_t controlId,
                        std::shared_ptr<const FeedTable> table_) {
  if (attachment == Attachment::Attached) return true;
  if (attachment == Attachment::Attaching) return false;
  Job job;
  job.kind = Kind::Attach;
  job.control = std::move(control_);
  job.controlId = controlId;
  job.table = table_;
  attachment = Attachment::Attaching;
  attachJob = Queue(std::move(job));
  // The registration follows at once; the window waits only for the answer
  // to the attach itself.
  Job reg;
  reg.kind = Kind::Register;
  reg.table = std::move(table_);
  const uint64_t registered = Queue(std::move(reg));
  if (!ownThread || WaitFor(attachJob)) {
    // Without a thread the registration is done too; with one, the clock
    // is taken in later.
    if (!ownThread) WaitFor(registered);
  }
  Collect();
  return attachment == Attachment::Attached;
}

void FeedWorker::Detach() {
  if (attachment == Attachment::Detached) return;
  attachment = Attachment::Detached;
  checkJob = 0;
  Job job;
  job.kind = Kind::Detach;
  WaitFor(Queue(std::move(job)));
  Collect();
}

bool FeedWorker::Register(std::shared_ptr<const FeedTable> table_) {
  if (attachment == Attachment::Detached) return false;
  Job job;
  job.kind = Kind::Register;
  job.table = std::move(table_);
  WaitFor(Queue(std::move(job)));
  Collect();
  return true;
}

void FeedWorker::Sync() {
  if (attachment == Attachment::Detached) return;
  Job job;
  job.kind = Kind::Sync;
  WaitFor(Queue(std::move(job)));
  Collect();
}

void FeedWorker::Check() {
  Collect();
  if (attachment != Attachment::Attached || checkJob != 0) return;
  Job job;
  job.kind = Kind::Check;
  checkJob = Queue(std::move(job));
  WaitFor(checkJob);
  Collect();
}

void FeedWorker::PushBlock(std::vector<int32_t>& values, std::shared_ptr<const FeedTable> table_,
                           std::vector<SampleGap> gaps) {
  Job job;
  job.kind = Kind::Block;
  job.table = std::move(table_);
  job.values.swap(values);
  job.gaps = std::move(gaps);
  Queue(std::move(job));
}

bool FeedWorker::Settle() {
  const bool done = WaitFor(nextId);
  Collect();
  return done;
}

void FeedWorker::StartPumping(SampleQueue& queue, std::shared_ptr<const FeedTable> table_) {
  Job job;
  job.kind = Kind::Pump;
  job.queue = &queue;
  job.table = std::move(table_);
  Queue(std::move(job));
}

void FeedWorker::StopPumping(bool drain) {
  Job job;
  job.kind = Kind::Unpump;
  job.drain = drain;
  Queue(std::move(job));
}

void FeedWorker::Tick() {
  if (!ownThread) PumpQueue();
}

}  // namespace tarvo::bridge
