// Multi-producer, single-consumer channels between threads.
//
// `unbounded_channel<T>()` never blocks a sender; `one_slot_channel<T>()`
// holds at most one message, so a second send waits until the receiver has
// taken the first (reply channels use it: one answer per request).
//
// Closing follows the handles: once every `Sender` of a channel is gone, the
// receiver still drains what is queued and then reports `Closed`; once the
// `Receiver` is gone, every send fails with `ChannelClosed` and the messages
// still queued are destroyed (so reply senders inside queued requests are
// dropped too, and their callers see `Closed` instead of waiting forever).
//
// Senders are copyable (each copy keeps the channel open); the receiver is
// move-only. All operations are thread-safe. A receiver is meant to be used
// by one thread at a time: `select` reports a receiver as ready, and only its
// owner's next receive may consume that readiness.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "error.h"
#include "util/condition.h"

namespace nimbrook::util {

// Deadlines use the monotonic clock.
using Deadline = std::chrono::steady_clock::time_point;

// Why a receive gave no message.
enum class RecvError {
  Empty,    // try_recv: nothing queued, senders remain
  Timeout,  // recv_until: the deadline passed first
  Closed,   // nothing queued and every sender is gone
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace channel_detail {

// One thread blocked in `select`; channels wake it when they become ready.
class SelectWaiter {
 public:
  void wake();
  // Waits until woken or `deadline`; returns true when woken and clears the
  // wake-up, so that the next wait blocks again.
  bool wait_until(Deadline deadline);
  void wait();

 private:
  std::mutex mutex_;
  Condition cv_;
  bool woken_ = false;  // guarded by mutex_
};

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}

  // Ready for a receive: a message is queued or no sender is left.
  bool ready_locked() const { return !queue.empty() || senders == 0; }
  void wake_receiver_locked() {
    not_empty.notify_all();
    for (SelectWaiter* w : waiters) w->wake();
  }

  std::mutex mutex;
  // Condition, not std::condition_variable: see util/condition.h.
  Condition not_empty;  // the receiver waits here
  Condition not_full;   // senders of a full bounded channel wait here
  std::deque<T> queue;                // guarded by mutex
  const std::size_t capacity;         // 0 = unbounded
  std::size_t senders = 1;            // live Sender handles, guarded by mutex
  bool receiver_alive = true;         // guarded by mutex
  std::vector<SelectWaiter*> waiters; // selects blocked on this channel, guarded by mutex
};

// Lets `select` reach the receivers' state without widening their interface.
struct SelectAccess {
  template <class T>
  static bool add_waiter(Receiver<T>& rx, SelectWaiter* w) {
    if (!rx.state_) return true;  // a moved-from receiver counts as closed
    std::lock_guard lock(rx.state_->mutex);
    rx.state_->waiters.push_back(w);
    return rx.state_->ready_locked();
  }
  template <class T>
  static void remove_waiter(Receiver<T>& rx, SelectWaiter* w) {
    if (!rx.state_) return;
    std::lock_guard lock(rx.state_->mutex);
    auto& ws = rx.state_->waiters;
    std::erase(ws, w);
  }
  // How many selects are registered with `rx`: none once every select over
  // it has returned, or thrown.
  template <class T>
  static std::size_t waiter_count(Receiver<T>& rx) {
    if (!rx.state_) return 0;
    std::lock_guard lock(rx.state_->mutex);
    return rx.state_->waiters.size();
  }
  template <class T>
  static bool ready(Receiver<T>& rx) {
    if (!rx.state_) return true;
    std::lock_guard lock(rx.state_->mutex);
    return rx.state_->ready_locked();
  }
};

}  // namespace channel_detail

// The sending end. A default-constructed or moved-from sender is not
// connected and every send on it fails with `ChannelClosed`.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { disconnect(); }

  // Queues `value`. On a full bounded channel waits for room. Fails with
  // `ChannelClosed` (and drops `value`) when the receiver is gone.
  [[nodiscard]] Status send(T value) {
    if (!state_) return fail(NimbrookError::channel_closed());
    std::unique_lock lock(state_->mutex);
    if (state_->capacity != 0) {
      state_->not_full.wait(lock, [&] {
        return !state_->receiver_alive || state_->queue.size() < state_->capacity;
      });
    }
    if (!state_->receiver_alive) {
      lock.unlock();  // `value` is destroyed outside the channel's lock
      return fail(NimbrookError::channel_closed());
    }
    state_->queue.push_back(std::move(value));
    state_->wake_receiver_locked();
    return {};
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  void disconnect() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->wake_receiver_locked();
    }
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

// The receiving end; exactly one per channel.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks until a message arrives. Fails with `ChannelClosed` once the queue
  // is empty and every sender is gone.
  [[nodiscard]] Result<T> recv() {
    if (!state_) return fail(NimbrookError::channel_closed());
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait(lock, [&] { return state_->ready_locked(); });
    if (state_->queue.empty()) return fail(NimbrookError::channel_closed());
    return pop_locked();
  }

  // Like `recv`, but gives up with `Timeout` at `deadline` (monotonic clock).
  [[nodiscard]] std::expected<T, RecvError> recv_until(Deadline deadline) {
    if (!state_) return std::unexpected(RecvError::Closed);
    std::unique_lock lock(state_->mutex);
    if (!state_->not_empty.wait_until(lock, deadline, [&] { return state_->ready_locked(); }))
      return std::unexpected(RecvError::Timeout);
    if (state_->queue.empty()) return std::unexpected(RecvError::Closed);
    return pop_locked();
  }

  // Never blocks: `Empty` when nothing is queued but senders remain.
  [[nodiscard]] std::expected<T, RecvError> try_recv() {
    if (!state_) return std::unexpected(RecvError::Closed);
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) return pop_locked();
    return std::unexpected(state_->senders == 0 ? RecvError::Closed : RecvError::Empty);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  friend struct channel_detail::SelectAccess;
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  T pop_locked() {
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    if (state_->capacity != 0) state_->not_full.notify_all();
    return value;
  }

  // Marks the channel closed for senders and destroys what is still queued,
  // outside the lock: a queued message may own handles of other channels
  // (even of this one), whose destructors take their own locks. The messages
  // are taken out one at a time, which allocates nothing (an empty deque to
  // swap them into would allocate, and this runs in a destructor).
  void close() noexcept {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->receiver_alive = false;
    state_->not_full.notify_all();
    while (!state_->queue.empty()) {
      std::optional<T> dropped(std::move(state_->queue.front()));
      state_->queue.pop_front();
      lock.unlock();
      dropped.reset();
      lock.lock();
    }
    lock.unlock();
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

// A channel holding at most `capacity` messages; 0 means unbounded.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(std::move(state))};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return make_channel<T>(0);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> one_slot_channel() {
  return make_channel<T>(1);
}

namespace channel_detail {

template <class... Rx>
std::optional<std::size_t> first_ready(Rx&... receivers) {
  std::optional<std::size_t> found;
  std::size_t index = 0;
  ((!found && SelectAccess::ready(receivers) ? void(found = index) : void(), ++index), ...);
  return found;
}

// The registrations of one select's waiter. Registering may run out of
// memory; however the select ends, by a return or an exception from any
// step, the waiter is removed from every receiver it was added to before it
// goes out of scope, so that no send ever wakes a dead waiter.
template <class... Rx>
class Registrations {
 public:
  // Adds `waiter` to each receiver in turn. Throws std::bad_alloc with the
  // ones already added removed again.
  Registrations(SelectWaiter& waiter, Rx&... receivers)
      : waiter_(waiter), receivers_(receivers...) {
    try {
      std::apply([&](Rx&... rx) { ((SelectAccess::add_waiter(rx, &waiter_), ++added_), ...); },
                 receivers_);
    } catch (...) {
      // A constructor that throws runs no destructor.
      remove_added();
      throw;
    }
  }
  ~Registrations() { remove_added(); }
  Registrations(const Registrations&) = delete;
  Registrations& operator=(const Registrations&) = delete;

 private:
  void remove_added() noexcept {
    std::apply(
        [&](Rx&... rx) {
          std::size_t index = 0;
          ((index++ < added_ ? SelectAccess::remove_waiter(rx, &waiter_) : void()), ...);
        },
        receivers_);
  }

  SelectWaiter& waiter_;
  std::tuple<Rx&...> receivers_;
  std::size_t added_ = 0;
};

template <class... Rx>
std::optional<std::size_t> select_impl(const Deadline* deadline, Rx&... receivers) {
  static_assert(sizeof...(Rx) > 0, "select needs at least one receiver");
  SelectWaiter waiter;
  const Registrations<Rx...> registered(waiter, receivers...);
  std::optional<std::size_t> found;
  for (;;) {
    found = first_ready(receivers...);
    if (found) break;
    if (deadline == nullptr) {
      waiter.wait();
    } else if (!waiter.wait_until(*deadline)) {
      found = first_ready(receivers...);  // one last look at the deadline
      break;
    }
  }
  return found;
}

}  // namespace channel_detail

// Waits until one of `receivers` is ready (a message is queued, or it is
// closed) and returns its index in the argument list; when several are ready
// the first listed wins. The caller then receives from that receiver with
// `try_recv`, which cannot report `Empty` for it.
template <class... Rx>
std::size_t select(Rx&... receivers) {
  return *channel_detail::select_impl(nullptr, receivers...);
}

// Like `select`, but returns nullopt once `deadline` has passed with none ready.
template <class... Rx>
std::optional<std::size_t> select_until(Deadline deadline, Rx&... receivers) {
  return channel_detail::select_impl(&deadline, receivers...);
}

}  // namespace nimbrook::util
