// The bounded message queue: FIFO order, ownership of messages, and a full
// queue holding its posters until the draining thread makes room.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ptypes/ptypes.h"

namespace {

// Counts its own destruction, so tests can see who deleted it and when.
struct Counted : pt::message {
  Counted(int id, pt::pintptr param, std::atomic<int>* deleted) : message(id, param), deleted(deleted) {}
  ~Counted() override { ++*deleted; }
  std::atomic<int>* deleted;
};

class RecordingQueue : public pt::msgqueue {
 public:
  explicit RecordingQueue(int limit = pt::DEF_QUEUE_LIMIT) : msgqueue(limit) {}
  std::vector<std::pair<int, pt::pintptr>> handled;
  int throwOnId = -1;
  std::atomic<int>* deletedAtHandling = nullptr;
  std::vector<int> deletedSeen;
  using msgqueue::defhandler;

 protected:
  void msghandler(pt::message& msg) override {
    handled.emplace_back(msg.id, msg.param);
    if (deletedAtHandling != nullptr) deletedSeen.push_back(deletedAtHandling->load());
    if (msg.id == throwOnId) throw std::runtime_error("handler failed");
    if (msg.id == 99) defhandler(msg);
  }
};

// Polls a condition for a bounded real time.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(MsgQueue, HandlesInPostingOrderAndDeletesAfterHandling) {
  std::atomic<int> deleted{0};
  RecordingQueue queue;
  queue.deletedAtHandling = &deleted;
  for (int i = 1; i <= 5; ++i) queue.post(new Counted(i % 2 + 1, i * 10, &deleted));
  queue.post(7, 70);
  EXPECT_EQ(queue.get_count(), 6);
  EXPECT_EQ(deleted.load(), 0);
  queue.processmsgs();
  EXPECT_EQ(queue.get_count(), 0);
  ASSERT_EQ(queue.handled.size(), 6u);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(queue.handled[i - 1], std::make_pair(i % 2 + 1, pt::pintptr(i * 10)));
  EXPECT_EQ(queue.handled[5], std::make_pair(7, pt::pintptr(70)));
  // Each message was alive while handled and deleted right after.
  EXPECT_EQ(queue.deletedSeen, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(deleted.load(), 5);
  EXPECT_FALSE(queue.processone());
}

TEST(MsgQueue, DestroyingTheQueueDeletesWaitingMessagesUnhandled) {
  std::atomic<int> deleted{0};
  {
    RecordingQueue queue;
    for (int i = 0; i < 3; ++i) queue.post(new Counted(1, i, &deleted));
    ASSERT_TRUE(queue.processone());
    EXPECT_EQ(deleted.load(), 1);
    EXPECT_EQ(queue.handled.size(), 1u);
  }
  EXPECT_EQ(deleted.load(), 3);
}

TEST(MsgQueue, AThrowingHandlerStillDeletesItsMessageAndKeepsTheRest) {
  std::atomic<int> deleted{0};
  RecordingQueue queue;
  queue.throwOnId = 2;
  queue.post(new Counted(1, 0, &deleted));
  queue.post(new Counted(2, 0, &deleted));
  queue.post(new Counted(3, 0, &deleted));
  EXPECT_THROW(queue.processmsgs(), std::runtime_error);
  EXPECT_EQ(deleted.load(), 2);
  EXPECT_EQ(queue.get_count(), 1);
  queue.processmsgs();
  EXPECT_EQ(deleted.load(), 3);
  ASSERT_EQ(queue.handled.size(), 3u);
  EXPECT_EQ(queue.handled[2].first, 3);
}

TEST(MsgQueue, DefaultHandlerAndLimit) {
  RecordingQueue queue;
  EXPECT_EQ(queue.get_limit(), 5000);
  EXPECT_EQ(RecordingQueue(0).get_limit(), pt::DEF_QUEUE_LIMIT);
  EXPECT_EQ(RecordingQueue(3).get_limit(), 3);
  pt::message m(99, 5);
  m.result = 42;
  queue.defhandler(m);
  EXPECT_EQ(m.result, 0);
}

// A poster at the limit waits until the draining thread has handled a
// message, then its message joins the end of the queue.
TEST(MsgQueue, FullQueueBlocksThePosterUntilDrained) {
  RecordingQueue queue(3);
  for (int i = 1; i <= 3; ++i) queue.post(1, i);
  std::atomic<bool> started{false}, posted{false};
  std::thread poster([&] {
    started = true;
    queue.post(1, 4);
    posted = true;
  });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  // It stays blocked while the queue is full (a short bounded look).
  EXPECT_FALSE(Eventually([&] { return posted.load(); }, std::chrono::milliseconds(50)));
  EXPECT_EQ(queue.get_count(), 3);
  ASSERT_TRUE(queue.processone());
  EXPECT_TRUE(Eventually([&] { return posted.load(); }));
  poster.join();
  EXPECT_EQ(queue.get_count(), 3);
  queue.processmsgs();
  ASSERT_EQ(queue.handled.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(queue.handled[i].second, i + 1);
}

// Several posters against a small limit while one thread drains: nothing is
// lost or duplicated and each poster's messages keep their order.
TEST(MsgQueue, ConcurrentPostersAgainstASmallLimit) {
  constexpr int kPosters = 4, kEach = 2000;
  RecordingQueue queue(8);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&queue, p] {
      for (int i = 0; i < kEach; ++i) queue.post(p + 1, i);
    });
  std::atomic<bool> done{false};
  std::thread drain([&] {
    while (!done || queue.get_count() != 0) {
      queue.processmsgs();
      std::this_thread::yield();
    }
  });
  for (auto& t : posters) t.join();
  done = true;
  drain.join();
  ASSERT_EQ(queue.handled.size(), size_t(kPosters * kEach));
  std::vector<pt::pintptr> next(kPosters + 1, 0);
  for (const auto& h : queue.handled) {
    ASSERT_EQ(h.second, next[h.first]) << "poster " << h.first;
    ++next[h.first];
  }
}

}  // namespace
