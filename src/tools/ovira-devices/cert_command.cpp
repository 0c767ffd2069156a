// ovira-devices cert --data DIR [EXTRA_HOST...]: makes or reuses the phone
// camera page's certificate in DIR/certs, exactly as the gateway does.
#include <filesystem>

#include "app/security/local_tls.h"
#include "devices_tool.h"

namespace ovira::tools {

int cert_command(const std::vector<std::string>& args, std::FILE* out) {
  std::optional<std::filesystem::path> data;
  std::vector<std::string> extra;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--data") {
      data = option_value(args, i);
    } else if (!args[i].empty() && args[i][0] == '-') {
      throw UsageError("unknown option " + args[i]);
    } else {
      extra.push_back(args[i]);
    }
  }
  if (!data || data->empty()) throw UsageError("cert needs --data DIR");
  const security::LocalTls tls =
      security::ensure_local_tls(*data / "certs", extra, std::chrono::system_clock::now());
  Json line;
  line["cert"] = tls.cert.string();
  line["key"] = tls.key.string();
  line["serial"] = tls.serial;
  line["created"] = tls.created;
  line["sha256"] = security::certificate_sha256_fingerprint(tls.cert);
  write_line(out, line);
  return EXIT_OK;
}

}  // namespace ovira::tools
