// tools/install_deps.sh with stand-in dpkg-query and apt-get first in PATH:
// a package reported missing is installed through apt-get calls that wait
// for the package locks, and a lock held by another process is announced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  chmod(path.c_str(), 0755);
}

class InstallDeps : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/install_deps_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ + "/bin");
    // Nothing is installed; apt-get only notes how it was called.
    WriteScript(dir_ + "/bin/dpkg-query", "exit 1\n");
    WriteScript(dir_ + "/bin/apt-get", "echo \"$*\" >> '" + dir_ + "/apt-get.calls'\n");
    std::ofstream(dir_ + "/lock").close();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the script; returns its exit status, output_ holds what it printed.
  int Run() {
    const std::string line = "PATH='" + dir_ + "/bin':\"$PATH\" CORVANE_APT_LOCK_FILES='" + dir_ +
                             "/lock' bash '" + CORVANE_SOURCE_DIR + "/tools/install_deps.sh' > '" + dir_ +
                             "/out.txt' 2>&1";
    const int status = system(line.c_str());
    output_ = ReadAll(dir_ + "/out.txt");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_, output_;
};

TEST_F(InstallDeps, AptWaitsForTheLockAndSaysSoWhileAnotherHoldsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "the script installs only as root";
  {
    SCOPED_TRACE("lock free");
    ASSERT_EQ(Run(), 0) << output_;
    EXPECT_EQ(output_.find("waiting"), std::string::npos) << output_;
  }
  // Held as apt and dpkg hold theirs: an fcntl write lock.
  const int fd = open((dir_ + "/lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);
  {
    SCOPED_TRACE("lock held");
    ASSERT_EQ(Run(), 0) << output_;
    EXPECT_NE(output_.find("another apt or dpkg holds the package lock; waiting for it"), std::string::npos)
        << output_;
  }
  close(fd);

  std::istringstream calls(ReadAll(dir_ + "/apt-get.calls"));
  std::string call;
  int count = 0;
  while (std::getline(calls, call)) {
    ++count;
    EXPECT_EQ(call.rfind("-o DPkg::Lock::Timeout=600 ", 0), 0u) << call;
  }
  EXPECT_EQ(count, 4);  // update and install, twice
}

}  // namespace
