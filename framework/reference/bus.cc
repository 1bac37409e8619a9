// The reference framework's bus.
#include "framework/reference/bus.h"

#include <algorithm>
#include <memory>
#include <new>

#include "framework/iknown.h"

namespace plexa {
namespace reference {
namespace {

// Carries messages to services on one delivery thread and sorts what services send. Deliver and
// Request queue jobs; Run takes them one at a time and calls the service or the answer's callback
// with lock_ released, so these may call the bus again. Send passes network answers to the
// transport, records registrations, matches other answers to pending requests by correlation
// number, and keeps the rest for TakeSent. lock_ guards the queue, the pending callbacks and the
// stopping flag; work_ wakes the delivery thread, idle_ the callers that wait.
bool ItemHas(IEsbMessage* m, int32_t tag, int32_t index) {
  IEsbItem* item = m->GetItem(tag);
  return item != nullptr && item->HasValue(index);
}

int32_t ItemInt(IEsbMessage* m, int32_t tag, int32_t index) {
  IEsbItem* item = m->GetItem(tag);
  return item ? item->GetInt(index) : 0;
}

std::string ItemText(IEsbMessage* m, int32_t tag, int32_t index) {
  IEsbItem* item = m->GetItem(tag);
  const char* s = item ? item->GetString(index) : nullptr;
  return s ? s : "";
}

}  // namespace

// The thread starts in the body, when all members are built, because Run uses the lock and the
// queue at once.
Bus::Bus(MessageFactory& factory) : factory_(factory) { thread_ = std::thread([this] { Run(); }); }

// Messages that nobody took with TakeSent still belong to the bus, so they are released here,
// after the delivery thread has been told to end.
Bus::~Bus() {
  Stop();
  for (IEsbMessage* m : TakeSent()) m->Release();
}

int32_t Bus::Attach(IMessageService* service) {
  if (service == nullptr) return -1;
  {
    PLEXA2::CLockGuard guard(lock_);
    if (stopping_) return -1;
    if (std::find(attached_.begin(), attached_.end(), service) != attached_.end()) return -1;
    attached_.push_back(service);
  }
  // Called with lock_ released, so a service may use the bus from within SetSender.
  service->SetSender(this);
  return 0;
}

int32_t Bus::Detach(IMessageService* service) {
  std::vector<IEsbMessage*> dropped;
  {
    PLEXA2::CLockGuard guard(lock_);
    auto it = std::find(attached_.begin(), attached_.end(), service);
    if (it == attached_.end()) return -1;
    attached_.erase(it);
    for (auto j = jobs_.begin(); j != jobs_.end();) {
      if (j->to == service) {
        dropped.push_back(j->message);
        j = jobs_.erase(j);
      } else {
        ++j;
      }
    }
  }
  for (IEsbMessage* m : dropped) m->Release();
  service->ClearSender();
  return 0;
}

// False means that the job was not queued and its message stays with the caller.
bool Bus::Enqueue(Job job) {
  PLEXA2::CLockGuard guard(lock_);
  if (stopping_) return false;
  try {
    jobs_.push_back(std::move(job));
  } catch (const std::bad_alloc&) {
    return false;
  }
  work_.NotifyOne();
  return true;
}

int32_t Bus::Deliver(IMessageService* to, IEsbMessage* message) {
  if (to == nullptr || message == nullptr) return -1;
  Job job;
  job.to = to;
  job.message = message;
  return Enqueue(std::move(job)) ? 0 : -1;
}

// Returns the correlation number written into the request, or -1, and then the caller keeps the
// request. Callback and job are stored under one hold of lock_, so no answer can come before its
// callback is there. The callback runs on the delivery thread and takes over the answer; Stop
// drops it uncalled.
int32_t Bus::Request(IMessageService* to, IEsbMessage* request, AnswerCallback callback) {
  if (to == nullptr || request == nullptr) return -1;
  IEsbItem* tag = request->GetItem(kCorrelationTag);
  if (tag == nullptr) return -1;
  PLEXA2::CLockGuard guard(lock_);
  if (stopping_) return -1;
  const int32_t id = next_id_;
  // Goes from 2147483647 to 1 instead of overflowing into negative numbers, which callers read as
  // failure.
  next_id_ = next_id_ == INT32_MAX ? 1 : next_id_ + 1;
  if (tag->SetInt(id, 0) != 0) return -1;
  try {
    pending_[id] = std::move(callback);
    Job job;
    job.to = to;
    job.message = request;
    jobs_.push_back(std::move(job));
  } catch (const std::bad_alloc&) {
    // Takes the callback back out when only the queueing failed, so a refused request leaves
    // nothing pending.
    pending_.erase(id);
    return -1;
  }
  work_.NotifyOne();
  return id;
}

namespace {
// Held by both the waiting caller and the callback through a shared_ptr, so a late answer still
// finds a live object. Under the lock either done or abandoned is set, not both, which settles who
// owns the answer.
struct Waiter {
  PLEXA2::CLock lock;
  PLEXA2::CCondition cond;
  IEsbMessage* answer GUARDED_BY(lock) = nullptr;
  bool done GUARDED_BY(lock) = false;
  bool abandoned GUARDED_BY(lock) = false;
};
}  // namespace

// Must not be called on the delivery thread, for example from OnMessage: only that thread runs the
// callback, so the wait could end only by timeout. The caller owns the returned answer.
IEsbMessage* Bus::RequestAndWait(IMessageService* to, IEsbMessage* request, uint32_t timeout_ms) {
  auto waiter = std::make_shared<Waiter>();
  const int32_t id = Request(to, request, [waiter](IEsbMessage* answer) {
    PLEXA2::CLockGuard guard(waiter->lock);
    if (waiter->abandoned) {
      answer->Release();
      return;
    }
    waiter->answer = answer;
    waiter->done = true;
    waiter->cond.NotifyAll();
  });
  if (id < 0) return nullptr;
  const uint32_t start = PLEXA2::GetTimeSinceStart();
  PLEXA2::CLockGuard guard(waiter->lock);
  while (!waiter->done) {
    // Worked out anew on each pass because a wait may end early: with 500 ms allowed and 120 gone,
    // 380 remain. The unsigned difference stays right when the clock wraps.
    const uint32_t elapsed = PLEXA2::GetTimeSinceStart() - start;
    if (elapsed >= timeout_ms) break;
    waiter->cond.Wait(waiter->lock, timeout_ms - elapsed);
  }
  if (!waiter->done) {
    waiter->abandoned = true;
    return nullptr;
  }
  return waiter->answer;
}

// 0 means the bus took the message, even when it releases it at once as an unmatched answer. Each
// -1 is counted in refused_sends_ and leaves the message with the caller.
int32_t Bus::Send(IEsbMessage* message, IKnown* from) {
  sends_.fetch_add(1);
  if (message == nullptr || refuse_sends_.load()) {
    refused_sends_.fetch_add(1);
    return -1;
  }
  // 1. An answer to a request from the network goes back there first, before
  // anything else is read into it: a request shaped like a registration
  // comes back as an answer shaped like one, and is still an answer.
  if (ItemInt(message, esb_tag::kDirection, 0) == 2 && ItemHas(message, kReplyRouteTag, 0)) {
    // Without a transport the answer goes on to the cases below and is matched or released there.
    BusTransport* transport = transport_.load();
    if (transport != nullptr) {
      if (transport->SendAnswer(message) == 0) return 0;
      refused_sends_.fetch_add(1);
      return -1;
    }
  }
  // 2. Registration.
  if (ItemInt(message, 1, 0) == 2 && ItemInt(message, 2, 0) == 2 &&
      (ItemHas(message, esb_tag::kRegistration, 0) || ItemHas(message, esb_tag::kRegistration, 1) ||
       ItemHas(message, esb_tag::kRegistration, 2))) {
    try {
      std::string identity = ItemText(message, esb_tag::kRegistration, 1);
      std::string name = ItemText(message, esb_tag::kRegistration, 2);
      PLEXA2::CLockGuard guard(lock_);
      // The texts are copied before locking and only swapped here, so running out of memory
      // changes neither, and the old ones are freed after the unlock.
      last_server_identity_.swap(identity);
      last_service_name_.swap(name);
      registrations_.fetch_add(1);
      idle_.NotifyAll();
    } catch (const std::bad_alloc&) {
      refused_sends_.fetch_add(1);
      return -1;  // not taken: the caller keeps it
    }
    std::string identity, name;
    // Read before Release, because the item texts end with the message.
    BusTransport* transport = transport_.load();
    if (transport != nullptr) {
      identity = ItemText(message, esb_tag::kRegistration, 1);
      name = ItemText(message, esb_tag::kRegistration, 2);
    }
    message->Release();
    if (transport != nullptr || auto_ack_.load()) {
      IKnown* facet = nullptr;
      IMessageService* service = nullptr;
      if (from != nullptr && from->QueryInterface(plexa_id::kMessageService, &facet) == 1) {
        service = static_cast<IMessageService*>(facet);
      }
      // With a transport set the bus makes no acknowledgement itself, even when auto_ack_ is on.
      if (transport != nullptr) {
        if (service != nullptr) transport->OnRegistration(service, identity, name);
      } else {
        DeliverAck(service);
      }
    }
    return 0;
  }
  // 3. Answer.
  if (ItemInt(message, esb_tag::kDirection, 0) == 2) {
    AnswerCallback callback;
    bool matched = false;
    if (ItemHas(message, kCorrelationTag, 0)) {
      const int32_t id = ItemInt(message, kCorrelationTag, 0);
      PLEXA2::CLockGuard guard(lock_);
      auto it = pending_.find(id);
      if (it != pending_.end() && !stopping_) {
        try {
          Job job;
          job.message = message;
          // Queued before the callback is moved: if push_back throws, the callback is still
          // pending and the same answer can be sent again. The job names no service, which makes
          // Run use the callback.
          jobs_.push_back(std::move(job));
          jobs_.back().callback = std::move(it->second);
          pending_.erase(it);
          work_.NotifyOne();
          matched = true;
        } catch (const std::bad_alloc&) {
          refused_sends_.fetch_add(1);
          return -1;  // not taken; the request stays pending
        }
      }
    }
    if (matched) {
      answers_.fetch_add(1);
    } else {
      unmatched_.fetch_add(1);
      message->Release();
    }
    return 0;
  }
  // 4. Anything else.
  PLEXA2::CLockGuard guard(lock_);
  try {
    sent_.push_back(message);
  } catch (const std::bad_alloc&) {
    refused_sends_.fetch_add(1);
    return -1;
  }
  idle_.NotifyAll();
  return 0;
}

// A null service, a failed message and a refused delivery all count as lost. After a refusal the
// acknowledgement is still owned here and must be released.
int32_t Bus::DeliverAck(IMessageService* service) {
  IEsbMessage* ack = service ? factory_.NewMessage() : nullptr;
  if (ack != nullptr && ack->GetItem(esb_tag::kDirection)->SetInt(2, 0) == 0 &&
      ack->GetItem(esb_tag::kAck)->SetInt(2, 0) == 0 && Deliver(service, ack) == 0) {
    acks_.fetch_add(1);
    return 0;
  }
  if (ack != nullptr) ack->Release();
  acks_lost_.fetch_add(1);
  return -1;
}

void Bus::Run() {
  PLEXA2::CLockGuard guard(lock_);
  for (;;) {
    while (!stopping_ && jobs_.empty()) work_.Wait(lock_, PLEXA2::kInfinite);
    // Jobs still queued are left for Stop to release.
    if (stopping_) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Set under the same hold of lock_ as the pop, so WaitIdle cannot take an empty queue for idle
    // while a job is in hand.
    busy_ = true;
    lock_.Unlock();
    if (job.to != nullptr) {
      delivered_.fetch_add(1);
      job.to->OnMessage(job.message, nullptr);
    } else if (job.callback) {
      job.callback(job.message);
    } else {
      job.message->Release();
    }
    job.callback = nullptr;  // drop captured state outside the lock
    // Retaken because the loop tests and the guard's own unlock need the lock held.
    lock_.Lock();
    busy_ = false;
    if (jobs_.empty()) idle_.NotifyAll();
  }
  busy_ = false;
  idle_.NotifyAll();
}

// Stopping ends the wait early; the result then tells whether work was left.
bool Bus::WaitIdle(uint32_t timeout_ms) {
  const uint32_t start = PLEXA2::GetTimeSinceStart();
  PLEXA2::CLockGuard guard(lock_);
  while (!(jobs_.empty() && !busy_) && !stopping_) {
    const uint32_t elapsed = PLEXA2::GetTimeSinceStart() - start;
    if (elapsed >= timeout_ms) return false;
    idle_.Wait(lock_, timeout_ms - elapsed);
  }
  return jobs_.empty() && !busy_;
}

// |count| is the total since the bus was built, not since this call. The counter rises under
// lock_, so no wake-up is lost between test and wait.
bool Bus::WaitRegistrations(int64_t count, uint32_t timeout_ms) {
  const uint32_t start = PLEXA2::GetTimeSinceStart();
  PLEXA2::CLockGuard guard(lock_);
  while (registrations_.load() < count) {
    const uint32_t elapsed = PLEXA2::GetTimeSinceStart() - start;
    if (elapsed >= timeout_ms) return false;
    idle_.Wait(lock_, timeout_ms - elapsed);
  }
  return true;
}

void Bus::Stop() {
  {
    PLEXA2::CLockGuard guard(lock_);
    stopping_ = true;
    work_.NotifyAll();
    idle_.NotifyAll();
  }
  // A thread cannot join itself, so a Stop called from a service or callback skips this, and Run
  // ends after that job returns.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  // Swapping into locals lets the releases, the ClearSender calls and the end of the callbacks
  // happen without lock_. A repeated Stop finds them empty.
  std::deque<Job> jobs;
  std::map<int32_t, AnswerCallback> pending;
  std::vector<IMessageService*> attached;
  {
    PLEXA2::CLockGuard guard(lock_);
    jobs.swap(jobs_);
    pending.swap(pending_);
    attached.swap(attached_);
  }
  for (Job& job : jobs) job.message->Release();
  for (IMessageService* s : attached) s->ClearSender();
}

// The caller owns the returned messages and must release each; the next call gives only later
// ones.
std::vector<IEsbMessage*> Bus::TakeSent() {
  PLEXA2::CLockGuard guard(lock_);
  std::vector<IEsbMessage*> out;
  out.swap(sent_);
  return out;
}

std::string Bus::LastServiceName() {
  PLEXA2::CLockGuard guard(lock_);
  return last_service_name_;
}

std::string Bus::LastServerIdentity() {
  PLEXA2::CLockGuard guard(lock_);
  return last_server_identity_;
}

int32_t Bus::PendingRequests() {
  PLEXA2::CLockGuard guard(lock_);
  return static_cast<int32_t>(pending_.size());
}

}  // namespace reference
}  // namespace plexa
