// Joins a load driver send log with a reference host frame log and prints
// the send-to-host latency (bench/load_latency.h says how).
//
//   load_latency SEND_LOG FRAME_LOG
#include "bench/load_latency.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Appends one T per line and stops at the first line that parse refuses, a blank one included.
// Items read before it stay in out, so out is only complete when this returns true; an empty file
// gives true and adds nothing.
template <typename T, typename Parse>
bool ReadLines(const char* path, Parse parse, std::vector<T>* out) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) {
    fprintf(stderr, "load_latency: %s: %s\n", path, strerror(errno));
    return false;
  }
  char line[512];
  size_t number = 0;
  bool ok = true;
  while (fgets(line, sizeof line, f) != nullptr) {
    ++number;
    T item;
    if (!parse(line, &item)) {
      fprintf(stderr, "load_latency: %s line %zu is not a log line\n", path, number);
      ok = false;
      break;
    }
    out->push_back(item);
  }
  fclose(f);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: load_latency SEND_LOG FRAME_LOG\n");
    return 2;
  }
  std::vector<load_latency::SentFrame> sent;
  std::vector<load_latency::HostArrival> host;
  // The || stops at the first failure, so a bad send log means the frame log is not opened.
  if (!ReadLines(argv[1], load_latency::ParseSentLine, &sent) || !ReadLines(argv[2], load_latency::ParseHostLine, &host))
    return 1;
  // The temporary string lives until printf returns, which keeps c_str() valid.
  printf("%s\n", load_latency::Format(load_latency::Join(sent, host)).c_str());
  return 0;
}
