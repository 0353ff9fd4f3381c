// The peer programs' runner: output lines with their stamps cut, standard
// input, the exit status, and a peer that goes when its test process dies.
#include "support/peer_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

bool HasLine(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const auto& line : lines)
    if (line == wanted) return true;
  return false;
}

// Gone, or a zombie nobody has reaped yet.
bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(PeerProcess, LinesInputAndExitStatus) {
  PeerProcess peer;
  std::string error;
  ASSERT_TRUE(peer.Spawn({"/bin/sh", "-c", "echo '12:00 ready'; read x; echo \"12:00 got $x\"; exit 3"}, "/dev/null",
                         true, 6, &error))
      << error;
  const auto has = [](const std::string& wanted) {
    return [wanted](const std::vector<std::string>& lines, bool) { return HasLine(lines, wanted); };
  };
  ASSERT_TRUE(peer.WaitUntil(has("ready"), 10000));
  ASSERT_TRUE(peer.Write("hello\n"));
  EXPECT_TRUE(peer.WaitUntil(has("got hello"), 10000));
  int status = 0;
  ASSERT_TRUE(peer.WaitExit(10000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  EXPECT_FALSE(peer.Running());
  EXPECT_EQ(peer.Lines(), (std::vector<std::string>{"ready", "got hello"}));
}

TEST(PeerProcess, StopEndsAPeerThatWouldRunOn) {
  PeerProcess peer;
  std::string error;
  ASSERT_TRUE(peer.Spawn({"/bin/sleep", "60"}, "/dev/null", false, 0, &error)) << error;
  const pid_t pid = peer.Pid();
  peer.Stop(SIGTERM);
  EXPECT_FALSE(peer.Running());
  EXPECT_TRUE(ProcessGone(pid));
}

// A test process that dies without stopping its peer (a crash, the SIGKILL
// of a timeout) must not leave the peer holding the test's address.
TEST(PeerProcess, APeerGoesWithItsTestProcess) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    close(report[0]);
    PeerProcess* peer = new PeerProcess;  // never stopped
    std::string error;
    pid_t pid = peer->Spawn({"/bin/sleep", "60"}, "/dev/null", false, 0, &error) ? peer->Pid() : -1;
    if (write(report[1], &pid, sizeof pid) != sizeof pid) _exit(1);
    // Give the peer time to exec before its parent dies.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(getpid(), SIGKILL);
  }
  close(report[1]);
  pid_t peerPid = -1;
  ASSERT_EQ(read(report[0], &peerPid, sizeof peerPid), static_cast<ssize_t>(sizeof peerPid));
  close(report[0]);
  ASSERT_GT(peerPid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(test, &status, 0), test);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ProcessGone(peerPid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const bool gone = ProcessGone(peerPid);
  if (!gone) kill(peerPid, SIGKILL);
  EXPECT_TRUE(gone) << "the peer outlived its test process";
}

}  // namespace
