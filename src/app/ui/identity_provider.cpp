#include "app/ui/identity_provider.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <opencv2/imgcodecs.hpp>

#include "app/exam/json_values.h"
#include "app/identity/face_model.h"
#include "app/identity/identity_service.h"
#include "app/logging/log.h"

namespace ovira::ui {

namespace jv = exam::json_values;

namespace {

// Photos larger than this are not decoded (a small file can claim a huge
// size in its header).
constexpr int MAX_REFERENCE_EDGE = 8000;

class ServiceChecks : public IdentityChecks {
 public:
  explicit ServiceChecks(std::shared_ptr<identity::IdentityVerificationService> service)
      : service_(std::move(service)) {}

  IdentityOutcome check_id_card_image(const cv::Mat& picture, bool uploaded) override {
    const identity::IdCheckOutcome out = service_->check_id_card_image(picture, uploaded);
    return {out.result.result, out.result.message};
  }
  IdentityOutcome check_face(const cv::Mat& frame, const std::string& stage,
                             bool compare_to_session) override {
    const identity::FaceVerifyResult r = service_->check_face(frame, stage, compare_to_session);
    return {r.result, r.message};
  }
  IdentityJson summary() const override { return service_->summary(); }
  bool should_show_warning(double now_mono) override {
    return service_->should_show_warning(now_mono);
  }
  int face_mismatch_count() const override { return service_->state().face_mismatch_count; }
  void set_attempt_uuid(const std::string& attempt_uuid) override {
    service_->set_attempt_uuid(attempt_uuid);
  }
  IdentityJson check_payload(const std::string& stage, std::optional<long long> exam_id,
                             const cv::Mat& id_picture, const cv::Mat& face_picture) override {
    return identity::check_payload(*service_, stage,
                                   exam_id ? nlohmann::json(*exam_id) : nlohmann::json(nullptr),
                                   id_picture, face_picture);
  }

 private:
  std::shared_ptr<identity::IdentityVerificationService> service_;
};

// The server form of a fingerprint: {"model", "vector"}.
IdentityJson server_form(const identity::FaceFingerprint& fp) {
  return {{"model", fp.model}, {"vector", fp.v}};
}

}  // namespace

std::optional<IdentityJson> ServiceIdentityProvider::usable_reference(const IdentityJson& reply) {
  auto& model = identity::FaceModel::instance();
  if (!model.available()) return std::nullopt;
  // The server answers {"reference": null} or {"reference": {"model",
  // "vector", "photo"}}; reading the fields off the answer itself found
  // nothing, so a verified account was compared with the exam's first face.
  const IdentityJson* inner = jv::find(reply, "reference");
  if (inner == nullptr || !inner->is_object()) return std::nullopt;
  const IdentityJson& reference = *inner;
  const std::string name = model.model_name();
  if (auto fp = identity::fingerprint_from_reference(nlohmann::json::parse(reference.dump()));
      fp && fp->model == name) {
    return server_form(*fp);
  }
  const std::string photo = jv::read_text(reference, "photo");
  if (photo.empty()) return std::nullopt;
  const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(photo));
  const std::vector<uchar> raw(bytes.begin(), bytes.end());
  // cv::imdecode trusts the header's size: read it first.
  QBuffer buffer(const_cast<QByteArray*>(&bytes));
  buffer.open(QIODevice::ReadOnly);
  const QSize size = QImageReader(&buffer).size();
  if (!size.isValid() || size.width() > MAX_REFERENCE_EDGE || size.height() > MAX_REFERENCE_EDGE) {
    logging::get_logger("identity")->info("Reference photo not usable");
    return std::nullopt;
  }
  const cv::Mat picture = cv::imdecode(raw, cv::IMREAD_COLOR);
  if (picture.empty()) return std::nullopt;
  if (auto fp = model.largest_face_fingerprint(picture)) return server_form(*fp);
  return std::nullopt;
}

std::shared_ptr<IdentityChecks> ServiceIdentityProvider::make_service(
    const IdentityJson& candidate, std::optional<long long> exam_id, IdentityEventSink sink,
    std::optional<IdentityJson> registered_face) {
  identity::IdentityServiceOptions options;
  options.candidate = nlohmann::json::parse(candidate.is_object() ? candidate.dump() : "{}");
  options.exam_id = exam_id ? nlohmann::json(*exam_id) : nlohmann::json(nullptr);
  if (sink) {
    options.event_sink = [sink](const std::string& type, double confidence,
                                const identity::OJson& payload) {
      sink(type, confidence, payload);
    };
  }
  if (registered_face) {
    options.registered_face_embedding =
        identity::fingerprint_from_reference(nlohmann::json::parse(registered_face->dump()));
  }
  return std::make_shared<ServiceChecks>(
      std::make_shared<identity::IdentityVerificationService>(std::move(options)));
}

}  // namespace ovira::ui
