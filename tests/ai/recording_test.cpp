// Long recordings: a student doing ordinary exam things for longer than the
// face rules' longest wait (the hidden-face warning at 60 s), and real events
// happening in the middle of a session.
//
// Each recording is a scene that changes over time (the student sways, lowers
// the head, a second person walks in), sampled every 0.4 s as the sampler
// takes face samples, with fresh sensor noise on every sample, through the
// real face detectors in the real pipeline and then the real event and policy
// engines of the HIGH_SECURITY preset. Frames are cut to the sampler's 360 px
// so that a recording costs seconds, not minutes, under the sanitizers.
//
// Each recording prints one line for the issue note:
// | recording | face found | warnings | lockouts | what was shown, and when |

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>

#include "ai/ai_test_support.h"
#include "ai/real_faces.h"
#include "ai/scenes.h"
#include "app/ai/cascades.h"
#include "app/ai/face_consensus.h"

namespace ovira::ai {
namespace {

namespace fs = std::filesystem;
using namespace real_faces;

constexpr double RECORDING_S = 75.0;

// What the camera shows at time t (before sensor noise); empty when the
// photos are missing. From `settled_s` on the picture repeats every
// scenes::MOTION_PERIOD_S.
struct Clip {
  std::string name;
  std::function<cv::Mat(double t)> at;
  double settled_s = 0.0;
};

void PrintTo(const Clip& clip, std::ostream* os) {
  *os << clip.name;
}

struct Played {
  std::vector<Observations> joined;
  int samples = 0;
  int face_found = 0;
  std::vector<Shown> shown;         // the default exam
  std::vector<Shown> shown_strict;  // an exam that logs out for a hidden face
  double found_rate() const { return samples ? 100.0 * face_found / samples : 0.0; }
};

int count_action(const std::vector<Shown>& shown, const std::string& action) {
  int n = 0;
  for (const auto& s : shown) n += s.action == action ? 1 : 0;
  return n;
}

std::string timeline(const std::vector<Shown>& shown) {
  if (shown.empty()) return "none";
  std::ostringstream out;
  out << std::fixed << std::setprecision(1);
  for (std::size_t i = 0; i < shown.size() && i < 6; ++i) {
    out << (i ? ", " : "") << shown[i].event_type << " " << shown[i].action << " @" << shown[i].t
        << " s";
  }
  if (shown.size() > 6) out << ", ...";
  return out.str();
}

// Samples in one period of a recording's motion; the sensor noise repeats
// with the same period, so a settled recording's frames repeat exactly.
constexpr int PERIOD_SAMPLES = static_cast<int>(scenes::MOTION_PERIOD_S / SAMPLE_INTERVAL_S);

// Runs `seconds` of the clip through the real detectors. Once the clip has
// settled and two full periods have been analysed, a frame is the very
// frame of one period before, and what the pipeline said then is what it
// says again: the detectors' work is cached, not skipped (their history
// over two periods is what carries on). `every` > 1 keeps only every n-th
// sample (for a face-found rate alone).
Played play(const Clip& clip, double seconds, int every = 1) {
  EXPECT_EQ(PERIOD_SAMPLES % every, 0);
  RealFaces faces;
  EXPECT_NE(faces.blazeface, nullptr) << "BlazeFace did not load from models/";
  Played p;
  const int total = static_cast<int>(std::lround(seconds / SAMPLE_INTERVAL_S));
  const int cached_from =
      static_cast<int>(std::ceil(clip.settled_s / SAMPLE_INTERVAL_S)) + 2 * PERIOD_SAMPLES;
  std::vector<Observations> all;
  for (int i = 0; i < total; ++i) {
    faces.t = i * SAMPLE_INTERVAL_S;
    const bool wanted = i % every == 0;
    if (i >= cached_from) {
      all.push_back(all[static_cast<std::size_t>(i - PERIOD_SAMPLES)]);
    } else if (wanted) {
      const cv::Mat scene = clip.at(faces.t);
      const cv::Mat frame =
          fixtures::scale_longer_edge(scenes::sample(scene, i % PERIOD_SAMPLES), FACE_EDGE);
      all.push_back(faces.pipeline->analyze_faces(SOURCE_PRIMARY_CAMERA, frame, faces.t));
    } else {
      all.push_back({});
    }
    if (!wanted) continue;
    p.joined.push_back(all.back());
    ++p.samples;
    p.face_found += faces_seen(p.joined.back()).value_or(0) > 0 ? 1 : 0;
  }
  if (every == 1) {
    p.shown = replay(p.joined, Json::object(), seconds);
    p.shown_strict = replay(p.joined, Json{{"face_hidden_logout", true}}, seconds);
  }
  return p;
}

void print_line(const std::string& name, const Played& p) {
  std::cout << "| " << name << " | " << std::fixed << std::setprecision(0) << p.found_rate()
            << " % | " << count_action(p.shown_strict, "WARN") << " | "
            << count_action(p.shown_strict, "LOCKOUT") << " | " << timeline(p.shown_strict)
            << " |\n";
}

const scenes::Student* student(const char* name) {
  static const std::vector<scenes::Student> all = scenes::students();
  for (const auto& s : all) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

using Look = std::function<cv::Mat(const scenes::Student&)>;

// A clip of one student: `make(student, t)` draws the frame. `look` changes
// the student's photo first (a darker complexion, a darker room).
std::function<cv::Mat(double)> of(const char* who,
                                  std::function<cv::Mat(const scenes::Student&, double)> make,
                                  Look look = {}) {
  auto changed = std::make_shared<std::optional<scenes::Student>>();
  return [=](double t) {
    const scenes::Student* s = student(who);
    if (!s) return cv::Mat();
    if (!look) return make(*s, t);
    if (!*changed) {
      scenes::Student c = *s;
      c.frame = look(*s);
      *changed = c;
    }
    return make(**changed, t);
  };
}

// The student at the desk, moving as people do while they work.
cv::Mat at_desk(const scenes::Student& s, const cv::Mat& frame, double t) {
  return scenes::shifted(frame, scenes::natural_motion(t, s.face.width));
}

// The other student's face in colour, as a printed poster shows it.
cv::Mat colour_print_of(const scenes::Student& s) {
  const scenes::Student* other = student(s.name == "astronaut" ? "grace_hopper" : "astronaut");
  if (!other) other = &s;
  return other->frame(other->face).clone();
}

// Head up for the first seconds, then lowered over the paper for the rest.
cv::Mat reading(const scenes::Student& s, double t, double height_factor) {
  if (t < 4.0) return at_desk(s, s.frame, t);
  const double f = t < 6.0 ? 1.0 - (1.0 - height_factor) * (t - 4.0) / 2.0 : height_factor;
  return at_desk(s, scenes::looking_down(s, f), t);
}

std::vector<Clip> benign_clips(Look look = {}) {
  std::vector<Clip> out;
  for (const char* who : {"astronaut", "grace_hopper"}) {
    const std::string w = who;
    out.push_back({w + " head lowered 50", of(
                                               who,
                                               [](auto& s, double t) {
                                                 return reading(s, t, 0.5);
                                               },
                                               look),
                   6.0});
    out.push_back({w + " colour poster 60", of(who, [](auto& s, double t) {
                     const cv::Mat student = at_desk(s, s.frame, t);
                     scenes::Student moved = s;
                     moved.frame = student;
                     return scenes::with_poster(moved, colour_print_of(s), 0.60, 0.9);
                   }, look)});
    out.push_back({w + " swaying", of(who, [](auto& s, double t) {
                     const double sway = s.face.width * 0.45 *
                                         std::sin(6.283185307179586 * t / (scenes::MOTION_PERIOD_S / 2));
                     return scenes::shifted(s.frame, {sway, 0.0});
                   }, look)});
    out.push_back({w + " glasses glare", of(who, [](auto& s, double t) {
                     return at_desk(s, scenes::with_glasses(s), t);
                   }, look)});
    out.push_back({w + " dim room 15", of(who, [](auto& s, double t) {
                     return at_desk(s, scenes::dimmed(s, 0.15), t);
                   }, look)});
  }
  // A man looking down at notes beside him, his head turned three-quarters
  // away from the camera.
  out.push_back({"astronaut turned down", of("astronaut", [](auto& s, double t) {
                   if (t < 4.0) return at_desk(s, s.frame, t);
                   return at_desk(s, scenes::turned_down(s, 0.6, 0.3), t);
                 }, look), 4.0});
  out.push_back({"astronaut profile down", of("astronaut", [](auto& s, double t) {
                   if (t < 4.0) return at_desk(s, s.frame, t);
                   return at_desk(s, scenes::turned_down(s, 0.5, 0.5), t);
                 }, look), 4.0});
  return out;
}

class LongRecording : public ::testing::TestWithParam<Clip> {
 protected:
  void SetUp() override {
    if (!fs::exists(fixtures::repo_models_dir() / BLAZEFACE_ONNX_MODEL))
      GTEST_SKIP() << "BlazeFace is absent from models/: run scripts/fetch-models.sh";
    if (!cascade_path(CASCADE_NAME)) GTEST_SKIP() << "Haar cascades not installed (opencv-data)";
    if (GetParam().at(0.0).empty()) GTEST_SKIP() << "photo not installed";
    played_ = play(GetParam(), RECORDING_S);
    print_line(GetParam().name, played_);
  }
  Played played_;
};

std::string clip_name(const ::testing::TestParamInfo<Clip>& info) {
  std::string n = info.param.name;
  for (auto& c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
}

using BenignRecording = LongRecording;

TEST_P(BenignRecording, NoWarningAndNoLockoutInSeventyFiveSeconds) {
  EXPECT_EQ(timeline(played_.shown), "none");
  EXPECT_EQ(timeline(played_.shown_strict), "none");
}

INSTANTIATE_TEST_SUITE_P(Recordings, BenignRecording, ::testing::ValuesIn(benign_clips()),
                         clip_name);

// ---- Real events ----------------------------------------------------------

constexpr double ENTER_START_S = 5.0, ENTER_END_S = 8.0;

// A second person walks in from the right edge and sits down beside the
// student, then stays there, moving a little as a seated person does.
cv::Mat second_person_walks_in(const scenes::Student& s, double t) {
  cv::Mat frame = at_desk(s, s.frame, t);
  if (t < ENTER_START_S) return frame;
  const scenes::Student* other = student("grace_hopper");
  if (!other) return frame;
  // Head and shoulders of the other person, their face as wide as the
  // student's.
  const cv::Rect& of = other->face;
  const cv::Rect crop = cv::Rect(of.x - of.width / 3, of.y - of.height / 4, of.width * 5 / 3,
                                 of.height * 3 / 2) &
                        cv::Rect(0, 0, other->frame.cols, other->frame.rows);
  const double scale = static_cast<double>(s.face.width) / of.width;
  cv::Mat person;
  cv::resize(other->frame(crop), person, cv::Size(), scale, scale, cv::INTER_AREA);
  const int seat_x = scenes::WIDTH - person.cols - 10;
  const int seat_y = s.face.y - static_cast<int>(of.height / 4 * scale) + 10;
  const double progress = std::min(1.0, (t - ENTER_START_S) / (ENTER_END_S - ENTER_START_S));
  cv::Point2d at(scenes::WIDTH + (seat_x - scenes::WIDTH) * progress, seat_y);
  at += scenes::natural_motion(t, s.face.width, 1.7);
  if (progress < 1.0) at.y += 25.0 * std::sin(3.14159 * progress);  // sitting down
  const cv::Rect dst = cv::Rect(cvRound(at.x), cvRound(at.y), person.cols, person.rows) &
                       cv::Rect(0, 0, frame.cols, frame.rows);
  if (dst.area() > 0) {
    person(cv::Rect(dst.x - cvRound(at.x), dst.y - cvRound(at.y), dst.width, dst.height))
        .copyTo(frame(dst));
  }
  return frame;
}

constexpr double LEAVE_START_S = 10.0, LEAVE_END_S = 12.0;

// The student gets up and walks out of the picture to the left.
cv::Mat student_walks_away(const scenes::Student& s, double t) {
  if (t < LEAVE_START_S) return at_desk(s, s.frame, t);
  const double progress = std::min(1.0, (t - LEAVE_START_S) / (LEAVE_END_S - LEAVE_START_S));
  return scenes::shifted(s.frame, {-progress * scenes::WIDTH * 1.1, 0.0});
}

using RealRecording = LongRecording;

std::vector<Clip> real_clips() {
  return {
      {"second person walks in", of("astronaut", second_person_walks_in), ENTER_END_S},
      {"student walks away", of("astronaut", student_walks_away), LEAVE_END_S},
  };
}

TEST_P(RealRecording, EveryEventAtItsTime) {
  const std::string name = GetParam().name;
  if (name == "second person walks in") {
    // Seen once the person is in the picture (about 7 s), confirmed, and
    // locked out after the preset's 4 s wait and 1 s grace.
    ASSERT_TRUE(has(played_.shown, "MULTIPLE_FACES", "LOCKOUT")) << timeline(played_.shown);
    EXPECT_GE(played_.shown.front().t, ENTER_START_S) << timeline(played_.shown);
    EXPECT_LE(played_.shown.front().t, ENTER_END_S + 6.0) << timeline(played_.shown);
  } else {
    // Nothing while the student is there; the hidden-face warning 60 s after
    // the face left the picture (and the logout that exam asks for, at 120 s,
    // lies beyond the recording).
    ASSERT_FALSE(played_.shown.empty());
    EXPECT_EQ(played_.shown.front().event_type, "FACE_ABSENT") << timeline(played_.shown);
    EXPECT_EQ(played_.shown.front().action, "WARN") << timeline(played_.shown);
    EXPECT_NEAR(played_.shown.front().t, LEAVE_START_S + 61.0, 2.0) << timeline(played_.shown);
  }
}

INSTANTIATE_TEST_SUITE_P(Recordings, RealRecording, ::testing::ValuesIn(real_clips()), clip_name);

}  // namespace
}  // namespace ovira::ai

namespace ovira::ai {
namespace {

// ---- Darker faces -----------------------------------------------------------

// The benign recordings with the student's face and neck darkened to 45 % of
// their brightness (a darker complexion under the same light), in the room's
// own light and in a low-light room (35 %): the face must be found as often
// on the darker face as on the lighter one. Every fourth sample (1.6 s apart)
// of each recording is enough for a rate.
TEST(DarkerFace, FoundAsOftenAsALighterFace) {
  if (!fs::exists(fixtures::repo_models_dir() / BLAZEFACE_ONNX_MODEL))
    GTEST_SKIP() << "BlazeFace is absent from models/: run scripts/fetch-models.sh";
  if (!cascade_path(CASCADE_NAME) || scenes::students().empty())
    GTEST_SKIP() << "Haar cascades or photos not installed";
  constexpr int EVERY = 4;
  constexpr double DARKER = 0.45, LOW_LIGHT = 0.35;
  const auto darker = [](const scenes::Student& s) {
    return scenes::darker_face(s.frame, s.face, DARKER);
  };
  const auto low = [](const scenes::Student& s) { return scenes::dimmed(s, LOW_LIGHT); };
  const auto darker_low = [&](const scenes::Student& s) {
    scenes::Student d = s;
    d.frame = darker(s);
    return scenes::dimmed(d, LOW_LIGHT);
  };
  struct Light {
    const char* name;
    Look lighter, darker;
  };
  const Light lights[] = {{"room light", Look{}, darker}, {"low light", low, darker_low}};
  std::cout << "| recording | light | lighter face found | darker face found |\n";
  for (const auto& light : lights) {
    const auto lighter_clips = benign_clips(light.lighter);
    const auto darker_clips = benign_clips(light.darker);
    int lighter_found = 0, darker_found = 0, samples = 0;
    for (std::size_t i = 0; i < lighter_clips.size(); ++i) {
      // The dim-room recording is the low-light case already; darkened again
      // it shows 5 % of the light, which no camera would deliver.
      if (lighter_clips[i].name.find("dim room") != std::string::npos) continue;
      const Played l = play(lighter_clips[i], RECORDING_S, EVERY);
      const Played d = play(darker_clips[i], RECORDING_S, EVERY);
      std::cout << "| " << lighter_clips[i].name << " | " << light.name << " | " << std::fixed
                << std::setprecision(0) << l.found_rate() << " % | " << d.found_rate()
                << " % |\n";
      lighter_found += l.face_found;
      darker_found += d.face_found;
      samples += l.samples;
    }
    const double lighter_rate = 100.0 * lighter_found / samples;
    const double darker_rate = 100.0 * darker_found / samples;
    std::cout << "| all | " << light.name << " | " << std::setprecision(1) << lighter_rate
              << " % | " << darker_rate << " % |\n";
    EXPECT_LE(lighter_rate - darker_rate, 5.0) << light.name;
  }
}

}  // namespace
}  // namespace ovira::ai
