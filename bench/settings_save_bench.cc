// What publishing the device list costs the loop thread with 255 camera
// devices, on the system's disk and on a disk whose fsync takes 200 ms: the
// save is handed to the settings writer, so the publish costs the same on
// both. For comparison, the save made on the calling thread, as the loop made
// it before the writer.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "plugin/host_interface.h"
#include "plugin/manager.h"
#include "plugin/plugin_instance.h"
#include "plugin/settings_file.h"

namespace {

constexpr int kDevices = 255;
constexpr auto kSlowSync = std::chrono::milliseconds(200);

// fsync of the side file takes 200 ms (the folder's passes); counts renames,
// one per save written.
class SlowDisk : public SettingsDisk {
 public:
  int Sync(int fd) override {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) std::this_thread::sleep_for(kSlowSync);
    return SettingsDisk::Sync(fd);
  }
  int Rename(const std::string& from, const std::string& to) override {
    renames.fetch_add(1);
    return SettingsDisk::Rename(from, to);
  }
  std::atomic<int> renames{0};
};

// A device element as the host configures a camera. profile 0: a camera as
// this family comes, one video input, one audio input, one trigger input and
// one alarm output. Profile 1, the most a device holds: 8 of each, and 16
// presets on a tour for input presetsInput (a device reads the first Presets
// element of a document, so each input's come in a document of their own).
std::string DeviceElement(int number, int profile, int presetsInput) {
  std::string content = "<Video Inputs=\"1\"/><Audio Inputs=\"1\"/><Trigger Inputs=\"1\" Outputs=\"1\"/>";
  if (profile == 1) {
    content = "<Video Inputs=\"8\"/><Audio Inputs=\"8\"/><Trigger Inputs=\"8\" Outputs=\"8\"/>"
              "<PTZ Enabled=\"1\"><Presets Input=\"" +
              std::to_string(presetsInput) + "\" MaxPresets=\"16\" TourEnabled=\"1\" TourDwell=\"10\" TourIdle=\"30\">";
    for (int p = 1; p <= 16; ++p)
      content += "<Preset Number=\"" + std::to_string(p) + "\" Name=\"Preset " + std::to_string(p) +
                 "\"><Tour Position=\"" + std::to_string(p) + "\"/></Preset>";
    content += "</Presets></PTZ>";
  }
  return "<Device Number=\"" + std::to_string(number) + "\" ipAddress=\"10.1." + std::to_string(number / 250) + "." +
         std::to_string(number % 250 + 1) + "\" Port=\"80\" username=\"op\" password=\"pw\" Enabled=\"1\">" + content +
         "</Device>";
}

// A temporary folder for the settings file, and the disk the saves go
// through, for one benchmark.
class Surroundings {
 public:
  explicit Surroundings(bool slow) {
    char pattern[] = "/tmp/corvane-bench-XXXXXX";
    const char* made = mkdtemp(pattern);
    dir_ = made != nullptr ? made : "/tmp";
    GetPluginInstance()->SetSettingsFileName(dir_ + "/CorvanePI.xml");
    SetHostCallback(nullptr);
    SetSettingsDisk(slow ? &disk : nullptr);
  }
  ~Surroundings() {
    SetSettingsDisk(nullptr);
    GetPluginInstance()->SetSettingsFileName("");
    std::string command = "rm -rf '" + dir_ + "'";
    if (dir_ != "/tmp" && system(command.c_str()) != 0) perror("rm");
  }
  std::string FileName() const { return dir_ + "/CorvanePI.xml"; }

  SlowDisk disk;

 private:
  std::string dir_;
};

// A manager holding 255 camera devices, configured as from the settings file
// (nothing is pushed to a camera, and no socket opens without a pass).
std::unique_ptr<ipManager> FullManager(int profile) {
  std::unique_ptr<ipManager> manager(new ipManager);
  for (int input = 0; input < (profile == 1 ? 8 : 1); ++input) {
    std::string text = "<Nexo Delta=\"0\"><Devices ID=\"2686976\">";
    for (int n = 1; n <= kDevices; ++n) text += DeviceElement(n, profile, input);
    text += "</Devices></Nexo>";
    TiXmlDocument document;
    document.Parse(text.c_str());
    manager->ApplyConfig(document, true);
  }
  manager->FlushSettings();
  return manager;
}

const char* Label(bool slow) { return slow ? "fsync 200 ms" : "system disk"; }

// range(0): the device profile; range(1): 0 the system's disk, 1 the slow one.
void BM_PublishDevices(benchmark::State& state) {
  const bool slow = state.range(1) != 0;
  Surroundings surroundings(slow);
  std::unique_ptr<ipManager> manager = FullManager(static_cast<int>(state.range(0)));
  const int before = surroundings.disk.renames.load();
  double worst = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    manager->PublishDevices();
    double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (took > worst) worst = took;
  }
  // After the timed loop: what the publishes left waiting is written.
  manager->FlushSettings();
  struct stat st;
  if (stat(surroundings.FileName().c_str(), &st) == 0) state.counters["file_bytes"] = static_cast<double>(st.st_size);
  state.counters["worst_ms"] = worst;
  if (slow) state.counters["saves_written"] = surroundings.disk.renames.load() - before;
  state.SetLabel(Label(slow));
}
BENCHMARK(BM_PublishDevices)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"profile", "slow"})
    ->Unit(benchmark::kMillisecond);

// The save alone, made on the calling thread: what each publish added to
// the loop pass before the writer took it over.
void BM_SaveOnTheCallingThread(benchmark::State& state) {
  const bool slow = state.range(1) != 0;
  Surroundings surroundings(slow);
  std::unique_ptr<ipManager> manager = FullManager(static_cast<int>(state.range(0)));
  TiXmlDocument document;
  if (!LoadSettings(document, surroundings.FileName())) state.SkipWithError("no settings file");
  for (auto _ : state) benchmark::DoNotOptimize(SaveSettings(document, surroundings.FileName()));
  state.SetLabel(Label(slow));
}
BENCHMARK(BM_SaveOnTheCallingThread)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"profile", "slow"})
    ->Unit(benchmark::kMillisecond);

// The hand-over alone, profile 0. waiting:0: nothing is waiting, so the
// writer takes the list as it is. waiting:1: the writer is inside a 200 ms
// fsync and holds as many replaced lists as it may, so each hand-over frees
// the list it replaces on the calling thread (what bounds the memory while
// the disk stalls).
void BM_HandOverToTheWriter(benchmark::State& state) {
  const bool waiting = state.range(0) != 0;
  Surroundings surroundings(waiting);
  std::unique_ptr<ipManager> manager = FullManager(0);
  TiXmlDocument list;
  if (!LoadSettings(list, surroundings.FileName())) state.SkipWithError("no settings file");
  SettingsWriter writer;
  if (waiting)
    for (size_t i = 0; i < SettingsWriter::kMaxSuperseded + 2; ++i)
      writer.Save(std::unique_ptr<TiXmlDocument>(new TiXmlDocument(list)), surroundings.FileName());
  // Timed by hand around the hand-over alone: the flush and the copy
  // between hand-overs are not part of it.
  for (auto _ : state) {
    if (!waiting) writer.Flush();
    std::unique_ptr<TiXmlDocument> copy(new TiXmlDocument(list));
    auto start = std::chrono::steady_clock::now();
    writer.Save(std::move(copy), surroundings.FileName());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  writer.Flush();
}
// Each waiting:0 iteration also writes a whole save while paused: a fixed
// count keeps the run short.
BENCHMARK(BM_HandOverToTheWriter)->Arg(0)->Arg(1)->ArgName("waiting")->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
