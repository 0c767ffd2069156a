// The evidence buffer writing real clips and snapshots into a temporary
// folder, read back with OpenCV. Clocks are injected.
#include "app/evidence/capture/evidence_buffer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "support/photo_video.h"
#include "support/test_support.h"

namespace ovira::evidence {
namespace {

namespace fs = std::filesystem;
using testing::read_video;
using testing::TempDir;

cv::Mat grey(int level, cv::Size size = {320, 240}) {
  return cv::Mat(size, CV_8UC3, cv::Scalar::all(level));
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A clock the test moves, and the paths that completion callbacks receive.
struct Rig {
  TempDir tmp;
  std::atomic<double> now{100.0};
  std::mutex m;
  std::vector<fs::path> done;

  std::unique_ptr<EvidenceBuffer> buffer(double fps, double pre, double post) {
    auto b = std::make_unique<EvidenceBuffer>(fps, pre, post, tmp.path() / "evidence");
    b->set_clock([this] { return now.load(); });
    return b;
  }
  ClipCallback callback() {
    return [this](const fs::path& p) {
      std::lock_guard lock(m);
      done.push_back(p);
    };
  }
  std::vector<fs::path> results() {
    std::lock_guard lock(m);
    return done;
  }
  bool wait_results(std::size_t n) {
    return testing::wait_until([&] { return results().size() >= n; }, 20.0);
  }
};

TEST(EvidenceBuffer, RingHoldsPreTimesFpsPlusTwoAndDropsTheOldest) {
  struct Case {
    double fps, pre;
    std::size_t capacity;
  };
  for (const Case c : {Case{2.0, 15, 32}, Case{0.2, 15, 9}, Case{1.0, 0, 2}}) {
    Rig rig;
    auto b = rig.buffer(c.fps, c.pre, 0);
    EXPECT_EQ(b->ring_capacity(), c.capacity) << c.fps;
    EXPECT_GE(b->fps(), 0.5);
    // One more frame than fits; levels 10, 15, 20, ... mark each frame.
    for (std::size_t i = 0; i <= c.capacity; ++i) {
      b->push(grey(10 + 5 * static_cast<int>(i)));
      rig.now = rig.now + 1.0;
    }
    EXPECT_EQ(b->ring_size(), c.capacity);
    const auto clip = b->capture_high_severity("evt");
    ASSERT_TRUE(clip);
    const auto v = read_video(*clip);
    ASSERT_EQ(v.frames, static_cast<int>(c.capacity));
    EXPECT_NEAR(v.means.front(), 15, 3) << "the first frame fell out";
    EXPECT_NEAR(v.means.back(), 10 + 5 * static_cast<double>(c.capacity), 3);
  }
}

TEST(EvidenceBuffer, FramesAreScaledToSixHundredFortyPixelsBeforeTheyAreKept) {
  Rig rig;
  auto b = rig.buffer(2, 15, 0);
  b->push(testing::photo_frame(0, {1280, 720}));
  EXPECT_EQ(b->ring_bytes(), 640u * 360u * 3u);
  b->push(testing::photo_frame(1, {1280, 720}));
  const auto v = read_video(*b->capture_high_severity("big"));
  EXPECT_EQ(v.frames, 2);
  EXPECT_EQ(v.size, cv::Size(640, 360));

  auto small = rig.buffer(2, 15, 0);
  small->push(testing::photo_frame(2, {320, 240}));
  // A frame of another size in the same clip is resized to the first one.
  small->push(testing::photo_frame(3, {480, 640}));
  const auto w = read_video(*small->capture_high_severity("small"));
  EXPECT_EQ(w.frames, 2);
  EXPECT_EQ(w.size, cv::Size(320, 240));
}

TEST(EvidenceBuffer, WithoutPostRollTheClipIsWrittenBeforeTheCallReturns) {
  Rig rig;
  auto b = rig.buffer(2, 15, 0);
  const auto empty = b->capture_high_severity("evt-1", rig.callback());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->filename().string().starts_with("evt-1_"));
  EXPECT_TRUE(empty->filename().string().ends_with("_empty.txt"));
  EXPECT_EQ(testing::read_text(*empty), "no frames");
  // A prefix is the event id, "_" and eight characters of a new UUID.
  EXPECT_EQ(empty->filename().string().size(), std::string("evt-1_12345678_empty.txt").size());

  for (int i = 0; i < 6; ++i) {
    b->push(testing::photo_frame(i, {640, 480}));
    rig.now = rig.now + 0.5;
  }
  const auto clip = b->capture_high_severity("evt-2", rig.callback());
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->extension(), ".avi");
  EXPECT_EQ(read_video(*clip).frames, 6);
  EXPECT_EQ(rig.results(), (std::vector<fs::path>{*empty, *clip}));
}

TEST(EvidenceBuffer, SecondEventWhileAClipIsPendingGetsASnapshotInstead) {
  Rig rig;
  auto b = rig.buffer(1, 15, 15);
  auto push_until = [&](double t) {
    while (rig.now < t) {
      rig.now = rig.now + 1.0;
      b->push(testing::photo_frame(static_cast<std::size_t>(rig.now.load()), {320, 240}));
    }
  };
  push_until(120);
  EXPECT_FALSE(b->capture_high_severity("first", rig.callback()));
  EXPECT_EQ(b->pending_clips(), 1u);
  push_until(125);
  EXPECT_FALSE(b->capture_high_severity("second", rig.callback()));
  ASSERT_EQ(rig.results().size(), 1u);
  EXPECT_EQ(rig.results()[0].filename(), "second_snap.jpg");
  EXPECT_FALSE(cv::imread(rig.results()[0].string()).empty());

  push_until(134);
  EXPECT_EQ(b->pending_clips(), 1u) << "the post-roll is not over";
  push_until(135);  // 15 s after the first event
  ASSERT_TRUE(rig.wait_results(2));
  const fs::path clip = rig.results()[1];
  EXPECT_TRUE(clip.filename().string().starts_with("first_"));
  // The ring at the event (17 frames, 104..120) and the 15 frames after it.
  EXPECT_EQ(read_video(clip).frames, 17 + 15);
  EXPECT_EQ(b->pending_clips(), 0u);
}

TEST(EvidenceBuffer, PendingClipIsFinishedWhenFramesStopOrTheBufferStops) {
  // Stopping: the clip holds what it has.
  {
    Rig rig;
    auto b = rig.buffer(2, 15, 15);
    for (int i = 0; i < 4; ++i) b->push(grey(50));
    b->capture_high_severity("stop", rig.callback());
    b->push(grey(60));
    b->finish_pending();
    ASSERT_TRUE(rig.wait_results(1));
    EXPECT_EQ(read_video(rig.results()[0]).frames, 5);
  }
  // Destroying the buffer (end of the exam) finishes it too.
  {
    Rig rig;
    {
      auto b = rig.buffer(2, 15, 15);
      b->push(grey(50));
      b->capture_high_severity("end", rig.callback());
    }
    ASSERT_EQ(rig.results().size(), 1u);
    EXPECT_EQ(read_video(rig.results()[0]).frames, 1);
  }
  // The post-roll passes without a frame: the clip is written anyway.
  {
    Rig rig;
    auto b = rig.buffer(2, 15, 15);
    b->push(grey(50));
    b->capture_high_severity("quiet", rig.callback());
    rig.now = rig.now + 15.0;
    b->check_deadlines();
    EXPECT_EQ(b->pending_clips(), 1u) << "a frame may still come";
    rig.now = rig.now + 0.5;  // one frame interval at 2 fps
    b->check_deadlines();
    ASSERT_TRUE(rig.wait_results(1));
    EXPECT_EQ(read_video(rig.results()[0]).frames, 1);
  }
  // The same on the real clock with a short post-roll.
  {
    TempDir tmp;
    EvidenceBuffer b(2, 15, 0.2, tmp.path());
    std::atomic<int> calls{0};
    b.push(grey(50));
    b.capture_high_severity("real", [&](const fs::path&) { ++calls; });
    EXPECT_TRUE(testing::wait_until([&] { return calls.load() == 1; }, 20.0));
  }
}

TEST(EvidenceBuffer, ClipPlaysAtTheRateFramesWerePushed) {
  // The buffer expects 2 fps; the sampler pushes one frame a second (or
  // four): the clip's rate follows the frames' times.
  for (const double rate : {1.0, 4.0}) {
    Rig rig;
    auto b = rig.buffer(2, 15, 0);
    for (int i = 0; i < 10; ++i) {
      b->push(grey(20 * i));
      rig.now = rig.now + 1.0 / rate;
    }
    const auto v = read_video(*b->capture_high_severity("rate"));
    EXPECT_EQ(v.frames, 10);
    EXPECT_NEAR(v.fps, rate, 0.01);
  }
  EXPECT_DOUBLE_EQ(measured_fps({}, 2.0), 2.0);
  EXPECT_DOUBLE_EQ(measured_fps({{5.0, {}}, {5.0, {}}}, 2.0), 2.0);
  EXPECT_DOUBLE_EQ(measured_fps({{0.0, {}}, {100.0, {}}}, 2.0), 0.1);
}

TEST(EvidenceBuffer, FolderAndFilesAreTheOwnersAlone) {
  const mode_t old_mask = ::umask(022);
  TempDir tmp;
  const fs::path dir = tmp.path() / "data" / "evidence";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
  {
    EvidenceBuffer b(2, 15, 0, dir);
    EXPECT_EQ(mode_of(dir), 0700u);
    const auto empty = b.capture_high_severity("e0");
    b.push(grey(90));
    const auto clip = b.capture_high_severity("e1");
    const auto snap = b.snapshot("e1_snap");
    for (const auto& p : {*empty, *clip, *snap}) EXPECT_EQ(mode_of(p), 0600u) << p;
  }
  ::umask(old_mask);
}

TEST(EvidenceBuffer, SnapshotIsTheNewestFrameAndStaysInTheFolder) {
  Rig rig;
  auto b = rig.buffer(2, 15, 0);
  EXPECT_FALSE(b->snapshot("nothing"));
  b->push(grey(30));
  b->push(grey(200));
  const auto named = b->snapshot("evt_snap");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->filename(), "evt_snap.jpg");
  EXPECT_NEAR(cv::mean(cv::imread(named->string()))[0], 200, 3);
  const auto unnamed = b->snapshot();
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->stem().string().size(), 36u);
  // A name cannot lead out of the evidence folder.
  for (const char* name : {"../../escape", "/etc/x", "a/b"}) {
    const auto p = b->snapshot(std::string(name));
    ASSERT_TRUE(p) << name;
    EXPECT_EQ(p->parent_path(), b->dir()) << name;
    EXPECT_TRUE(fs::exists(*p));
  }
}

}  // namespace
}  // namespace ovira::evidence
