// The refhost command line: its exit status and its dump folder, run against
// the stand-in module, which takes the "configuration" file as a command.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

// Runs the refhost program through the shell and checks its exit status, its printed summary and
// its dump files. Run writes the command to a file and passes it as the configuration to RunWith,
// which sends both output streams to out.txt and reads them into output_, replacing the text of
// the run before. Command, output, work folder and dump all live in the temporary folder dir_,
// made new for each test and deleted after it. The tests expect status 0 for a clean run, 1 for a
// protocol violation and 2 for input that cannot be used or a file that cannot be written.
class RefhostCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/refhost_cli_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs refhost with the command in a config file; returns its exit status.
  int Run(const std::string& command, const std::string& extra) {
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // refhost reads it.
    std::ofstream(dir_ + "/command.txt") << command;
    return RunWith("--module " + std::string(REFHOST_FAKE_MODULE_PATH) + " --config " + dir_ + "/command.txt " + extra);
  }
  // Runs refhost with these arguments (and a short run in a work folder).
  int RunWith(const std::string& arguments) {
    std::string line = std::string(CORVANE_REFHOST_PATH) + " " + arguments + " --seconds 0.2 --workdir " + dir_ +
                       "/work > " + dir_ + "/out.txt 2>&1";
    // system gives a wait status, not an exit code. An end by signal is turned into -1 below,
    // which no test expects, so it cannot pass for a normal exit.
    int status = system(line.c_str());
    std::ifstream in(dir_ + "/out.txt");
    output_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_, output_;
};

TEST_F(RefhostCli, CleanRunSummarisesAndDumps) {
  ASSERT_EQ(Run("frames", "--dump " + dir_ + "/dump"), 0) << output_;
  EXPECT_NE(output_.find("0x290100 video: 3 frames (I 1, P 2, B 0), 1700 bytes"), std::string::npos) << output_;
  EXPECT_NE(output_.find("0x290110 audio: 1 frames"), std::string::npos) << output_;
  // The module sends this element without the space before the slash; the summary prints documents
  // in its own layout, so the text to look for differs from what was sent.
  EXPECT_NE(output_.find("<Module Name=\"Fake\" />"), std::string::npos) << output_;
  EXPECT_NE(output_.find("== protocol violations: 0"), std::string::npos) << output_;
  EXPECT_TRUE(fs::is_directory(dir_ + "/work"));

  std::set<std::string> names;
  // A folder is listed in no fixed order; the set makes the comparison independent of it.
  for (const auto& entry : fs::directory_iterator(dir_ + "/dump")) names.insert(entry.path().filename());
  // Each name holds the record's sequence number, its kind and the stream address in hex. One
  // numbering runs through all kinds: the announcement from Open is 1, the three pictures are 2 to
  // 4 and the audio frame is 5. Comparing whole sets also catches a file too many.
  const std::set<std::string> expected = {"000001-config-290000.xml", "000002-video-290100.bin",
                                          "000003-video-290100.bin",  "000004-video-290100.bin",
                                          "000005-audio-290110.bin",  "log.tsv",
                                          "frames.tsv",               "health.tsv"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(fs::file_size(dir_ + "/dump/000002-video-290100.bin"), 1000u);
  EXPECT_NE(output_.find("dump: 1 documents and 4 frames written to " + dir_ +
                         "/dump, one file each, with the log in log.tsv, the frame records in frames.tsv and the "
                         "latest health line of each stream in health.tsv"),
            std::string::npos)
      << output_;
  std::ifstream index(dir_ + "/dump/frames.tsv");
  std::string header, first;
  std::getline(index, header);
  std::getline(index, first);
  // The row belongs to 000002-video: sequence number 2, 1000 bytes, the time as 1700000000 seconds
  // and 250 milliseconds, frame type 1 for a key frame, flags 0x04 and media code 8.
  EXPECT_EQ(first, "2\tvideo\t0x290100\t1000\t1700000000\t250\t1\t0x04\t8\t3");
}

// The frame log: a line per video frame (the audio frame is not one), in
// order, with the wall-clock time of its callback, taken during the run.
TEST_F(RefhostCli, FrameLogHasEveryVideoFrameWithItsCallbackTime) {
  const auto WallNs = [] {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
  };
  const int64_t before = WallNs();
  ASSERT_EQ(Run("frames", "--frame-log " + dir_ + "/frames.txt"), 0) << output_;
  const int64_t after = WallNs();
  std::ifstream in(dir_ + "/frames.txt");
  std::string address;
  unsigned code = 0;
  int64_t timeMs = 0, calledNs = 0, previousNs = 0;
  int lines = 0;
  while (in >> address >> code >> timeMs >> calledNs) {
    SCOPED_TRACE(lines);
    EXPECT_EQ(address, "0x290100");
    EXPECT_EQ(code, 8u);
    EXPECT_EQ(timeMs, 1700000000250);
    EXPECT_GT(calledNs, before);
    EXPECT_LT(calledNs, after);
    EXPECT_GE(calledNs, previousNs);
    previousNs = calledNs;
    ++lines;
  }
  EXPECT_TRUE(in.eof());
  EXPECT_EQ(lines, 3);
  // A log that cannot be written fails the run, with its reason.
  EXPECT_EQ(Run("frames", "--frame-log " + dir_ + "/missing/frames.txt"), 2) << output_;
  EXPECT_NE(output_.find("refhost: cannot write " + dir_ + "/missing/frames.txt: No such file or directory"),
            std::string::npos)
      << output_;
}

// The latest health line of each stream, in the summary and in the dump.
TEST_F(RefhostCli, SummaryAndDumpShowTheLatestHealthOfEachStream) {
  ASSERT_EQ(Run("health", "--dump " + dir_ + "/dump"), 0) << output_;
  EXPECT_NE(output_.find("== stream health: 2 streams, the latest line of each\n"
                         "  127.0.43.20 stream 0x290100 video health at close: packets 1500 lost 7 duplicates 2, "
                         "frames 420 dropped 3, jitter 1.3 ms, reconnects 1, last error RTSPSocket closed by peer "
                         "(2 lines)\n"
                         "  127.0.43.20 stream 0x290110 audio health: packets 50 lost 1 duplicates 0, frames 49 "
                         "dropped 0, jitter 12.0 ms, reconnects 0, last error none (1 line)\n"),
            std::string::npos)
      << output_;
  // Under each stream of the camera, with or without frames.
  EXPECT_NE(output_.find("    video 0x290100: 1 frames"), std::string::npos) << output_;
  // The one frame above is what refhost received, while 420 is the module's own figure from its
  // health line; the two are not meant to agree.
  EXPECT_NE(output_.find("      health at close: packets 1500, lost 7, duplicates 2; frames 420, dropped 3; jitter "
                         "1.3 ms; reconnects 1; last error: RTSPSocket closed by peer\n"),
            std::string::npos)
      << output_;
  // A stream known only from its health line is still listed, with "no frames" in place of a
  // count.
  EXPECT_NE(output_.find("    audio 0x290110: no frames\n      health: packets 50, lost 1, duplicates 0; frames 49, "
                         "dropped 0; jitter 12.0 ms; reconnects 0; last error: none\n"),
            std::string::npos)
      << output_;
  std::ifstream in(dir_ + "/dump/health.tsv");
  std::string header, video, audio, more;
  std::getline(in, header);
  std::getline(in, video);
  std::getline(in, audio);
  // Three health lines came, two for video and one for audio, but only the latest of each stream
  // gets a row, so nothing may follow the second.
  EXPECT_FALSE(std::getline(in, more));
  // The fourth column is 1 for a line written at close and 0 otherwise; the last one counts the
  // health lines of that stream, 2 here and 1 for audio.
  EXPECT_EQ(video, "127.0.43.20\t0x290100\tvideo\t1\t1500\t7\t2\t420\t3\t1.3\t1\tRTSPSocket closed by peer\t2");
  EXPECT_EQ(audio, "127.0.43.20\t0x290110\taudio\t0\t50\t1\t0\t49\t0\t12.0\t0\tnone\t1");
}

TEST_F(RefhostCli, SummaryHidesPasswordsAndTheDumpKeepsThem) {
  ASSERT_EQ(Run("documents", "--dump " + dir_ + "/dump"), 0) << output_;
  EXPECT_EQ(output_.find("s3cret"), std::string::npos) << output_;
  EXPECT_NE(output_.find("<Device Number=\"1\" username=\"op\" password=\"(hidden)\" />"), std::string::npos)
      << output_;
  // Record 1 is the announcement from Open, so the documents of this command follow it; the one
  // with the password is the fourth record.
  std::ifstream in(dir_ + "/dump/000004-config-290000.xml");
  std::string dumped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(dumped.find("password=\"s3cret\""), std::string::npos) << dumped;
}

// Without --echo or --dump: the announcement, the reports and the device
// list in a line each, the log's warnings only; no document whole.
TEST_F(RefhostCli, DefaultSummaryIsOneLinePerReport) {
  ASSERT_EQ(Run("motion", ""), 0) << output_;
  EXPECT_NE(output_.find("module announcement: Fake\n"), std::string::npos) << output_;
  EXPECT_NE(output_.find("== reports: 1, one line each\n  device 1 Video Input 0 Motion=1 at 22:13:20.250 UTC\n"),
            std::string::npos)
      << output_;
  EXPECT_NE(output_.find("== log: 1 lines (trace 1, notice 0, warning 0, error 0, critical 0), warnings and worse "
                         "(every line: --echo, or log.tsv with --dump):\n  (none)\n"),
            std::string::npos)
      << output_;
  EXPECT_EQ(output_.find("<Nexo"), std::string::npos) << output_;
  EXPECT_EQ(output_.find("Read thread exiting"), std::string::npos) << output_;
  // --echo keeps the rest.
  ASSERT_EQ(Run("motion", "--echo"), 0) << output_;
  EXPECT_NE(output_.find("<Module Name=\"Fake\" />"), std::string::npos) << output_;
  EXPECT_NE(output_.find("Motion=\"1\""), std::string::npos) << output_;
  EXPECT_NE(output_.find("  trace    Plug-in Read thread exiting."), std::string::npos) << output_;
}

// Without --workdir the module runs in a fresh folder of its own, shown,
// and removed at the end: nothing lands where refhost was started.
TEST_F(RefhostCli, DefaultWorkingDirectoryIsFreshAndRemoved) {
  fs::create_directory(dir_ + "/here");
  std::ofstream(dir_ + "/command.txt") << "cwd";
  const std::string line = "cd " + dir_ + "/here && " + CORVANE_REFHOST_PATH + " --module " +
                           REFHOST_FAKE_MODULE_PATH + " --config ../command.txt --echo --seconds 0.2 > " + dir_ +
                           "/out.txt 2>&1";
  ASSERT_EQ(system(line.c_str()), 0);
  std::ifstream in(dir_ + "/out.txt");
  output_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const std::string shown = "refhost: working directory ";
  const size_t at = output_.find(shown);
  ASSERT_NE(at, std::string::npos) << output_;
  const std::string workdir = output_.substr(at + shown.size(), output_.find(' ', at + shown.size()) - at - shown.size());
  EXPECT_EQ(workdir.rfind("/tmp/refhost.", 0), 0u) << workdir;
  EXPECT_NE(output_.find("cwd " + workdir + "\n"), std::string::npos) << output_;
  EXPECT_FALSE(fs::exists(workdir));
  EXPECT_TRUE(fs::is_empty(dir_ + "/here"));
}

// The restart a --when-identified configuration causes is marked as the
// host's where the user reads it: the warning, the camera, its health.
TEST_F(RefhostCli, RestartTheHostAskedForIsMarked) {
  std::ofstream(dir_ + "/audio.xml") << "<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"1\"><Codec><Encoder>"
                                        "<AudioChannel Number=\"0\" Enabled=\"1\"/></Encoder></Codec></Device>"
                                        "</Devices></Nexo>";
  ASSERT_EQ(Run("health", "--when-identified " + dir_ + "/audio.xml"), 0) << output_;
  EXPECT_NE(output_.find("  warning  127.0.43.20 RTSPSocket closed   <- the restart the host asked for "
                         "(--when-identified), not a fault\n"),
            std::string::npos)
      << output_;
  EXPECT_NE(output_.find("    restart the host asked for: the --when-identified configuration at "), std::string::npos)
      << output_;
  EXPECT_NE(output_.find("; reconnects 1 (1 the host asked for); last error: RTSPSocket closed\n"), std::string::npos)
      << output_;
  // Without it, the same warning is not marked.
  ASSERT_EQ(Run("health", ""), 0) << output_;
  EXPECT_EQ(output_.find("the host asked for"), std::string::npos) << output_;
}

// Without --dump a long run keeps the latest lines and documents only: ten
// times the records cost no more memory. (Under a sanitizer the allocator
// keeps freed memory a while: only the plain build compares.)
TEST_F(RefhostCli, LongRunKeepsBoundedMemory) {
  auto peak = [this](const std::string& command) -> long {
    EXPECT_EQ(Run(command, ""), 0) << output_.substr(0, 2000);
    const std::string key = "refhost peak resident memory: ";
    const size_t at = output_.find(key);
    return at == std::string::npos ? -1 : std::stol(output_.substr(at + key.size()));
  };
  const long small = peak("flood 10000");
  EXPECT_NE(output_.find("== reports: 10000, one line each\n  (the first "), std::string::npos);
  const long large = peak("flood 100000");
  EXPECT_NE(output_.find("== log: 100001 lines (trace 100001,"), std::string::npos);
  EXPECT_NE(output_.find("0x290100 video: 100000 frames"), std::string::npos);
  printf("peak resident memory: %ld KiB after 30,000 records, %ld KiB after 300,000\n", small, large);
  ASSERT_GT(small, 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "memory is compared in the plain build";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "memory is compared in the plain build";
#endif
#endif
  EXPECT_LT(large, small + 4096) << "refhost's memory grew with the records it received";
}

TEST_F(RefhostCli, ViolationMakesTheExitStatusNonZero) {
  EXPECT_EQ(Run("release-twice", ""), 1) << output_;
  EXPECT_NE(output_.find("released twice"), std::string::npos) << output_;
}

// A buffer the module still holds at Unload is the host's to take back:
// shown in the summary, not a violation.
TEST_F(RefhostCli, BufferStillQueuedAtUnloadIsShownNotAViolation) {
  ASSERT_EQ(Run("release-never", ""), 0) << output_;
  // The figures must add up: 1 taken is 0 released plus 1 still queued.
  EXPECT_NE(output_.find("== buffers: 1 taken, 0 released, 1 still queued at Unload (deleted unhandled: the "
                         "host's to reclaim)"),
            std::string::npos)
      << output_;
  EXPECT_NE(output_.find("== protocol violations: 0"), std::string::npos) << output_;
}

// A configuration that cannot be used stops refhost before it loads the
// module, with the reason.
TEST_F(RefhostCli, UnusableConfigurationIsRefusedWithItsReason) {
  fs::create_directory(dir_ + "/folder");
  std::ofstream(dir_ + "/empty.xml").close();
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {dir_ + "/missing.xml", "No such file or directory"},
      {dir_ + "/folder", "it is a directory, not a file"},
      {dir_ + "/empty.xml", "the file is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Calls RunWith directly, since Run would write a usable command file and name that as the
    // configuration.
    EXPECT_EQ(RunWith("--module " + std::string(REFHOST_FAKE_MODULE_PATH) + " --config " + c.path), 2) << output_;
    EXPECT_NE(output_.find("refhost: cannot use --config " + c.path + ": " + c.reason), std::string::npos) << output_;
    EXPECT_EQ(output_.find("== module"), std::string::npos) << output_;
  }
}

// A module that does not load gets its reason and nothing else: no summary
// of records (and fill bytes) that never came.
TEST_F(RefhostCli, ModuleThatDoesNotLoadShowsOnlyTheReason) {
  EXPECT_EQ(RunWith("--module " + dir_ + "/libNothing.so"), 2);
  EXPECT_NE(output_.find("cannot load module " + dir_ + "/libNothing.so: "), std::string::npos) << output_;
  EXPECT_NE(output_.find("No such file or directory"), std::string::npos) << output_;
  EXPECT_EQ(output_.find("LoadInfo"), std::string::npos) << output_;
  // The summary's headings begin with "== ", so this rules out all of them at once.
  EXPECT_EQ(output_.find("== "), std::string::npos) << output_;
}

TEST_F(RefhostCli, DumpFileThatCannotBeWrittenIsNamedWithItsReason) {
  fs::create_directories(dir_ + "/dump/log.tsv");  // a folder in the file's place
  // The run itself is clean, yet the status is 2 because the dump is incomplete. A folder in the
  // way stops the write even for root, which missing permissions would not.
  EXPECT_EQ(Run("frames", "--dump " + dir_ + "/dump"), 2) << output_;
  EXPECT_NE(output_.find("refhost: cannot write " + dir_ + "/dump/log.tsv: Is a directory"), std::string::npos)
      << output_;
  // One file that fails must not keep the others from being written.
  EXPECT_TRUE(fs::is_regular_file(dir_ + "/dump/frames.tsv"));
}

// Held descriptors put the module's own above select's limit; the run is the
// same otherwise.
TEST_F(RefhostCli, HeldDescriptorsAreOpenWhileTheModuleRuns) {
  // select can handle descriptors below 1024 on Linux; with 1100 held, those opened later come out
  // above that.
  ASSERT_EQ(Run("frames", "--hold-fds 1100"), 0) << output_;
  EXPECT_NE(output_.find("refhost: holding 1100 descriptors, "), std::string::npos) << output_;
  EXPECT_NE(output_.find("0x290100 video: 3 frames (I 1, P 2, B 0), 1700 bytes"), std::string::npos) << output_;
  // A negative number, something that is no number, and a count too large to be accepted.
  for (const char* bad : {"-1", "x", "2000000"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Run("frames", std::string("--hold-fds ") + bad), 2) << output_;
  }
}

TEST_F(RefhostCli, UnusableModuleOrArgumentsExitTwo) {
  // The exit code sits in the second byte of the wait status: exit 2 comes back as 512, and 512 >>
  // 8 is 2. An end by signal would give 0 here and fail the check.
  EXPECT_EQ(system((std::string(CORVANE_REFHOST_PATH) + " --module /nonexistent.so >/dev/null 2>&1").c_str()) >> 8,
            2);
  EXPECT_EQ(system((std::string(CORVANE_REFHOST_PATH) + " --seconds x >/dev/null 2>&1").c_str()) >> 8, 2);
}

}  // namespace
