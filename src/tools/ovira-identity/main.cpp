// ovira-identity ocr CARD.png
//   Reads an ID picture with the client's OCR and prints one JSON object:
//   {"engine", "fields": {...}, "lines": [...], "readable", "quality", "ms"}.
//
// ovira-identity check --id CARD.png --face SELFIE.png [--face LATER.png ...]
//                      --candidate CANDIDATE.json [--reference REF.json]
//                      [--stage LOGIN|EXAM] [--exam-id ID]
//   Runs the identity service as the client does: the ID check, the face
//   check before the exam on the first face picture, and a during-exam check
//   on each further one. Prints one JSON object: the ID result, the face
//   results, the ID-photo similarity, the events the client would send, the
//   summary and the upload package with each picture replaced by its size.
//
// ovira-identity faces PICTURE...
//   The faces found on each picture (model, boxes) and the similarity of the
//   largest faces of every pair of pictures.
//
// Log lines go to standard error; standard output carries only the result.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "app/identity/face_model.h"
#include "app/identity/face_verify.h"
#include "app/identity/id_card.h"
#include "app/identity/identity_service.h"

namespace {

using ovira::identity::Json;

// Standard output as it was before log lines were moved to standard error.
std::FILE* g_out = stdout;

void print(const Json& j) {
  // The object and its newline go out in one write, and the flush after it pushes them to the
  // descriptor at once.
  std::fputs((j.dump() + "\n").c_str(), g_out);
  std::fflush(g_out);
}

void usage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: ovira-identity ocr CARD.png\n"
      "       ovira-identity check --id CARD.png --face SELFIE.png --candidate CANDIDATE.json\n"
      "                            [--face LATER.png ...] [--reference REF.json]\n"
      "                            [--stage LOGIN|EXAM] [--exam-id ID]\n"
      "       ovira-identity faces PICTURE...\n");
}

// A missing value becomes null, so the key still appears in the result and a reader can tell "not
// found" from an empty text.
Json optional_text(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

int run_ocr(const std::string& file) {
  const cv::Mat image = cv::imread(file, cv::IMREAD_COLOR);
  if (image.empty()) {
    std::fprintf(stderr, "ovira-identity: cannot read picture %s\n", file.c_str());
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto r = ovira::identity::extract_id_card_fields(image);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  Json lines = Json::array();
  std::string line;
  // The added newline closes the last line, which would otherwise stay in the buffer. Empty lines
  // are dropped: "A\n\nB" gives ["A", "B"].
  for (char c : r.raw_text + "\n") {
    if (c == '\n') {
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  // The time is rounded to a tenth of a millisecond: 12.34 becomes 123.4, then 123, then 12.3.
  Json out = {{"file", file},
              {"engine", r.engine},
              {"readable", r.readable},
              {"fields",
               {{"student_name", optional_text(r.student_name)},
                {"roll_number", optional_text(r.roll_number)},
                {"registration_number", optional_text(r.registration_number)},
                {"student_id", optional_text(r.student_id)}}},
              {"lines", lines},
              {"metadata", r.metadata},
              {"ms", std::round(ms * 10) / 10}};
  print(out);
  return 0;
}

std::optional<Json> read_json_file(const std::string& file) {
  std::ifstream in(file);
  if (!in) {
    std::fprintf(stderr, "ovira-identity: cannot read %s\n", file.c_str());
    return std::nullopt;
  }
  // With exceptions switched off, a syntax error comes back as a discarded value, which the next
  // test turns into a message and an empty result.
  Json j = Json::parse(in, nullptr, false);
  if (j.is_discarded()) {
    std::fprintf(stderr, "ovira-identity: %s is not JSON\n", file.c_str());
    return std::nullopt;
  }
  return j;
}

// On failure the message is printed here and an empty picture is returned, so callers only need to
// test empty() and stop.
cv::Mat read_picture(const std::string& file) {
  cv::Mat m = cv::imread(file, cv::IMREAD_COLOR);
  if (m.empty()) std::fprintf(stderr, "ovira-identity: cannot read picture %s\n", file.c_str());
  return m;
}

// Base64 pictures in a package replaced by their decoded size.
void replace_images(ovira::identity::OJson& package) {
  for (const char* key : {"id_image", "face_image"}) {
    // The [] operator adds a missing key as null, so both keys are present afterwards. A value
    // that is not a string is left alone.
    auto& v = package[key];
    if (v.is_string()) {
      const std::string& b64 = v.get_ref<const std::string&>();
      // Counts the padding in at most the last two characters; the min keeps the start of the
      // range inside a shorter string. Four characters carry three bytes, so 8 characters ending
      // in "==" give 8 / 4 * 3 - 2 = 4 bytes.
      const size_t pad = std::count(b64.end() - std::min<size_t>(2, b64.size()), b64.end(), '=');
      // b64 refers to the string inside v, so the size must be worked out before v is replaced.
      // The right-hand side is complete before the assignment.
      v = ovira::identity::OJson{{"jpeg_bytes", b64.size() / 4 * 3 - pad}};
    }
  }
}

int run_check(const std::vector<std::string>& args) {
  namespace id = ovira::identity;
  std::string id_file, candidate_file, reference_file, stage = id::UPLOAD_STAGE_LOGIN;
  std::vector<std::string> faces;
  Json exam_id = nullptr;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Each option takes a value, so an option in last place is bad usage. The loop starts at 1
    // because args[0] is the command name.
    if (i + 1 >= args.size()) {
      usage(stderr);
      return 2;
    }
    const std::string& v = args[++i];
    if (a == "--id") {
      id_file = v;
    } else if (a == "--face") {
      faces.push_back(v);
    } else if (a == "--candidate") {
      candidate_file = v;
    } else if (a == "--reference") {
      // The value is part of the condition, so a stage other than LOGIN or EXAM falls through to
      // the usage error.
      reference_file = v;
    } else if (a == "--stage" && (v == "LOGIN" || v == "EXAM")) {
      stage = v;
    } else if (a == "--exam-id") {
      // Up to 17 digits become a number, which fits a long long, so "00042" is sent as 42. Longer
      // digit strings, empty values and text with other characters stay strings.
      exam_id = std::all_of(v.begin(), v.end(), ::isdigit) && !v.empty() && v.size() < 18
                    ? Json(std::stoll(v))
                    : Json(v);
    } else {
      usage(stderr);
      return 2;
    }
  }
  // A run needs the candidate and at least one picture, either of the ID card or of a face.
  if ((id_file.empty() && faces.empty()) || candidate_file.empty()) {
    usage(stderr);
    return 2;
  }
  const auto candidate = read_json_file(candidate_file);
  if (!candidate) return 2;
  id::IdentityServiceOptions options;
  // Accepts the candidate's object on its own or wrapped under a "candidate" key; the reference
  // file below is read in the same way.
  options.candidate = candidate->contains("candidate") ? (*candidate)["candidate"] : *candidate;
  // The service gets the exam id only in the EXAM stage, whereas check_payload below is given it
  // in both stages.
  options.exam_id = stage == id::UPLOAD_STAGE_EXAM ? exam_id : Json(nullptr);
  Json reference_note = nullptr;
  if (!reference_file.empty()) {
    const auto ref = read_json_file(reference_file);
    if (!ref) return 2;
    const Json& r = ref->contains("reference") ? (*ref)["reference"] : *ref;
    options.registered_face_embedding = id::fingerprint_from_reference(r);
    // "usable" is filled in after the service exists, because the service decides whether the
    // embedding can be used. The note stays null without a reference file, and that null is what
    // the later test looks for.
    reference_note = {{"model", r.value("model", Json())}, {"usable", false}};
  }
  auto service = std::make_shared<id::IdentityVerificationService>(std::move(options));
  if (!reference_note.is_null())
    reference_note["usable"] = service->usable_registered_embedding().has_value();

  cv::Mat id_picture, face_picture;
  id::OJson out;
  out["model"] = id::FaceModel::instance().available()
                     ? id::OJson(id::FaceModel::instance().model_name())
                     : id::OJson(id::HISTOGRAM_MODEL_NAME);
  // Json and OJson are separate types here, so the value crosses over as text; a null note arrives
  // as null.
  out["reference"] = id::OJson::parse(reference_note.dump());
  if (!id_file.empty()) {
    id_picture = read_picture(id_file);
    // An unreadable picture ends the run with 2 and an empty standard output, because the result
    // object is printed only at the very end.
    if (id_picture.empty()) return 2;
    const auto start = std::chrono::steady_clock::now();
    // The ID check runs before the face checks and on the same service object, which carries its
    // state from one check to the next.
    const auto outcome = service->check_id_card_image(id_picture, true);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    out["id"] = {{"code", outcome.result.result},
                 {"message", outcome.result.message},
                 {"engine", outcome.info.value("ocr_engine", id::OJson())},
                 {"details", id::OJson::parse(outcome.result.details.dump())},
                 {"ms", std::round(ms)}};
  } else {
    out["id"] = nullptr;
  }
  id::OJson face_results = id::OJson::array();
  for (size_t i = 0; i < faces.size(); ++i) {
    cv::Mat frame = read_picture(faces[i]);
    if (frame.empty()) return 2;
    // The first face picture is kept for the upload package; later ones are only checked.
    if (i == 0) face_picture = frame;
    const auto start = std::chrono::steady_clock::now();
    // The first picture is the check before the exam and each later one a check during it, so the
    // order of the --face options matters.
    const auto r = i == 0 ? service->check_face(frame, id::STAGE_PRE_EXAM, false)
                          : service->check_face(frame, id::STAGE_DURING_EXAM, true);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    id::OJson f = r.to_dict();
    f["file"] = faces[i];
    f["stage"] = i == 0 ? id::STAGE_PRE_EXAM : id::STAGE_DURING_EXAM;
    // The confidence from to_dict is repeated under a second key, so both hold the same value.
    f["similarity"] = f["confidence"];
    f["model"] = r.embedding ? id::OJson(r.embedding->model) : id::OJson(nullptr);
    f["ms"] = std::round(ms);
    face_results.push_back(std::move(f));
  }
  out["faces"] = std::move(face_results);
  // Read after the last check, so that the events and the similarity cover the whole run.
  const auto st = service->state();
  out["id_photo_found"] = st.id_photo_embedding.has_value();
  out["id_photo_similarity"] =
      st.id_photo_similarity ? id::OJson(*st.id_photo_similarity) : id::OJson(nullptr);
  out["events"] = st.events;
  out["summary"] = service->summary();
  // A picture that was not given is passed as an empty Mat, for example id_picture in a run
  // without --id.
  id::OJson package = id::check_payload(*service, stage, exam_id, id_picture, face_picture);
  // Must come before the package is put into the result, or the full Base64 pictures would be
  // printed.
  replace_images(package);
  out["package"] = std::move(package);
  out["allow_continue"] = true;
  std::fputs((out.dump() + "\n").c_str(), g_out);
  std::fflush(g_out);
  return 0;
}

int run_faces(const std::vector<std::string>& files) {
  namespace id = ovira::identity;
  auto& model = id::FaceModel::instance();
  id::OJson out;
  // A null model tells the reader that the face model is not available; the pictures are still
  // read and passed to detect.
  out["model"] = model.available() ? id::OJson(model.model_name()) : id::OJson(nullptr);
  id::OJson pictures = id::OJson::array();
  std::vector<std::optional<id::FaceFingerprint>> prints;
  for (const auto& f : files) {
    const cv::Mat m = read_picture(f);
    if (m.empty()) return 2;
    id::OJson boxes = id::OJson::array();
    const auto faces = model.detect(m);
    for (const auto& face : faces)
      boxes.push_back(
          {{"box", {int(face.box.x), int(face.box.y), int(face.box.width), int(face.box.height)}},
           {"score", std::round(face.score * 1000.0) / 1000.0}});
    // A picture without a face still gets an empty entry, which keeps prints[i] in step with
    // files[i] for the pairs below. Only the first detected face is compared, while all the boxes
    // are listed.
    prints.push_back(faces.empty() ? std::nullopt : model.fingerprint(m, faces.front()));
    pictures.push_back({{"file", f}, {"faces", boxes}});
  }
  id::OJson pairs = id::OJson::array();
  for (size_t i = 0; i < prints.size(); ++i) {
    // Starting at i + 1 compares each pair once and no picture with itself: three pictures give
    // 0-1, 0-2 and 1-2.
    for (size_t k = i + 1; k < prints.size(); ++k) {
      // A pair is left out, not reported as 0, when either picture has no fingerprint.
      if (!prints[i] || !prints[k]) continue;
      pairs.push_back(
          {{"a", files[i]},
           {"b", files[k]},
           {"similarity",
            std::round(id::similarity(prints[i]->v, prints[k]->v) * 10000.0) / 10000.0}});
    }
  }
  out["pictures"] = std::move(pictures);
  out["pairs"] = std::move(pairs);
  std::fputs((out.dump() + "\n").c_str(), g_out);
  std::fflush(g_out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    // Help that was asked for goes to standard output with exit 0; a call without arguments is an
    // error and gets the same text on standard error with exit 2.
    usage(args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  // Log lines (the logger writes to standard output) go to standard error.
  const int out_fd = ::dup(STDOUT_FILENO);
  // The copy must be made before dup2 below points descriptor 1 at standard error, because after
  // that the original output can be reached only through it.
  std::FILE* out = out_fd >= 0 ? ::fdopen(out_fd, "w") : nullptr;
  if (!out || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fprintf(stderr, "ovira-identity: cannot set up standard output\n");
    return 1;
  }
  // Must be set before a command runs: g_out starts as stdout, which now leads to standard error,
  // and the result would end up among the log lines.
  g_out = out;
  if (args[0] == "ocr" && args.size() == 2) return run_ocr(args[1]);
  if (args[0] == "check") return run_check(args);
  // run_faces gets the list without the command name, so its indexes match the pictures, while
  // run_check gets the whole list and skips the first entry itself.
  if (args[0] == "faces" && args.size() >= 2)
    return run_faces(std::vector<std::string>(args.begin() + 1, args.end()));
  usage(stderr);
  return 2;
}
