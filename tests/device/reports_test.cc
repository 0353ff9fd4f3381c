// The four event reports, byte for byte as the host receives them.
#include <gtest/gtest.h>

#include "plugin/reports.h"
#include "support/host_capture.h"

namespace {

// Unix seconds for the instant that kTestNowMs holds in milliseconds. The expected documents below
// spell the number out, so a change here must be made in them too.
const int32_t kT = 1798545600;

struct ReportCase {
  const char* label;
  // A plain function pointer, so the lambdas in the table cannot capture anything; each one
  // carries its arguments as constants.
  void (*send)();
  const char* document;
};

// Arguments run device, input or output, state, seconds, milliseconds: ReportMotion(12, 7, false,
// kT, 0) becomes Device 12, Input 7, Motion 0. The strings fix attribute order, the space before a
// closing slash and the bare XML declaration; Context appears in motion reports alone.
const ReportCase kReports[] = {
    {"motion on, device 3, input 0, 250 ms", [] { ReportMotion(3, 0, true, kT, 250); },
     "<?xml ?><Nexo><Devices ID=\"2686976\"><Device Number=\"3\"><Video><Input Number=\"0\" Motion=\"1\" "
     "Time=\"1798545600\" Milliseconds=\"250\" Context=\"0\" /></Video></Device></Devices></Nexo>"},
    {"motion off", [] { ReportMotion(12, 7, false, kT, 0); },
     "<?xml ?><Nexo><Devices ID=\"2686976\"><Device Number=\"12\"><Video><Input Number=\"7\" Motion=\"0\" "
     "Time=\"1798545600\" Milliseconds=\"0\" Context=\"0\" /></Video></Device></Devices></Nexo>"},
    // The Encoder carries Number 0 whatever the input.
    {"stream connected on input 5", [] { ReportChannelConnected(2, 5, true, kT, 999); },
     "<?xml ?><Nexo><Devices ID=\"2686976\"><Device Number=\"2\"><Codec><Encoder Number=\"0\"><Channel "
     "Number=\"5\" Connected=\"1\" Time=\"1798545600\" Milliseconds=\"999\" /></Encoder></Codec></Device>"
     "</Devices></Nexo>"},
    {"stream lost", [] { ReportChannelConnected(255, 0, false, kT, 0); },
     "<?xml ?><Nexo><Devices ID=\"2686976\"><Device Number=\"255\"><Codec><Encoder Number=\"0\"><Channel "
     "Number=\"0\" Connected=\"0\" Time=\"1798545600\" Milliseconds=\"0\" /></Encoder></Codec></Device>"
     "</Devices></Nexo>"},
    {"trigger input", [] { ReportTriggerInput(1, 3, true, kT, 10); },
     "<?xml ?><Nexo><Devices ID=\"2686976\"><Device Number=\"1\"><Trigger><Input Number=\"3\" Alarm=\"1\" "
     "Time=\"1798545600\" Milliseconds=\"10\" /></Trigger></Device></Devices></Nexo>"},
    {"alarm output", [] { ReportOutput(1, 0, false, kT, 10); },
     "<?xml ?><Nexo><Devices ID=\"2686976\"><Device Number=\"1\"><Trigger><Output Number=\"0\" Alarm=\"0\" "
     "Time=\"1798545600\" Milliseconds=\"10\" /></Trigger></Device></Devices></Nexo>"},
    // Time is a signed 32-bit decimal.
    {"time before 1970", [] { ReportOutput(1, 0, true, -5, 1); },
     "<?xml ?><Nexo><Devices ID=\"2686976\"><Device Number=\"1\"><Trigger><Output Number=\"0\" Alarm=\"1\" "
     "Time=\"-5\" Milliseconds=\"1\" /></Trigger></Device></Devices></Nexo>"},
};

TEST(Reports, EachReportIsOneCompactKind4DocumentWithAnAttributelessRoot) {
  for (const ReportCase& c : kReports) {
    SCOPED_TRACE(c.label);
    // The capture must exist before the report is sent, and a new one for each case keeps the
    // count at that case's records.
    HostCapture host;
    c.send();
    std::vector<CapturedRecord> records = host.Records();
    // Stops the test before records[0] is read from an empty vector; the remaining cases are then
    // not run.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind(), static_cast<uint64_t>(kRecordReport));
    EXPECT_EQ(records[0].raw.format, kFormatDocument);
    EXPECT_EQ(records[0].text(), c.document);
  }
}

}  // namespace
