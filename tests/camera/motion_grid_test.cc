// Motion windows between host coordinates and the camera's 80 x 60 cells:
// both conversions with the grid edges, the round trip, the request for a
// host list and the windows read back from a status.
#include "camera/motion_grid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera/corvane_device.h"
#include "camera/corvane_input.h"
#include "camera_status_fixture.h"
#include "support/host_capture.h"

namespace {

// Thresholds default to 0, so tests that look only at edges or send only exclude windows can leave
// them out. Edges run from 0 to 10000 across the picture in both directions, and nothing is
// checked here, so callers can build inverted or oversized windows on purpose.
MotionWindow Window(bool include, uint32_t left, uint32_t top, uint32_t right, uint32_t bottom,
                    int32_t percentage = 0, int32_t sensitivity = 0) {
  MotionWindow w;
  w.include = include;
  w.left = left;
  w.top = top;
  w.right = right;
  w.bottom = bottom;
  w.percentage.host.value = percentage;
  w.sensitivity.host.value = sensitivity;
  return w;
}

// Used inside EXPECT_TRUE, which on its own would report just a false bool; the grid test
// therefore streams the four numbers after it.
bool operator==(const CameraCells& a, const CameraCells& b) {
  return a.sx == b.sx && a.sy == b.sy && a.ex == b.ex && a.ey == b.ey;
}

TEST(MotionGrid, HostEdgesToCells) {
  struct Case {
    const char* what;
    uint32_t left, top, right, bottom;
    CameraCells cells;
  };
  // A column is 10000 / 80 = 125 units wide and a row 10000 / 60 = 166 high, rounded down. A start
  // edge belongs to the cell it falls in (124 gives 0, 125 gives 1), while a far edge is exclusive
  // (125 still gives 0, 126 gives 1). Because 60 * 166 is only 9960, the last 40 units would fall
  // in a row 60 and are limited to row 59. In the zero width case the far column comes out as 39
  // and is raised to the start, 40.
  const Case cases[] = {
      {"whole picture", 0, 0, 10000, 10000, {0, 0, 79, 59}},
      {"one cell", 0, 0, 125, 166, {0, 0, 0, 0}},
      {"far edge one past a cell boundary", 0, 0, 126, 167, {0, 0, 1, 1}},
      {"start edge on a boundary", 125, 166, 250, 332, {1, 1, 1, 1}},
      {"start edge inside a cell", 124, 165, 250, 332, {0, 0, 1, 1}},
      {"last row below 10000", 0, 9960, 10000, 10000, {0, 59, 79, 59}},
      {"far edges at 0", 0, 0, 0, 0, {0, 0, 0, 0}},
      {"zero width keeps one cell", 5000, 5000, 5000, 5000, {40, 30, 40, 30}},
      {"start at 10000 stays on the grid", 10000, 10000, 10000, 10000, {79, 59, 79, 59}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CameraCells cells = ToCameraCells(Window(true, c.left, c.top, c.right, c.bottom));
    EXPECT_TRUE(cells == c.cells) << cells.sx << " " << cells.sy << " " << cells.ex << " " << cells.ey;
  }
}

TEST(MotionGrid, CellsToHostEdges) {
  struct Case {
    CameraCells cells;
    uint32_t left, top, right, bottom;
  };
  // The far edge is the end of the last cell, (ex + 1) * 125 and (ey + 1) * 166: cells 10..19 give
  // 1250..2500 and rows 5..14 give 830..2490. A full-height window therefore reads back as 9960,
  // not 10000. In the last case sx becomes 79, and the ends 5 and 10 rise to 79 and 30, giving 80
  // * 125 = 10000 and 31 * 166 = 5146.
  const Case cases[] = {
      {{10, 5, 19, 14}, 1250, 830, 2500, 2490},
      {{0, 0, 79, 59}, 0, 0, 10000, 9960},
      {{0, 0, 0, 0}, 0, 0, 125, 166},
      // Off the grid: limited to it first; an end before its start is the start.
      {{-5, -5, 200, 2000000000}, 0, 0, 10000, 9960},
      {{2000000000, 30, 5, 10}, 9875, 4980, 10000, 5146},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cells.sx);
    MotionWindow w;
    FromCameraCells(c.cells, &w);
    EXPECT_EQ(w.left, c.left);
    EXPECT_EQ(w.top, c.top);
    EXPECT_EQ(w.right, c.right);
    EXPECT_EQ(w.bottom, c.bottom);
  }
}

TEST(MotionGrid, EveryCellWindowSurvivesTheRoundTrip) {
  for (int32_t s = 0; s < kGridColumns; ++s) {
    for (int32_t e = s; e < kGridColumns; ++e) {
      // Rows are scaled from the columns, 0..79 onto 0..59, so one pair of loops covers both axes.
      // The scaling never decreases, so ey is never below sy and the window stays valid.
      CameraCells cells{s, s * (kGridRows - 1) / (kGridColumns - 1), e, e * (kGridRows - 1) / (kGridColumns - 1)};
      MotionWindow w;
      FromCameraCells(cells, &w);
      ASSERT_TRUE(ToCameraCells(w) == cells) << s << ".." << e;
    }
  }
  // Re-sending what was read never grows a window.
  MotionWindow host = Window(true, 130, 170, 2600, 2500);
  // Columns 1..20 and rows 1..15. They read back as 125, 166, 2625, 2656, wider than the host's
  // window, but converting that again gives the same cells, so the widening happens once and does
  // not add up.
  CameraCells first = ToCameraCells(host);
  MotionWindow read;
  FromCameraCells(first, &read);
  EXPECT_TRUE(ToCameraCells(read) == first);
}

// host_ is declared before device_, so the capture exists before the device is built and outlives
// it. The host set in the constructor is the prefix the log checks expect.
class MotionRequest : public ::testing::Test {
 protected:
  MotionRequest() { device_.SetHost("127.0.25.3"); }
  // A refused list yields no Url and is turned into "(none)", so one string comparison covers both
  // outcomes. substr(1) drops the leading "?".
  std::string Query(const std::vector<MotionWindow>& windows) {
    std::optional<Url> url = BuildMotionRequest(device_, windows, device_.GetHost());
    return url ? url->QueryString().substr(1) : std::string("(none)");
  }
  HostCapture host_;
  CorvaneDevice device_{4};
};

TEST_F(MotionRequest, HostListToQuery) {
  const std::string head = "API_MODE=motion_detection_param&event=on&effective_time=always";
  struct Case {
    const char* what;
    std::vector<MotionWindow> windows;
    std::string query;
  };
  // Include windows fill det_1..det_4 and exclude windows ndet_1..ndet_4, each kind counted on its
  // own, and unused slots are sent as "off". The two thresholds are maxima taken separately: 30/90
  // and 70/10 give 70 and 90, a pair that neither window has. One bad window refuses the whole
  // list, even when a valid one comes before it.
  const Case cases[] = {
      {"one include window over the picture",
       {Window(true, 0, 0, 10000, 10000, 30, 50)},
       head + "&detection_threshold_value=30&sensitivity_threshold_value=50&det_1=on&det_1_sx=0&det_1_sy=0"
              "&det_1_ex=79&det_1_ey=59&ndet_1=off&det_2=off&ndet_2=off&det_3=off&ndet_3=off&det_4=off&ndet_4=off"},
      {"thresholds are the largest of the include windows",
       {Window(true, 1250, 830, 2500, 2490, 30, 90), Window(true, 0, 0, 125, 166, 70, 10)},
       head + "&detection_threshold_value=70&sensitivity_threshold_value=90&det_1=on&det_1_sx=10&det_1_sy=5"
              "&det_1_ex=19&det_1_ey=14&ndet_1=off&det_2=on&det_2_sx=0&det_2_sy=0&det_2_ex=0&det_2_ey=0"
              "&ndet_2=off&det_3=off&ndet_3=off&det_4=off&ndet_4=off"},
      {"only exclude windows: no thresholds",
       {Window(false, 0, 0, 125, 166)},
       head + "&det_1=off&ndet_1=on&ndet_1_sx=0&ndet_1_sy=0&ndet_1_ex=0&ndet_1_ey=0&det_2=off&ndet_2=off"
              "&det_3=off&ndet_3=off&det_4=off&ndet_4=off"},
      {"thresholds snap into 1..100",
       {Window(true, 0, 0, 125, 166, 500, -4)},
       head + "&detection_threshold_value=100&sensitivity_threshold_value=1&det_1=on&det_1_sx=0&det_1_sy=0"
              "&det_1_ex=0&det_1_ey=0&ndet_1=off&det_2=off&ndet_2=off&det_3=off&ndet_3=off&det_4=off&ndet_4=off"},
      {"no windows", {}, head + "&det_1=off&ndet_1=off&det_2=off&ndet_2=off&det_3=off&ndet_3=off&det_4=off&ndet_4=off"},
      {"a window outside the picture refuses the list",
       {Window(true, 0, 0, 125, 166, 50, 50), Window(false, 0, 0, 10001, 166)},
       "(none)"},
      {"an inverted window refuses the list", {Window(true, 2000, 0, 1000, 166, 50, 50)}, "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Query(c.windows), c.query);
  }
  // The message names the edges of the offending second window, not those of the valid first one.
  EXPECT_TRUE(host_.Logged(
      "127.0.25.3 motion window outside the picture (left 0, top 0, right 10001, bottom 166); not sent"));
}

TEST_F(MotionRequest, OnlyTheFirstFourOfEachKindAreSent) {
  std::vector<MotionWindow> windows;
  // Left edges 0, 1000, 2000, 3000 and 4000 become columns 0, 8, 16, 24 and 32, so the start
  // column tells which window was sent.
  for (uint32_t i = 0; i < 5; ++i) windows.push_back(Window(true, i * 1000, 0, i * 1000 + 125, 166, 10, 10));
  for (uint32_t i = 0; i < 5; ++i) windows.push_back(Window(false, 0, i * 1000, 125, i * 1000 + 166));
  // The fifth of each kind is not even checked.
  windows.push_back(Window(true, 0, 0, 99999, 99999));
  // Were the oversized window checked, the list would be refused and the query would be "(none)",
  // failing the searches for the fourth windows.
  const std::string query = Query(windows);
  EXPECT_NE(query.find("&det_4=on&det_4_sx=24&"), std::string::npos) << query;
  // The fourth exclude window starts at 3000, and 3000 / 166 is row 18.
  EXPECT_NE(query.find("&ndet_4=on&ndet_4_sx=0&ndet_4_sy=18&"), std::string::npos) << query;
  EXPECT_EQ(query.find("_sx=32"), std::string::npos) << query;
  // This search also rules out "ndet_5", which contains the same text.
  EXPECT_EQ(query.find("det_5"), std::string::npos) << query;
}

TEST_F(MotionRequest, SetMotionWindowsQueuesTheChangeAndARefresh) {
  CorvaneInput input(&device_, 0);
  // kNoChange comes back even though the change was queued. The change has to be first in the
  // queue and the status request second, so that the refresh reads the camera after the new
  // windows were sent.
  EXPECT_EQ(device_.SetMotionWindows(&input, {Window(false, 0, 0, 125, 166)}), kNoChange);
  ASSERT_EQ(device_.queue.requests.size(), 2u);
  EXPECT_EQ(device_.queue.requests[0].kind, 1u);
  EXPECT_EQ(device_.queue.requests[1].url.QueryString(), "?API_MODE=get_status&page=all");
  device_.queue.requests.clear();
  // A refused list queues nothing at all, not even the refresh.
  device_.SetMotionWindows(&input, {Window(false, 0, 0, 20000, 166)});
  EXPECT_TRUE(device_.queue.requests.empty());
}

TEST_F(MotionRequest, StatusToWindows) {
  CorvaneInput input(&device_, 0);
  StatusFixture status = CameraStatus();
  SetStatus(&status, "motion_detection_param", "det_2", "on");
  SetStatus(&status, "motion_detection_param", "det_2_sx", "0");
  SetStatus(&status, "motion_detection_param", "det_2_sy", "0");
  SetStatus(&status, "motion_detection_param", "det_2_ex", "200");  // off the grid
  SetStatus(&status, "motion_detection_param", "det_2_ey", "0");
  ASSERT_TRUE(input.ApplyMotionSettings(StatusMap(status)));
  // Windows come out by number, exclude before include within each number: here ndet_1, det_1,
  // det_2. An assertion rather than an expectation, since the lines below index the list.
  ASSERT_EQ(input.motionWindows.size(), 3u);
  const MotionWindow& exclude = input.motionWindows[0];
  EXPECT_FALSE(exclude.include);
  EXPECT_EQ(exclude.right, 10000u);
  EXPECT_EQ(exclude.bottom, 9960u);
  EXPECT_EQ(exclude.percentage.host.value, 40);  // every window carries the thresholds
  const MotionWindow& include = input.motionWindows[1];
  EXPECT_TRUE(include.include);
  EXPECT_EQ(include.left, 1250u);
  EXPECT_EQ(include.top, 830u);
  EXPECT_EQ(include.right, 2500u);
  EXPECT_EQ(include.bottom, 2490u);
  // The end column 200 is limited to 79, so the right edge is 80 * 125 = 10000.
  EXPECT_EQ(input.motionWindows[2].right, 10000u);
  // Sent back, the windows are the same cells.
  const std::string query = Query(input.motionWindows);
  EXPECT_NE(query.find("det_1_sx=10&det_1_sy=5&det_1_ex=19&det_1_ey=14"), std::string::npos) << query;
  EXPECT_NE(query.find("det_2_sx=0&det_2_sy=0&det_2_ex=79&det_2_ey=0"), std::string::npos) << query;
  EXPECT_NE(query.find("ndet_1_sx=0&ndet_1_sy=0&ndet_1_ex=79&ndet_1_ey=59"), std::string::npos) << query;
  EXPECT_NE(query.find("detection_threshold_value=40&sensitivity_threshold_value=60"), std::string::npos);
}

TEST_F(MotionRequest, MissingCoordinateStopsTheReading) {
  CorvaneInput input(&device_, 0);
  StatusFixture status = CameraStatus();
  // Each added window gets its own coordinate value, 1, 2 or 3, so the left edge (125, 250 or 375)
  // identifies a window in the result.
  for (const char* k : {"det_2", "ndet_2", "det_3"}) SetStatus(&status, "motion_detection_param", k, "on");
  for (const char* k : {"_sx", "_sy", "_ex", "_ey"}) {
    SetStatus(&status, "motion_detection_param", std::string("ndet_2") + k, "1");
    SetStatus(&status, "motion_detection_param", std::string("det_2") + k, "2");
    SetStatus(&status, "motion_detection_param", std::string("det_3") + k, "3");
  }
  // nullptr leaves the status without this key. Since ndet_2 is read before det_2, the reading has
  // already taken three windows when it stops.
  SetStatus(&status, "motion_detection_param", "det_2_ey", nullptr);
  EXPECT_FALSE(input.ApplyMotionSettings(StatusMap(status)));
  EXPECT_TRUE(host_.Logged("127.0.25.3 could not find window coordinates for include window #2"));
  // Windows 1 (both) and the exclude window 2 stay; 3 is not read.
  ASSERT_EQ(input.motionWindows.size(), 3u);
  EXPECT_FALSE(input.motionWindows[2].include);
  EXPECT_EQ(input.motionWindows[2].left, 125u);
  // A missing threshold keeps the list as it is.
  SetStatus(&status, "motion_detection_param", "detection_threshold_value", nullptr);
  EXPECT_FALSE(input.ApplyMotionSettings(StatusMap(status)));
  EXPECT_EQ(input.motionWindows.size(), 3u);
}

}  // namespace
