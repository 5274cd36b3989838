/*
 * Checks the channels of util/channel: unbounded, one-slot and capacity-built ones, their senders
 * and receivers, and `select`/`select_until` over several receivers. A channel closes when its
 * last sender or its receiver is destroyed, and the tests do that on purpose with `{ auto drop =
 * std::move(x); }` blocks or by moving an end into a thread's lambda. Threads with short sleeps
 * make a send or a close land while the other side waits, and the long 10 s deadlines only bound a
 * hang. A receiver drains what is queued before it reports the channel closed.
 */
#include "util/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace nimbrook::util {
namespace {

using namespace std::chrono_literals;

// Deadlines are absolute `steady_clock` time points, so each wait is given "now plus ms".
Deadline deadline_in(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

TEST(Channel, MessagesArriveInSendOrderAndAreDrainedAfterTheSendersAreGone) {
  auto [tx, rx] = unbounded_channel<std::string>();
  ASSERT_TRUE(tx.send("a").has_value());
  ASSERT_TRUE(tx.send("b").has_value());
  { auto drop = std::move(tx); }
  EXPECT_EQ(rx.recv().value(), "a");
  EXPECT_EQ(rx.recv().value(), "b");
  auto closed = rx.recv();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), NimbrookError::channel_closed());
}

TEST(Channel, ClonedSendersKeepTheChannelOpenUntilTheLastIsDropped) {
  auto [tx, rx] = unbounded_channel<int>();
  // Three senders exist here: `tx`, a copy-constructed `clone` and a copy-assigned `assigned`; the
  // optional lets `clone` be dropped at a chosen point. Until `assigned`, the last one, goes,
  // try_recv says Empty and not Closed.
  std::optional<Sender<int>> clone(tx);
  Sender<int> assigned;
  assigned = tx;
  { auto drop = std::move(tx); }
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  clone.reset();
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  ASSERT_TRUE(assigned.send(7).has_value());
  { auto drop = std::move(assigned); }
  EXPECT_EQ(rx.try_recv().value(), 7);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = unbounded_channel<int>();
  { auto drop = std::move(rx); }
  EXPECT_EQ(tx.send(1).error(), NimbrookError::channel_closed());
  // A default-constructed sender belongs to no channel, and its send fails the same way as one
  // whose receiver is gone.
  Sender<int> unconnected;
  EXPECT_EQ(unconnected.send(1).error(), NimbrookError::channel_closed());
}

// A request that carries its own reply channel, as shard commands do.
struct Request {
  Sender<int> reply;
};

TEST(Channel, RequestsQueuedWhenTheReceiverGoesAwayCloseTheirReplyChannels) {
  auto [tx, rx] = unbounded_channel<Request>();
  auto [reply_tx, reply_rx] = one_slot_channel<int>();
  ASSERT_TRUE(tx.send(Request{std::move(reply_tx)}).has_value());
  // The server owns the receiver and drops it after 20 ms without receiving. That destroys the
  // queued Request and with it the only sender of the reply channel, which wakes the blocked
  // `reply_rx.recv()` with ChannelClosed.
  std::thread server([r = std::move(rx)]() mutable { std::this_thread::sleep_for(20ms); });
  // The caller blocks on the reply until the unserved request is destroyed.
  auto reply = reply_rx.recv();
  server.join();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind(), ErrorKind::ChannelClosed);
}

// A queued message may own a sender of its own channel; dropping the
// receiver must not deadlock on the channel's lock while destroying it.
struct SelfLink {
  std::shared_ptr<Sender<SelfLink>> back;
};

TEST(Channel, DroppingTheReceiverDestroysMessagesHoldingItsOwnSender) {
  auto [tx, rx] = unbounded_channel<SelfLink>();
  // A copy of `tx` travels inside a message of the same channel, so destroying the receiver
  // destroys a sender of that very channel.
  auto back = std::make_shared<Sender<SelfLink>>(tx);
  ASSERT_TRUE(tx.send(SelfLink{std::move(back)}).has_value());
  { auto drop = std::move(rx); }
  // `tx` is still alive here, so this failure comes from the receiver being gone.
  EXPECT_EQ(tx.send(SelfLink{}).error().kind(), ErrorKind::ChannelClosed);
}

TEST(Channel, TryRecvAndRecvUntilTellEmptyTimeoutAndClosedApart) {
  struct Row {
    const char* name;
    bool queue_value;
    bool drop_senders;
    std::expected<int, RecvError> try_result;
    std::expected<int, RecvError> until_result;
  };
  // Each row gives try_recv's result and recv_until's (5 ms deadline). With a live sender and
  // nothing queued, try_recv says Empty while recv_until waits and says Timeout. A queued 5 is
  // returned even with the senders gone, and only an empty channel with no sender is Closed.
  const Row rows[] = {
      {"idle", false, false, std::unexpected(RecvError::Empty),
       std::unexpected(RecvError::Timeout)},
      {"value", true, false, 5, 5},
      {"closed", false, true, std::unexpected(RecvError::Closed),
       std::unexpected(RecvError::Closed)},
      {"value then closed", true, true, 5, 5},
  };
  for (const Row& row : rows) {
    for (bool use_try : {true, false}) {
      auto [tx, rx] = unbounded_channel<int>();
      if (row.queue_value) {
        ASSERT_TRUE(tx.send(5).has_value());
      }
      if (row.drop_senders) { auto drop = std::move(tx); }
      auto got = use_try ? rx.try_recv() : rx.recv_until(deadline_in(5ms));
      EXPECT_EQ(got, use_try ? row.try_result : row.until_result)
          << row.name << (use_try ? " try_recv" : " recv_until");
    }
  }
}

TEST(Channel, RecvUntilWakesForAMessageOrTheLastSenderLeaving) {
  auto [tx, rx] = unbounded_channel<int>();
  // The thread owns the only sender: it sends 3 after 10 ms and drops the sender about 10 ms
  // later, when the lambda ends. The second recv_until must wake on that drop; the 5 s bound shows
  // it did not run to its 10 s deadline.
  std::thread producer([t = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(t.send(3).has_value());
    std::this_thread::sleep_for(10ms);
  });
  EXPECT_EQ(rx.recv_until(deadline_in(10s)).value(), 3);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_until(deadline_in(10s)).error(), RecvError::Closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  producer.join();
}

TEST(Channel, OneSlotSendWaitsUntilTheSlotIsTaken) {
  auto [tx, rx] = one_slot_channel<int>();
  ASSERT_TRUE(tx.send(1).has_value());
  std::atomic<bool> second_sent{false};
  // The thread gets its own copy of `tx`. Its send of 2 blocks while the slot still holds 1, so
  // after 20 ms it has not returned.
  std::thread sender([&, t = tx]() mutable {
    ASSERT_TRUE(t.send(2).has_value());
    second_sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(second_sent.load());
  EXPECT_EQ(rx.recv().value(), 1);
  EXPECT_EQ(rx.recv().value(), 2);
  sender.join();
  EXPECT_TRUE(second_sent.load());
}

TEST(Channel, OneSlotSendBlockedOnAFullSlotFailsWhenTheReceiverGoes) {
  auto [tx, rx] = one_slot_channel<int>();
  ASSERT_TRUE(tx.send(1).has_value());
  Status second;
  // `second` is written by the thread and read only after `join`. Its send blocks on the full slot
  // until dropping `rx` makes it fail.
  std::thread sender([&, t = tx]() mutable { second = t.send(2); });
  std::this_thread::sleep_for(20ms);
  { auto drop = std::move(rx); }
  sender.join();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), ErrorKind::ChannelClosed);
}

TEST(Channel, ManyProducersDeliverEveryMessageInPerProducerOrder) {
  constexpr int kProducers = 4;
  // A one-slot channel hands over every message: fewer keep the test short.
  for (auto [capacity, per_producer] : {std::pair<std::size_t, int>{0, 5000}, {1, 1000}}) {
    auto [tx, rx] = make_channel<std::pair<int, int>>(capacity);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([p, n = per_producer, t = tx]() mutable {
        for (int i = 0; i < n; ++i) ASSERT_TRUE(t.send({p, i}).has_value());
      });
    }
    { auto drop = std::move(tx); }
    std::vector<int> next(kProducers, 0);
    int total = 0;
    // Producers interleave freely, so only each producer's own sequence is checked, through
    // `next[p]`.
    while (auto msg = rx.recv()) {
      auto [p, i] = *msg;
      ASSERT_EQ(i, next[p]) << "producer " << p << " capacity " << capacity;
      ++next[p];
      ++total;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(total, kProducers * per_producer);
  }
}

TEST(Select, ReportsTheFirstReadyReceiverAcrossMessageTypes) {
  auto [stop_tx, stop_rx] = unbounded_channel<std::monostate>();
  auto [event_tx, event_rx] = unbounded_channel<std::string>();
  // Both receivers are empty and their senders live, so the deadline passes and nullopt comes
  // back; otherwise the result is the receiver's position in the argument list.
  EXPECT_EQ(select_until(deadline_in(1ms), stop_rx, event_rx), std::nullopt);

  ASSERT_TRUE(event_tx.send("e").has_value());
  EXPECT_EQ(select_until(deadline_in(1s), stop_rx, event_rx), 1u);
  ASSERT_TRUE(stop_tx.send({}).has_value());
  // select consumes nothing: the "e" is still queued, so after stop's message is taken, select
  // reports event_rx.
  EXPECT_EQ(select(stop_rx, event_rx), 0u);  // both ready: the first listed wins
  EXPECT_TRUE(stop_rx.try_recv().has_value());
  EXPECT_EQ(select(stop_rx, event_rx), 1u);
  EXPECT_EQ(event_rx.try_recv().value(), "e");

  { auto drop = std::move(stop_tx); }  // a closed receiver is ready too
  // `stop_rx` is now listed second and `event_rx` is empty, so index 1 means the closed receiver
  // was ready.
  EXPECT_EQ(select_until(deadline_in(1s), event_rx, stop_rx), 1u);
  EXPECT_EQ(stop_rx.try_recv().error(), RecvError::Closed);
}

TEST(Select, WakesWhenAnotherThreadSendsOrClosesBeforeTheDeadline) {
  for (bool close_instead : {false, true}) {
    auto [a_tx, a_rx] = unbounded_channel<int>();
    auto [b_tx, b_rx] = unbounded_channel<int>();
    // The thread owns `b_tx` and either sends 9 or just drops it when its lambda ends; either way
    // select must report `b_rx`, index 1.
    std::thread other([&, t = std::move(b_tx)]() mutable {
      std::this_thread::sleep_for(10ms);
      if (!close_instead) {
        ASSERT_TRUE(t.send(9).has_value());
      }
    });
    EXPECT_EQ(select_until(deadline_in(10s), a_rx, b_rx), 1u);
    other.join();
    auto got = b_rx.try_recv();
    if (close_instead) {
      EXPECT_EQ(got.error(), RecvError::Closed);
    } else {
      EXPECT_EQ(got.value(), 9);
    }
  }
}

TEST(Select, ConsumerSeesEveryMessageOfTwoBusyChannels) {
  constexpr int kEach = 20000;
  auto [a_tx, a_rx] = unbounded_channel<int>();
  auto [b_tx, b_rx] = unbounded_channel<int>();
  std::thread a([t = std::move(a_tx)]() mutable {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(t.send(i).has_value());
  });
  std::thread b([t = std::move(b_tx)]() mutable {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(t.send(i).has_value());
  });
  int next[2] = {0, 0};
  bool closed[2] = {false, false};
  while (!closed[0] || !closed[1]) {
    // A closed receiver is always ready, so select would keep reporting it; once one channel is
    // closed, the other is received from directly.
    std::size_t idx = closed[0] ? 1 : closed[1] ? 0 : select(a_rx, b_rx);
    auto got = idx == 0 ? a_rx.recv() : b_rx.recv();
    // recv fails here only when its channel is drained and every sender is gone.
    if (!got) {
      closed[idx] = true;
      continue;
    }
    ASSERT_EQ(*got, next[idx]);
    ++next[idx];
  }
  a.join();
  b.join();
  EXPECT_EQ(next[0], kEach);
  EXPECT_EQ(next[1], kEach);
}

}  // namespace
}  // namespace nimbrook::util
