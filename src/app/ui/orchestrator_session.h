#pragma once

// The window's proctoring session run by the live orchestrator: cameras,
// phone gateway, microphone, screen monitor, detectors and the policy,
// event, risk and evidence engines of one exam. The window talks to it
// through ProctorSession only; this class translates those calls and keeps
// the parts the orchestrator does not own (the simulated frames, the screen
// environment without a monitor).

#include <memory>

#include "app/proctoring/live/components.h"
#include "app/ui/proctor_session.h"

namespace ovira::database {
class LocalStore;
}
namespace ovira::proctoring::live {
class ProctoringOrchestrator;
}

namespace ovira::ui {

// The client's parts for a session. In simulation there are no devices: no
// webcam, no phone gateway and no microphone; the window feeds black frames
// to the scripted detector instead. The screen monitor runs either way.
proctoring::live::OrchestratorFactories session_factories(bool simulation);

class OrchestratorSession : public ProctorSession {
 public:
  // `store` must outlive the session (the window's store does).
  OrchestratorSession(database::LocalStore& store, bool simulation,
                      proctoring::live::OrchestratorFactories factories);
  ~OrchestratorSession() override;

  void configure_policy(const std::string& preset, const ProctorJson& overrides,
                        bool logout_on_violation) override;
  bool update_policy(const std::string& preset, const ProctorJson& overrides,
                     bool logout_on_violation) override;
  void set_device_requirements(bool secondary_required, bool simulation) override;
  void set_disconnect_policy(const std::string& mode, double grace_seconds,
                             bool pause_timer) override;
  void enable_clipboard_monitor() override;
  void set_callbacks(DeviceFn on_device, PolicyFn on_policy) override;

  void start(const std::string& attempt_uuid, bool microphone) override;
  void bind_attempt(const std::string& attempt_uuid, const std::optional<std::string>& session_id,
                    bool keep_evidence) override;
  void start_ai(bool microphone) override;
  void stop() override;

  void device_tick() override;
  void feed_simulation_frame() override;

  void report_screenshot() override;
  void report_print() override;
  void report_disallowed_keyboard() override;
  void focus_changed(bool active) override;
  void fullscreen_changed(bool on) override;
  void clipboard_action(const std::string& action) override;
  void log_identity_event(const std::string& event_type, std::optional<double> confidence,
                          const ProctorJson& metadata) override;
  bool forces_lockout(const std::string& event_type) const override;
  long long logout_after(const std::string& event_type) const override;

  std::string session_id() const override;
  camera::PrimaryCamera* primary_camera() override;
  bool primary_connected() const override;
  std::string secondary_status() const override;
  bool secondary_required() const override;
  bool microphone_connected() const override;
  cv::Mat phone_frame() const override;
  std::optional<PhonePairing> pairing() const override;
  int pairing_generation() const override;
  void renew_phone_pairing() override;
  screen::EnvironmentStatus environment(bool report) override;

  proctoring::live::ProctoringOrchestrator& orchestrator() { return *orchestrator_; }

 private:
  bool simulation_;
  std::unique_ptr<proctoring::live::ProctoringOrchestrator> orchestrator_;
  cv::Mat simulation_frame_;
};

}  // namespace ovira::ui
