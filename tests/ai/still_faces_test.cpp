// A second face that keeps still while the student moves is a picture; one
// that moves is a person. Boxes here are what the BlazeFace detector reports
// (fractions of the frame), one sample every 0.4 s.

#include "app/ai/still_faces.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "app/ai/adapters/mediapipe_face.h"
#include "app/ai/adapters/opencv_face.h"

namespace ovira::ai {
namespace {

constexpr double STEP_S = 0.4;

Json box_json(const Box& b) {
  return Json::array({b.x, b.y, b.width, b.height});
}

// One BlazeFace report: the student's face alone, or with a second face.
FaceReport report(const Box& student, const std::optional<Box>& second) {
  Json meta = Json::object();
  if (!second) {
    meta["boxes"] = Json::array({box_json(student)});
    return {MediaPipeFaceAdapter::NAME,
            {make_observation(SOURCE_PRIMARY_CAMERA, "FACE_PRESENT", 0.75, meta)}};
  }
  meta["faces"] = 2;
  meta["detector"] = "mediapipe";
  meta["boxes"] = Json::array({box_json(student), box_json(*second)});
  return {MediaPipeFaceAdapter::NAME,
          {make_observation(SOURCE_PRIMARY_CAMERA, "MULTIPLE_FACES", 0.99, meta)}};
}

// The student's face: 0.2 x 0.25 of the frame, swaying a quarter of its
// width each way over 6 s (or still).
Box student_at(double t, bool moving) {
  const double dx = moving ? 0.05 * std::sin(6.283185307179586 * t / 6.0) : 0.0;
  return Box(0.3 + dx, 0.2, 0.2, 0.25);
}

const Box SECOND(0.7, 0.15, 0.15, 0.18);

struct Case {
  const char* name;
  bool student_moves;
  std::function<std::optional<Box>(double t, int i)> second;
  const char* last_kind;   // what the judged report says at the end (32 s)
  int still_reports;       // "STILL_FACE_IN_VIEW" observations over the 32 s
  double counted_from_s;   // first time a "MULTIPLE_FACES" is let through after 2 s (-1: never)
};

TEST(StillFaceJudge, PicturesAreHeldAndPeopleCounted) {
  const Case cases[] = {
      {"a poster while the student moves", true,
       [](double, int) { return std::optional<Box>(SECOND); }, "FACE_PRESENT", 1, -1},
      {"a poster whose box the detector misplaces once", true,
       [](double, int i) {
         Box b = SECOND;
         if (i == 20) b.x += 0.06;  // one noisy sample, 40 % of the face away
         return std::optional<Box>(b);
       },
       "FACE_PRESENT", 1, -1},
      {"a poster with box jitter of camera noise", true,
       [](double, int i) {
         Box b = SECOND;
         b.x += 0.004 * ((i * 7) % 5 - 2);
         b.width *= 1.0 + 0.03 * ((i * 3) % 3 - 1);
         return std::optional<Box>(b);
       },
       "FACE_PRESENT", 1, -1},
      {"a person walking in at 5 s, then sitting with small motion", true,
       [](double t, int) -> std::optional<Box> {
         if (t < 5.0) return std::nullopt;
         Box b = SECOND;
         b.x = t < 8.0 ? 0.95 - 0.08 * (t - 5.0) : 0.71 + 0.01 * std::sin(t);
         return b;
       },
       "MULTIPLE_FACES", 0, 5.8},
      {"a poster as large as the student's face", true,
       [](double, int) { return std::optional<Box>(Box(0.65, 0.2, 0.2, 0.25)); }, "FACE_PRESENT",
       1, -1},
      {"a still face that gets up at 15 s", true,
       [](double t, int) {
         Box b = SECOND;
         if (t >= 15.0) b.y += 0.05 * (t - 15.0);
         return std::optional<Box>(b);
       },
       "MULTIPLE_FACES", 0, 16.0},
      {"two faces and nothing moves (no evidence either way)", false,
       [](double, int) { return std::optional<Box>(SECOND); }, "MULTIPLE_FACES", 0, 2.0},
      {"a poster that appears at 10 s beside a student who moved before", true,
       [](double t, int) { return t >= 10.0 ? std::optional<Box>(SECOND) : std::nullopt; },
       "FACE_PRESENT", 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StillFaceJudge judge;
    std::string last_kind;
    int still_reports = 0;
    double counted_from = -1.0;
    for (int i = 0; i <= 80; ++i) {
      const double t = i * STEP_S;
      const auto judged = judge.judge({report(student_at(t, c.student_moves), c.second(t, i))}, t);
      ASSERT_EQ(judged.size(), 1u);
      for (const auto& o : judged[0].observations) {
        if (o.kind == StillFaceJudge::STILL_FACE_KIND) {
          ++still_reports;
          EXPECT_GE(o.metadata["still_for_s"].get<double>(), StillFaceJudge::STILL_REPORT_S);
          EXPECT_EQ(o.metadata["detector"], MediaPipeFaceAdapter::NAME);
          EXPECT_EQ(o.metadata["bbox"].size(), 4u);
          continue;
        }
        last_kind = o.kind;
        if (o.kind == "MULTIPLE_FACES" && t >= 2.0 && counted_from < 0) counted_from = t;
        if (o.kind == "FACE_PRESENT" && c.second(t, i)) {
          // The held face stays on record beside the student's own finding.
          EXPECT_EQ(o.metadata["faces"], 1);
          EXPECT_EQ(o.metadata["still_faces"].size(), 1u);
        }
      }
    }
    EXPECT_EQ(last_kind, c.last_kind);
    EXPECT_EQ(still_reports, c.still_reports);
    EXPECT_NEAR(counted_from, c.counted_from_s, 0.41);
  }
}

// The Haar detector's second faces come as track boxes; a held one becomes
// the Haar placement finding of the student's face alone.
TEST(StillFaceJudge, ReadsHaarTrackBoxes) {
  StillFaceJudge judge;
  Observations last;
  for (int i = 0; i <= 20; ++i) {
    const double t = i * STEP_S;
    const Box student = student_at(t, true);
    Json tracks = Json::array();
    for (const Box& b : {student, SECOND}) {
      tracks.push_back({{"track_id", 1}, {"bbox", box_json(b)}, {"movement", 0.0}});
    }
    Json meta = {{"faces", 2}, {"tracks", tracks}, {"detector", "haar"}};
    last = judge.judge({{OpenCVFaceFallback::NAME,
                         {make_observation(SOURCE_PRIMARY_CAMERA, "MULTIPLE_FACES", 0.99, meta)}}},
                       t)[0]
               .observations;
  }
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].kind, "FACE_PRESENT");
  EXPECT_DOUBLE_EQ(last[0].confidence, 0.75);
  EXPECT_EQ(last[0].source, SOURCE_PRIMARY_CAMERA);
}

}  // namespace
}  // namespace ovira::ai
