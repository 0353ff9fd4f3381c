// One row of the fault matrix: what a scenario did to the plug-in, how it
// came back, what the host saw, whether every delivered frame decoded to the
// encoder's pictures, and the process's memory and descriptors before the
// fault and after the recovery. Each scenario writes its row as a file of
// its own (tab-separated) so tests running side by side never interleave;
// tools/fault_matrix.sh prints the rows as one table.
#pragma once

#include <cstddef>
#include <string>

struct FaultRow {
  std::string scenario;        // short name, also the row's file name
  std::string fault;           // what was done, in a few words
  bool recovered = false;      // streaming (or the device) came back
  double recoverySeconds = -1; // from the end of the fault to the first good frame/report
  std::string clock;           // "real" or "simulated": which time recoverySeconds is in
  std::string hostSaw;         // reports and log lines, shortened
  size_t framesDelivered = 0;  // video frames the host received in the scenario
  size_t framesChecked = 0;    // of which FFmpeg decoded to the encoder's pictures
  size_t framesCorrupt = 0;    // delivered frames that did not
  long rssBeforeKb = 0;        // resident memory when the fault began
  long rssAfterKb = 0;         // after recovery (and the same streaming time)
  int fdsBefore = 0;           // descriptors open when the fault began
  int fdsAfter = 0;            // after recovery
  std::string note;
};

// Writes row to $CORVANE_FAULT_TABLE_DIR (default "fault_matrix" in the
// working directory) as <scenario>.tsv. Returns false (and says why on
// stderr) when the file cannot be written.
bool RecordFaultRow(const FaultRow& row);

// The long form of the matrix (CORVANE_FAULT_LONG=1): longer streaming
// around each fault, more repetitions. The test command runs the short form.
bool FaultMatrixLong();

// The process's resident set in KiB (/proc/self/statm), or -1.
long ResidentKb();
// Descriptors open in this process (/proc/self/fd), or -1.
int OpenDescriptors();
