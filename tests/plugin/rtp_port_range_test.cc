// The local RTP port range the instance takes from the environment, and the
// values it refuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "plugin/plugin_instance.h"
#include "support/host_capture.h"

namespace {

void SetOrUnset(const char* name, const char* value) {
  if (value != nullptr)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

TEST(RtpPortRange, FromTheEnvironmentOrTheDefaultWithALineForARefusedRange) {
  struct Case {
    const char* first;
    const char* count;
    uint16_t wantFirst;
    int32_t wantCount;
    bool refused;
  } cases[] = {
      {nullptr, nullptr, 50000, 1000, false},
      {"48000", "50", 48000, 50, false},
      {"48101", nullptr, 48100, 1000, false},  // rounded down to even
      {nullptr, "10", 50000, 10, false},
      {"65534", "1", 65534, 1, false},          // the last pair of the port space
      {"65534", "2", 50000, 1000, true},        // would pass 65535
      {"1000", "10", 50000, 1000, true},        // below the system's ports
      {"48000", "0", 50000, 1000, true},
      {"-48000", "10", 50000, 1000, true},
      {"48000x", "10", 50000, 1000, true},
      {"", "10", 50000, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first ? c.first : "-") + "/" + (c.count ? c.count : "-"));
    SetOrUnset("CORVANE_FIRST_RTP_PORT", c.first);
    SetOrUnset("CORVANE_RTP_PORT_COUNT", c.count);
    HostCapture host;
    CorvaneInstance instance;
    EXPECT_EQ(instance.GetFirstRtpPort(), c.wantFirst);
    EXPECT_EQ(instance.GetRtpPortCount(), c.wantCount);
    instance.OnOpen();
    EXPECT_EQ(host.Logged("refused; using 50000 and 1000 pairs"), c.refused);
  }
  unsetenv("CORVANE_FIRST_RTP_PORT");
  unsetenv("CORVANE_RTP_PORT_COUNT");
}

}  // namespace
