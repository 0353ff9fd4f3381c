// The bounded message queue: any thread posts, one thread drains.
#include "ptypes/ptypes.h"

namespace pt {

// Links messages through their own next pointers, so posting allocates no node. One mutex guards
// head, tail and count; post waits on notFull and pop signals it after each removal. Handlers run
// outside the lock and may post.
msgqueue::msgqueue(int ilimit) : limit(ilimit > 0 ? ilimit : DEF_QUEUE_LIMIT) {}

msgqueue::~msgqueue() {
  while (message* m = pop()) delete m;
}

void msgqueue::post(message* msg) {
  if (msg == nullptr) return;
  msg->next = nullptr;
  std::unique_lock<std::mutex> guard(lock);
  notFull.wait(guard, [this] { return count < limit; });
  if (tail != nullptr)
    tail->next = msg;
  else
    head = msg;
  tail = msg;
  ++count;
}

void msgqueue::post(int id, pintptr param) { post(new message(id, param)); }

int msgqueue::get_count() const {
  std::lock_guard<std::mutex> guard(lock);
  return count;
}

message* msgqueue::pop() {
  std::lock_guard<std::mutex> guard(lock);
  message* m = head;
  if (m == nullptr) return nullptr;
  head = m->next;
  // Otherwise the next post would link onto a message already handed out.
  if (head == nullptr) tail = nullptr;
  m->next = nullptr;
  --count;
  notFull.notify_one();
  return m;
}

bool msgqueue::processone() {
  message* m = pop();
  if (m == nullptr) return false;
  // Frees the message even when msghandler throws.
  struct Deleter {
    message* m;
    ~Deleter() { delete m; }
  } owner{m};
  msghandler(*m);
  return true;
}

void msgqueue::processmsgs() {
  while (processone()) {
  }
}

void msgqueue::defhandler(message& msg) { msg.result = 0; }

}  // namespace pt
