#include "policy_tool.h"

#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "app/core/text.h"
#include "app/events/event_engine.h"
#include "app/platform_support/os_hints.h"
#include "app/proctoring/copy_pack.h"
#include "app/proctoring/policy_engine.h"
#include "app/proctoring/warnings.h"
#include "app/risk/risk_engine.h"

namespace ovira::tools {

namespace {

using events::Json;

constexpr const char* USAGE =
    "usage: ovira-policy rules [--preset NAME] [--overrides FILE] [--logout-on-violation "
    "true|false]\n"
    "       ovira-policy replay [--preset NAME] [--overrides FILE] [--logout-on-violation "
    "true|false] [FILE]\n"
    "       ovira-policy warnings [--os macos|windows|other] [--copy FILE]\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string preset;
  std::optional<std::string> overrides_file;
  bool logout_on_violation = true;
  std::optional<std::string> os;
  std::optional<std::string> copy_file;
  std::optional<std::string> input_file;
};

Options parse_options(const std::string& command, const std::vector<std::string>& args) {
  Options o;
  const bool policy_command = command == "rules" || command == "replay";
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
      return args[++i];
    };
    if (policy_command && a == "--preset") {
      o.preset = value();
    } else if (policy_command && a == "--overrides") {
      o.overrides_file = value();
    } else if (policy_command && a == "--logout-on-violation") {
      const std::string v = core::to_lower(value());
      if (v == "true")
        o.logout_on_violation = true;
      else if (v == "false")
        o.logout_on_violation = false;
      else
        throw UsageError("--logout-on-violation takes true or false");
    } else if (command == "warnings" && a == "--os") {
      o.os = core::to_lower(value());
      if (*o.os != "macos" && *o.os != "windows" && *o.os != "other") {
        throw UsageError("--os takes macos, windows or other");
      }
    } else if (command == "warnings" && a == "--copy") {
      o.copy_file = value();
    } else if (command == "replay" && !o.input_file && (a == "-" || a.rfind("--", 0) != 0)) {
      o.input_file = a;
    } else {
      throw UsageError("unexpected argument: " + a);
    }
  }
  return o;
}

Json read_json_file(const std::string& path, const char* what) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw UsageError(std::string("cannot read the ") + what + " file: " + path);
  std::stringstream buffer;
  buffer << file.rdbuf();
  try {
    return Json::parse(buffer.str());
  } catch (const Json::parse_error& e) {
    throw UsageError(std::string("the ") + what + " file is not JSON: " + path + " (" + e.what() +
                     ")");
  }
}

proctoring::PolicyEngine build_engine(const Options& o, std::ostream& err) {
  const std::string upper = core::to_upper(core::trim(o.preset));
  if (!upper.empty() && proctoring::normalize_preset(upper) != upper) {
    err << "ovira-policy: unknown preset " << o.preset << "; using " << events::DEFAULT_PRESET
        << "\n";
  }
  Json overrides = Json::object();
  if (o.overrides_file) {
    overrides = read_json_file(*o.overrides_file, "overrides");
    if (!overrides.is_object()) throw UsageError("the overrides file must hold a JSON object");
  }
  std::vector<std::string> rejected;
  auto engine =
      proctoring::PolicyEngine::from_preset(o.preset, overrides, o.logout_on_violation, &rejected);
  for (const auto& field : rejected) {
    err << "ovira-policy: override " << field
        << " has a value of the wrong kind; kept the preset's value\n";
  }
  return engine;
}

int command_rules(const Options& o, std::ostream& out, std::ostream& err) {
  const auto engine = build_engine(o, err);
  out << engine.to_dict().dump(2) << "\n";
  return 0;
}

// One replay line, checked. Throws std::invalid_argument with the reason.
struct ReplayLine {
  double t = 0.0;
  std::vector<events::Observation> observations;
  std::optional<events::ProctorEvent> immediate;
};

double number_field(const Json& obj, const char* key, std::optional<double> fallback) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (fallback) return *fallback;
    throw std::invalid_argument(std::string("missing \"") + key + "\"");
  }
  if (!it->is_number())
    throw std::invalid_argument(std::string("\"") + key + "\" must be a number");
  return it->get<double>();
}

std::string text_field(const Json& obj, const char* key, std::optional<std::string> fallback) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (fallback) return *fallback;
    throw std::invalid_argument(std::string("missing \"") + key + "\"");
  }
  if (!it->is_string())
    throw std::invalid_argument(std::string("\"") + key + "\" must be a string");
  return it->get<std::string>();
}

Json metadata_field(const Json& obj) {
  const auto it = obj.find("metadata");
  if (it == obj.end() || it->is_null()) return Json::object();
  if (!it->is_object()) throw std::invalid_argument("\"metadata\" must be an object");
  return *it;
}

ReplayLine parse_line(const std::string& text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const Json::parse_error&) {
    throw std::invalid_argument("not JSON");
  }
  if (!j.is_object()) throw std::invalid_argument("not a JSON object");
  ReplayLine line;
  line.t = number_field(j, "t", std::nullopt);
  const bool has_obs = j.contains("observations");
  const bool has_immediate = j.contains("immediate");
  if (has_obs == has_immediate)
    throw std::invalid_argument("needs exactly one of \"observations\" and \"immediate\"");
  if (has_obs) {
    const Json& list = j["observations"];
    if (!list.is_array()) throw std::invalid_argument("\"observations\" must be a list");
    for (const auto& o : list) {
      if (!o.is_object()) throw std::invalid_argument("an observation must be an object");
      line.observations.push_back(events::Observation{
          text_field(o, "source", std::nullopt), text_field(o, "kind", std::nullopt),
          number_field(o, "confidence", std::nullopt), metadata_field(o)});
    }
  } else {
    const Json& e = j["immediate"];
    if (!e.is_object()) throw std::invalid_argument("\"immediate\" must be an object");
    const double duration = number_field(e, "duration_ms", 0.0);
    if (duration < 0 || duration > 9.0e15)
      throw std::invalid_argument("\"duration_ms\" is out of range");
    line.immediate = events::EventEngine::emit_immediate(
        text_field(e, "event_type", std::nullopt),
        text_field(e, "source", std::string(events::SOURCE_SYSTEM)),
        number_field(e, "confidence", 1.0), "", metadata_field(e),
        static_cast<std::int64_t>(duration));
  }
  return line;
}

int command_replay(const Options& o, std::istream& in, std::ostream& out, std::ostream& err) {
  auto policy = std::make_shared<proctoring::PolicyEngine>(build_engine(o, err));
  std::ifstream file;
  std::istream* source = &in;
  if (o.input_file && *o.input_file != "-") {
    file.open(*o.input_file, std::ios::binary);
    if (!file) throw UsageError("cannot read the replay file: " + *o.input_file);
    source = &file;
  }
  events::EventEngine engine(1.5, 8.0, policy);
  std::unique_ptr<risk::RiskEngine> risk_engine;
  std::vector<events::ProctorEvent> recorded;
  bool bad = false;
  std::string text;
  long long number = 0;
  while (std::getline(*source, text)) {
    ++number;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (core::trim(text).empty()) continue;
    ReplayLine line;
    try {
      line = parse_line(text);
    } catch (const std::invalid_argument& e) {
      err << "ovira-policy: line " << number << ": " << e.what() << "\n";
      bad = true;
      continue;
    }
    if (!risk_engine) {
      risk_engine =
          std::make_unique<risk::RiskEngine>(policy->risk_weights(), config::RISK_DECAY_PER_MINUTE,
                                             policy->max_contributions(), line.t);
    }
    std::vector<events::ProctorEvent> due;
    if (line.immediate)
      due.push_back(std::move(*line.immediate));
    else
      due = engine.ingest(line.observations, "", line.t);
    for (auto& event : due) {
      const auto decision = policy->evaluate(event);
      if (decision.accepted) {
        proctoring::stamp_decision(event, decision, policy->preset);
        risk_engine->ingest(event, line.t, decision.risk_contribution, decision.max_contribution);
        recorded.push_back(event);
      }
      Json row = Json::object();
      row["t"] = line.t;
      row["event"] = event.to_dict();
      row["decision"] = decision.to_dict();
      row["risk"] = risk_engine->snapshot(recorded, line.t);
      out << row.dump() << "\n";
    }
  }
  out.flush();
  return bad ? 1 : 0;
}

int command_warnings(const Options& o, std::ostream& out, std::ostream& err) {
  (void)err;
  if (o.copy_file) {
    const Json copy = read_json_file(*o.copy_file, "copy");
    if (!copy.is_object()) throw UsageError("the copy file must hold a JSON object");
    proctoring::copy::apply(copy);
  }
  const std::string os = o.os ? *o.os : platform_support::current_os();
  Json texts = Json::object();
  for (const auto& [key, text] : proctoring::default_warning_texts()) {
    texts[key] = proctoring::candidate_warning(key, "", "", os);
  }
  Json strikes = Json::object();
  const proctoring::PolicyEngine defaults;
  for (auto group : {proctoring::STRIKE_KEYBOARD, proctoring::STRIKE_FOCUS}) {
    const std::string type = group == proctoring::STRIKE_KEYBOARD ? "DISALLOWED_KEYBOARD_INPUT"
                                                                  : "APPLICATION_FOCUS_LOST";
    const long long needed = defaults.logout_after(type);
    Json by_count = Json::array();
    for (long long count = 1; count < needed; ++count) {
      by_count.push_back(proctoring::strike_warning(
          group, count, needed,
          group == proctoring::STRIKE_FOCUS ? std::optional<double>(defaults.focus_grace_seconds())
                                            : std::nullopt,
          os));
    }
    strikes[std::string(group)] = by_count;
  }
  Json result = Json::object();
  result["os"] = os;
  result["warnings"] = texts;
  result["strike_warnings"] = strikes;
  result["screen_share_software_example"] =
      proctoring::candidate_warning("SCREEN_SHARE_DETECTED", "", "Zoom", os);
  out << result.dump(2) << "\n";
  return 0;
}

}  // namespace

int run_policy_tool(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                    std::ostream& err) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    (args.empty() ? err : out) << USAGE;
    return args.empty() ? 2 : 0;
  }
  const std::string& command = args[0];
  try {
    if (command != "rules" && command != "replay" && command != "warnings") {
      throw UsageError("unknown command: " + command);
    }
    const Options o = parse_options(command, args);
    if (command == "rules") return command_rules(o, out, err);
    if (command == "replay") return command_replay(o, in, out, err);
    return command_warnings(o, out, err);
  } catch (const UsageError& e) {
    err << "ovira-policy: " << e.what() << "\n" << USAGE;
    return 2;
  }
}

}  // namespace ovira::tools
