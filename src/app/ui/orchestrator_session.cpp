/*
 * Adapts the window's session interface to one ProctoringOrchestrator, which the session owns for
 * its whole life. Most calls go straight through. The rest first choose a route: focus,
 * full-screen and environment calls prefer the screen monitor and fall back when there is none,
 * while phone calls step through the phone camera to its gateway and give an empty result if
 * either is null. The simulation flag taken at construction also decides here whether black frames
 * are fed and whether the microphone counts as connected.
 */
#include "app/ui/orchestrator_session.h"

#include <QUrl>
#include <opencv2/core.hpp>

#include "app/ai/detector.h"
#include "app/audio/audio_monitor.h"
#include "app/camera/primary_camera.h"
#include "app/logging/log.h"
#include "app/mobile/mobile_gateway.h"
#include "app/proctoring/live/orchestrator.h"
#include "app/screen/screen_monitor.h"
#include "app/ui/qt_text.h"
#include "app/ui/widgets/camera_preview.h"

namespace ovira::ui {

namespace live = proctoring::live;

namespace {

// The size of a simulated webcam picture.
constexpr int SIMULATION_WIDTH = 640;
constexpr int SIMULATION_HEIGHT = 480;

// No webcam (simulation): never connected, no pictures. The orchestrator
// reports the camera present in simulation by itself.
class AbsentCamera : public live::CameraSource {
 public:
  // The callback is dropped, so this source never reports a status change.
  void set_status_callback(std::function<void(bool)>) override {}
  void start() override {}
  void stop() override {}
  void restart_stream() override {}
  bool connected() const override { return false; }
  // Readers of the latest frame get a null pointer here, not an empty frame.
  std::shared_ptr<const camera::CameraFrame> latest() const override { return nullptr; }
};

}  // namespace

// Starts from the default factories and overrides three of them for simulation, so any other
// default, such as the one for the screen, stays in force. The camera gets a stub object instead
// of an empty factory because the session uses orchestrator_->camera() without a null check.
live::OrchestratorFactories session_factories(bool simulation) {
  live::OrchestratorFactories f = live::OrchestratorFactories::defaults();
  if (simulation) {
    f.camera = [] { return std::make_shared<AbsentCamera>(); };
    // An empty factory stands for a device that does not exist. The methods below therefore test
    // phone() and audio() for null before using them.
    f.phone = nullptr;
    f.audio = nullptr;
  }
  return f;
}

OrchestratorSession::OrchestratorSession(database::LocalStore& store, bool simulation,
                                         live::OrchestratorFactories factories)
    : simulation_(simulation),
      orchestrator_(std::make_unique<live::ProctoringOrchestrator>(
          store, simulation, "HIGH_SECURITY", std::move(factories))) {
  if (simulation_) {
    // Built once and reused for each simulated tick: 480 rows of 640 pixels with three 8-bit
    // channels, all zero. Copying a cv::Mat shares its pixels, so nothing should draw into this
    // frame after construction. Outside simulation it stays empty.
    simulation_frame_ = cv::Mat::zeros(SIMULATION_HEIGHT, SIMULATION_WIDTH, CV_8UC3);
  }
}

// Defined here and not in the header, because unique_ptr needs the complete ProctoringOrchestrator
// type to delete it and the header only forward declares it.
OrchestratorSession::~OrchestratorSession() = default;

// ---- configuration ------------------------------------------------------------

void OrchestratorSession::configure_policy(const std::string& preset, const ProctorJson& overrides,
                                           bool logout_on_violation) {
  orchestrator_->configure_policy(preset, overrides, logout_on_violation);
}

bool OrchestratorSession::update_policy(const std::string& preset, const ProctorJson& overrides,
                                        bool logout_on_violation) {
  return orchestrator_->update_policy(preset, overrides, logout_on_violation);
}

// The flag passed here goes to the orchestrator only; simulation_ keeps the value given at
// construction.
void OrchestratorSession::set_device_requirements(bool secondary_required, bool simulation) {
  orchestrator_->set_device_requirements(secondary_required, simulation);
}

void OrchestratorSession::set_disconnect_policy(const std::string& mode, double grace_seconds,
                                                bool pause_timer) {
  proctoring::DisconnectPolicy policy;
  policy.mode = mode;
  // The cast drops the fraction, so 2.9 seconds becomes 2 and 0.5 becomes 0.
  policy.grace_seconds = static_cast<long long>(grace_seconds);
  policy.pause_timer = pause_timer;
  orchestrator_->set_disconnect_policy(policy);
}

void OrchestratorSession::enable_clipboard_monitor() {
  orchestrator_->clipboard().enabled = true;
}

void OrchestratorSession::set_callbacks(DeviceFn on_device, PolicyFn on_policy) {
  // The orchestrator calls these outside its locks, from any thread.
  live::ProctoringOrchestrator::Callbacks callbacks;
  // Both callbacks travel in one struct, so each call hands over the pair; to change one, pass the
  // other again as well.
  callbacks.on_device = std::move(on_device);
  callbacks.on_policy = std::move(on_policy);
  orchestrator_->set_callbacks(std::move(callbacks));
}

// ---- lifecycle ----------------------------------------------------------------

void OrchestratorSession::start(const std::string& attempt_uuid, bool microphone) {
  orchestrator_->start(attempt_uuid, microphone);
}

void OrchestratorSession::bind_attempt(const std::string& attempt_uuid,
                                       const std::optional<std::string>& session_id,
                                       bool keep_evidence) {
  orchestrator_->bind_attempt(attempt_uuid, session_id, keep_evidence);
}

void OrchestratorSession::start_ai(bool microphone) {
  orchestrator_->start_ai(microphone);
}

void OrchestratorSession::stop() {
  orchestrator_->stop();
}

void OrchestratorSession::device_tick() {
  orchestrator_->device_tick();
}

void OrchestratorSession::feed_simulation_frame() {
  // Callers may tick this at any time: it does nothing in a real session, where the frame is
  // empty, or while the orchestrator says the AI is not live.
  if (!simulation_ || !orchestrator_->ai_live()) return;
  orchestrator_->pipeline().submit(ai::SOURCE_PRIMARY_CAMERA, simulation_frame_);
}

// ---- reports ------------------------------------------------------------------

void OrchestratorSession::report_screenshot() {
  orchestrator_->report_screenshot();
}

void OrchestratorSession::report_print() {
  orchestrator_->report_print();
}

void OrchestratorSession::report_disallowed_keyboard() {
  orchestrator_->report_disallowed_keyboard();
}

void OrchestratorSession::focus_changed(bool active) {
  // Through the screen monitor when there is one, so its own record of the
  // focus stays true; it reports the change to the orchestrator.
  live::ScreenSource* source = orchestrator_->screen();
  // Both the source and its monitor may be null. The early return below keeps one focus change
  // from being reported twice, once by the monitor and once directly.
  if (screen::ScreenMonitor* monitor = source != nullptr ? source->monitor() : nullptr) {
    monitor->notify_focus(active);
    return;
  }
  orchestrator_->on_screen_event(active ? "SCREEN_FOCUS_RETURNED" : "SCREEN_FOCUS_LOST",
                                 ProctorJson{{"focused", active}});
}

void OrchestratorSession::fullscreen_changed(bool on) {
  live::ScreenSource* source = orchestrator_->screen();
  if (screen::ScreenMonitor* monitor = source != nullptr ? source->monitor() : nullptr) {
    monitor->notify_fullscreen(on);
    return;
  }
  // Without a monitor only leaving full screen raises an event; entering it passes silently.
  if (!on) orchestrator_->on_screen_event("FULLSCREEN_EXIT", ProctorJson{{"fullscreen", false}});
}

void OrchestratorSession::clipboard_action(const std::string& action) {
  orchestrator_->clipboard().notify_action(action);
}

void OrchestratorSession::log_identity_event(const std::string& event_type,
                                             std::optional<double> confidence,
                                             const ProctorJson& metadata) {
  orchestrator_->log_identity_event(event_type, confidence, metadata);
}

bool OrchestratorSession::forces_lockout(const std::string& event_type) const {
  return orchestrator_->forces_lockout(event_type);
}

long long OrchestratorSession::logout_after(const std::string& event_type) const {
  return orchestrator_->logout_after(event_type);
}

// ---- state --------------------------------------------------------------------

std::string OrchestratorSession::session_id() const {
  return orchestrator_->session_id();
}

camera::PrimaryCamera* OrchestratorSession::primary_camera() {
  return orchestrator_->camera().primary_camera();
}

bool OrchestratorSession::primary_connected() const {
  // Either sign is enough. With the absent camera of simulation connected() is always false, so
  // the answer then rests on primary_status() alone.
  return orchestrator_->primary_status() || orchestrator_->camera().connected();
}

std::string OrchestratorSession::secondary_status() const {
  return orchestrator_->secondary_status();
}

bool OrchestratorSession::secondary_required() const {
  return orchestrator_->secondary_required();
}

bool OrchestratorSession::microphone_connected() const {
  // Must come before the null check: session_factories gives simulation no audio, which would
  // otherwise read as a disconnected microphone.
  if (simulation_) return true;
  audio::AudioMonitor* mic = orchestrator_->audio();
  return mic != nullptr && mic->connected();
}

cv::Mat OrchestratorSession::phone_frame() const {
  live::PhoneCamera* phone = orchestrator_->phone();
  mobile::MobileCameraGateway* gateway = phone != nullptr ? phone->gateway() : nullptr;
  return gateway != nullptr ? gateway->last_frame() : cv::Mat();
}

// Collects what the set-up page shows from the running gateway. Without a phone, a gateway or a
// pairing URL the result is nullopt, so a returned pairing has at least one URL and front() below
// is valid.
std::optional<PhonePairing> OrchestratorSession::pairing() const {
  live::PhoneCamera* phone = orchestrator_->phone();
  mobile::MobileCameraGateway* gateway = phone != nullptr ? phone->gateway() : nullptr;
  if (gateway == nullptr) return std::nullopt;
  PhonePairing p;
  for (const std::string& url : gateway->pairing_urls()) p.urls << qs(url);
  // A gateway that could not start has no address to pair with.
  if (p.urls.isEmpty()) return std::nullopt;
  p.code = qs(gateway->manual_code());
  const QUrl first(p.urls.front());
  // Taken from the first URL only. QUrl::port() gives -1 when a URL names no port, so the
  // gateway's URLs need to carry one explicitly.
  p.server_address = first.host() + QStringLiteral(":") + QString::number(first.port());
  p.qr = widgets::frame_to_image(gateway->make_qr_image(), 1024);
  p.certificate_fingerprint = qs(gateway->certificate_fingerprint());
  return p;
}

int OrchestratorSession::pairing_generation() const {
  return orchestrator_->pairing_generation();
}

void OrchestratorSession::renew_phone_pairing() {
  orchestrator_->renew_phone_pairing();
}

screen::EnvironmentStatus OrchestratorSession::environment(bool report) {
  live::ScreenSource* source = orchestrator_->screen();
  if (screen::ScreenMonitor* monitor = source != nullptr ? source->monitor() : nullptr) {
    return monitor->poll(report);
  }
  // A direct look at the environment with no monitor behind it; `report` has no effect on this
  // path.
  return screen::inspect_environment();
}

}  // namespace ovira::ui
