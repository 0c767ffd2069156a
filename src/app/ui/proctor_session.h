#pragma once

// The live proctoring of one exam as the window drives it: created when the
// student consents, previewing the cameras on the set-up page, bound to the
// attempt once it loads, ticked every 400 ms and stopped at submission,
// lockout, sign-out or close. OrchestratorSession (orchestrator_session.h)
// runs it on the live orchestrator.

#include <QImage>
#include <QStringList>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <optional>
#include <string>

#include "app/camera/primary_camera.h"
#include "app/screen/environment.h"

namespace ovira::database {
class LocalStore;
}

namespace ovira::ui {

using ProctorJson = nlohmann::ordered_json;

// The phone pairing the set-up page shows.
struct PhonePairing {
  QStringList urls;
  QString code;
  QString server_address;
  QImage qr;
  // SHA-256 of the gateway's certificate, "AB:CD:…"; the phone page shows it.
  QString certificate_fingerprint;
};

class ProctorSession {
 public:
  // (device, status) and (ui action, message, event type); either may come
  // from a worker thread.
  using DeviceFn = std::function<void(const std::string& device, const std::string& status)>;
  using PolicyFn = std::function<void(const std::string& action, const std::string& message,
                                      const std::string& event_type)>;

  virtual ~ProctorSession() = default;

  // ---- configuration ----
  virtual void configure_policy(const std::string& preset, const ProctorJson& overrides,
                                bool logout_on_violation) = 0;
  // False when nothing changed.
  virtual bool update_policy(const std::string& preset, const ProctorJson& overrides,
                             bool logout_on_violation) = 0;
  virtual void set_device_requirements(bool secondary_required, bool simulation) = 0;
  virtual void set_disconnect_policy(const std::string& mode, double grace_seconds,
                                     bool pause_timer) = 0;
  virtual void enable_clipboard_monitor() {}
  virtual void set_callbacks(DeviceFn on_device, PolicyFn on_policy) = 0;

  // ---- lifecycle ----
  virtual void start(const std::string& attempt_uuid, bool microphone) = 0;
  virtual void bind_attempt(const std::string& attempt_uuid,
                            const std::optional<std::string>& session_id, bool keep_evidence) = 0;
  virtual void start_ai(bool microphone) = 0;
  // Any thread; callbacks are dropped first.
  virtual void stop() = 0;

  // ---- the device tick (window thread) ----
  // Phone-disconnect rule, frame heartbeats, focus grace, observation drain.
  virtual void device_tick() = 0;
  // A black frame into the AI pipeline (simulation).
  virtual void feed_simulation_frame() {}

  // ---- reports ----
  virtual void report_screenshot() = 0;
  virtual void report_print() = 0;
  virtual void report_disallowed_keyboard() = 0;
  virtual void focus_changed(bool active) = 0;
  // The exam window entered (true) or left (false) full screen.
  virtual void fullscreen_changed(bool /*on*/) {}
  virtual void clipboard_action(const std::string& action) = 0;
  virtual void log_identity_event(const std::string& event_type, std::optional<double> confidence,
                                  const ProctorJson& metadata) = 0;
  virtual bool forces_lockout(const std::string& event_type) const = 0;
  virtual long long logout_after(const std::string& event_type) const = 0;

  // ---- state ----
  virtual std::string session_id() const = 0;
  // The webcam (null when the session has none).
  virtual camera::PrimaryCamera* primary_camera() = 0;
  virtual bool primary_connected() const = 0;
  virtual std::string secondary_status() const = 0;
  virtual bool secondary_required() const = 0;
  virtual bool microphone_connected() const = 0;
  // The newest phone frame (empty when none).
  virtual cv::Mat phone_frame() const { return {}; }
  virtual std::optional<PhonePairing> pairing() const { return std::nullopt; }
  // Grows with every new phone pairing issued after a drop or an expiry:
  // the window shows the new one when it changes.
  virtual int pairing_generation() const { return 0; }
  // Issues a new phone pairing when the current one is spent (the exam
  // page's device tick does this itself; the set-up pages ask).
  virtual void renew_phone_pairing() {}
  // Polls the screen environment; with `report` the session may raise its
  // events (only while the exam runs).
  virtual screen::EnvironmentStatus environment(bool report) = 0;
};

// Makes the session for an exam: the store its events, evidence and risk rows
// go to (the window's, which outlives the session) and the simulation flag.
using ProctorFactory =
    std::function<std::unique_ptr<ProctorSession>(database::LocalStore& store, bool simulation)>;

}  // namespace ovira::ui
