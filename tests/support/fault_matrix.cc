// Fault-matrix rows written as one tab-separated file per scenario.
#include "support/fault_matrix.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace {

// Tabs and line ends would break the row apart.
std::string Cell(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace

bool RecordFaultRow(const FaultRow& row) {
  const char* env = getenv("CORVANE_FAULT_TABLE_DIR");
  // A variable set to the empty string counts as unset; the mkdir below would otherwise fail on an
  // empty path.
  const std::string dir = env != nullptr && *env != '\0' ? env : "fault_matrix";
  // Scenarios share the directory, so finding it already there is fine. Only the last path
  // component is created.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "fault matrix: cannot make %s: %s\n", dir.c_str(), strerror(errno));
    return false;
  }
  std::string name = row.scenario;
  // A slash would point into a subdirectory. "a b" and "a/b" both become a_b.tsv, so scenario
  // names must differ in more than these characters.
  for (char& c : name)
    if (c == '/' || c == ' ' || c == '\t') c = '_';
  const std::string path = dir + "/" + name + ".tsv";
  std::ofstream out(path, std::ios::trunc);
  char recovery[32];
  // A negative time, the field's default, means none was measured and prints as "-"; 2.5 with
  // clock "real" prints as "2.5 s real".
  if (row.recoverySeconds >= 0)
    snprintf(recovery, sizeof recovery, "%.1f s %s", row.recoverySeconds, row.clock.c_str());
  else
    snprintf(recovery, sizeof recovery, "-");
  out << Cell(row.scenario) << '\t' << Cell(row.fault) << '\t' << (row.recovered ? "yes" : "NO") << '\t' << recovery
      << '\t' << Cell(row.hostSaw) << '\t' << row.framesDelivered << '\t' << row.framesChecked << '\t'
      << row.framesCorrupt << '\t' << (row.rssAfterKb - row.rssBeforeKb) << '\t' << row.fdsBefore << "->"
      << row.fdsAfter << '\t' << Cell(row.note) << '\n';
  // Closing flushes the buffered row, so the check below also catches a write that fails only now,
  // as on a full disk.
  out.close();
  if (!out) {
    fprintf(stderr, "fault matrix: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

bool FaultMatrixLong() {
  const char* env = getenv("CORVANE_FAULT_LONG");
  return env != nullptr && strcmp(env, "1") == 0;
}

long ResidentKb() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long size = 0, resident = 0;
  const int got = fscanf(f, "%ld %ld", &size, &resident);
  fclose(f);
  if (got != 2) return -1;
  // statm counts pages: with 4096-byte pages, 250 resident pages give 250 * 4 = 1000 KiB.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int OpenDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory's own descriptor
}
