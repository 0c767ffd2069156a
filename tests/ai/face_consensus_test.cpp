/*
 * Checks how face counts are read from one detector's observations and how several detectors'
 * reports for one sample are joined into one list. Each test builds its observations by hand with
 * a small helper, so no photo or model is needed. The joined lists are compared as printed text,
 * so kind, confidence and order are all checked together.
 */
#include "app/ai/face_consensus.h"

#include <gtest/gtest.h>

#include "ai/ai_test_support.h"

namespace ovira::ai {
namespace {

using fixtures::kinds;

// These names tag the reports and matter to the result: a second face that only HAAR reports is
// lowered when MP sees one face, while the reverse case is left alone.
constexpr const char* MP = "mediapipe_face";
constexpr const char* HAAR = "opencv_haar_face";

Observation seen(const char* kind, double confidence = 0.75, int faces = 0) {
  Json meta = Json::object();
  // A count of 0 leaves the key out, which is how a MULTIPLE_FACES observation without a count is
  // made; faces_seen reads that one as 2.
  if (faces) meta["faces"] = faces;
  return make_observation(SOURCE_PRIMARY_CAMERA, kind, confidence, meta);
}

// Zero and nullopt differ: 0 means the detector looked and found nobody, nullopt means its
// observations say nothing about the number of faces, as with LOOKING_AWAY or an empty list.
TEST(FacesSeen, CountsByKind) {
  EXPECT_EQ(faces_seen({seen("FACE_ABSENT")}), 0);
  EXPECT_EQ(faces_seen({seen("CAMERA_BLOCKED"), seen("FACE_ABSENT")}), 0);
  EXPECT_EQ(faces_seen({seen("FACE_TOO_FAR")}), 1);
  EXPECT_EQ(faces_seen({seen("FACE_OUT_OF_FRAME"), seen("CAMERA_MOVED")}), 1);
  EXPECT_EQ(faces_seen({seen("MULTIPLE_FACES", 0.93, 3)}), 3);
  EXPECT_EQ(faces_seen({seen("MULTIPLE_FACES", 0.93)}), 2);
  EXPECT_EQ(faces_seen({seen("LOOKING_AWAY")}), std::nullopt);
  EXPECT_EQ(faces_seen({}), std::nullopt);
}

// One sample's reports in, the joined observations out (kind@confidence).
TEST(ReconcileFaceReports, OneDetectorsMissNeverOverrulesAnothersFace) {
  struct Case {
    const char* what;
    std::vector<FaceReport> reports;
    std::string expected;
  };
  // Order follows the reports, and kinds() prints six decimals and a space after each entry, the
  // last included. In the dim room MP counts one face, so both HAAR entries go; with the covered
  // lens both count 0, so all three entries stay.
  const Case cases[] = {
      {"looking down: Haar misses the face BlazeFace sees",
       {{MP, {seen("FACE_PRESENT")}}, {HAAR, {seen("FACE_ABSENT", 0.85)}}},
       "FACE_PRESENT(0.750000) "},
      {"dim room: Haar calls the lens covered",
       {{MP, {seen("FACE_PRESENT")}}, {HAAR, {seen("CAMERA_BLOCKED", 0.8), seen("FACE_ABSENT")}}},
       "FACE_PRESENT(0.750000) "},
      {"leaning back: BlazeFace (close range) misses the face Haar sees",
       {{MP, {seen("FACE_ABSENT", 0.8)}}, {HAAR, {seen("FACE_TOO_FAR", 0.65)}}},
       "FACE_TOO_FAR(0.650000) "},
      {"nobody: both absent, both kept",
       {{MP, {seen("FACE_ABSENT", 0.8)}}, {HAAR, {seen("FACE_ABSENT", 0.85)}}},
       "FACE_ABSENT(0.800000) FACE_ABSENT(0.850000) "},
      {"covered lens: kept",
       {{MP, {seen("FACE_ABSENT", 0.8)}},
        {HAAR, {seen("CAMERA_BLOCKED", 0.8), seen("FACE_ABSENT")}}},
       "FACE_ABSENT(0.800000) CAMERA_BLOCKED(0.800000) FACE_ABSENT(0.750000) "},
      {"Haar alone (no BlazeFace loaded) keeps its absence",
       {{HAAR, {seen("FACE_ABSENT", 0.85)}}},
       "FACE_ABSENT(0.850000) "},
      {"a failed BlazeFace says nothing about faces",
       {{MP, {seen("INFERENCE_ERROR", 1.0)}}, {HAAR, {seen("FACE_ABSENT", 0.85)}}},
       "INFERENCE_ERROR(1.000000) FACE_ABSENT(0.850000) "},
      {"two people seen by both keep 0.99",
       {{MP, {seen("MULTIPLE_FACES", 0.99, 2)}}, {HAAR, {seen("MULTIPLE_FACES", 0.99, 2)}}},
       "MULTIPLE_FACES(0.990000) MULTIPLE_FACES(0.990000) "},
      {"a second face only Haar sees while BlazeFace sees one",
       {{MP, {seen("FACE_PRESENT")}}, {HAAR, {seen("MULTIPLE_FACES", 0.99, 2)}}},
       "FACE_PRESENT(0.750000) MULTIPLE_FACES(0.550000) "},
      {"BlazeFace's own second face stands",
       {{MP, {seen("MULTIPLE_FACES", 0.93, 2)}}, {HAAR, {seen("FACE_PRESENT")}}},
       "MULTIPLE_FACES(0.930000) FACE_PRESENT(0.750000) "},
      {"Haar's second face stands when BlazeFace saw nobody",
       {{MP, {seen("FACE_ABSENT", 0.8)}}, {HAAR, {seen("MULTIPLE_FACES", 0.99, 2)}}},
       "MULTIPLE_FACES(0.990000) "},
      {"Haar's second face stands when BlazeFace is not loaded",
       {{HAAR, {seen("MULTIPLE_FACES", 0.99, 2)}}},
       "MULTIPLE_FACES(0.990000) "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kinds(reconcile_face_reports(c.reports)), c.expected) << c.what;
  }
}

TEST(ReconcileFaceReports, LoweredSecondFaceIsMarkedAndKeepsItsData) {
  Observation haar = seen("MULTIPLE_FACES", 0.99, 2);
  haar.metadata["detector"] = "haar";
  // HAAR claims two faces against one from MP, so the entry is kept at a lower confidence. The new
  // mark has to be added to the existing metadata, not replace it.
  const auto out = reconcile_face_reports({{MP, {seen("FACE_PRESENT")}}, {HAAR, {haar}}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].metadata["corroborated"], false);
  EXPECT_EQ(out[1].metadata["detector"], "haar");
  EXPECT_EQ(out[1].metadata["faces"], 2);
  EXPECT_LT(out[1].confidence, 0.7);  // below every preset's multiple-faces threshold
}

}  // namespace
}  // namespace ovira::ai
