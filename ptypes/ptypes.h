// The subset of the PTypes library the plug-in uses: a bounded message queue,
// date-time values (milliseconds since 0001-01-01, -1 invalid), psleep and the
// socket-name helpers. Same names and behaviour, built on the standard library
// and POSIX.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

namespace pt {

typedef intptr_t pintptr;

// ---- Date and time ---------------------------------------------------------

typedef long long datetime;
const datetime invdatetime = -1;

// Current time on the date-time scale. With utc false the local time zone is
// applied. Reads the plug-in's clock, so tests can freeze it.
datetime now(bool utc = true);

bool isleapyear(int year);
int daysinmonth(int year, int month);
bool isdatevalid(int year, int month, int day);
bool istimevalid(int hour, int min, int sec, int msec = 0);
// A value is valid from 0001-01-01 up to the end of 9999-12-31.
bool isvalid(datetime d);

// Midnight of the given day, or invdatetime for an impossible date.
datetime encodedate(int year, int month, int day);
bool decodedate(datetime d, int& year, int& month, int& day);
// A span within one day, or invdatetime when a field is out of range.
datetime encodetime(int hour, int min, int sec, int msec = 0);
bool decodetime(datetime d, int& hour, int& min, int& sec, int& msec);
bool decodetime(datetime d, int& hour, int& min, int& sec);
int dayofweek(datetime d);  // 0 Sunday .. 6 Saturday

datetime utodatetime(time_t u);
// strftime-style formatting of a date-time value; empty for an invalid one.
std::string dttostring(datetime d, const char* fmt);

// ---- Sleeping --------------------------------------------------------------

// Sleeps; while the plug-in's clock is frozen it advances the clock instead.
void psleep(unsigned int milliseconds);

// ---- Message queue ---------------------------------------------------------

const int DEF_QUEUE_LIMIT = 5000;

class message {
 public:
  message* next = nullptr;
  int id;
  pintptr param;
  pintptr result = 0;
  explicit message(int iid, pintptr iparam = 0) : id(iid), param(iparam) {}
  virtual ~message() {}
};

// A FIFO of messages handled on the thread that calls processmsgs. post()
// blocks while `limit` messages wait. The queue owns every posted message and
// deletes it after it is handled, or unhandled when the queue is destroyed.
class msgqueue {
 public:
  explicit msgqueue(int limit = DEF_QUEUE_LIMIT);
  virtual ~msgqueue();
  msgqueue(const msgqueue&) = delete;
  msgqueue& operator=(const msgqueue&) = delete;

  void post(message* msg);
  void post(int id, pintptr param = 0);
  int get_count() const;
  int get_limit() const { return limit; }

  // Handles every message that waits, including those posted meanwhile, and
  // returns when the queue is empty.
  void processmsgs();
  // Handles one message if one waits; returns whether it did.
  bool processone();

 protected:
  virtual void msghandler(message& msg) = 0;
  void defhandler(message& msg);

 private:
  message* pop();

  const int limit;
  mutable std::mutex lock;
  std::condition_variable notFull;
  message* head = nullptr;
  message* tail = nullptr;
  int count = 0;
};

// ---- Socket names ----------------------------------------------------------

class ipaddress {
 public:
  union {
    unsigned char data[4];
    uint32_t ldata;  // network byte order
  };
  ipaddress() : ldata(0xffffffff) {}
  ipaddress(uint32_t a) : ldata(a) {}
  ipaddress(int a, int b, int c, int d);
  bool operator==(const ipaddress& o) const { return ldata == o.ldata; }
  bool operator!=(const ipaddress& o) const { return ldata != o.ldata; }
};

const ipaddress ipnone(0xffffffff);
const ipaddress ipany(0);

class ippeerinfo {
 public:
  ipaddress ip = ipnone;
  std::string host;
  int port = 0;
  ippeerinfo() {}
  ippeerinfo(ipaddress iip, const std::string& ihost, int iport) : ip(iip), host(ihost), port(iport) {}
};

// Dotted-quad text of an address.
std::string iptostring(ipaddress ip);
// The local IPv4 address and port of a socket; false when it has none.
bool psockname(int handle, ippeerinfo& info);

}  // namespace pt
