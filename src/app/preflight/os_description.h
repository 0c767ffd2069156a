#pragma once

// A precise description of the operating system and processor for the
// readiness report: (group, detail), cut to 64 and 128 characters. The
// Windows and macOS rules are pure functions over what the system reports,
// so they are tested on any computer.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace ovira::preflight {

inline constexpr std::size_t OS_NAME_MAX = 64;
inline constexpr std::size_t OS_VERSION_MAX = 128;

using OsDescription = std::pair<std::string, std::string>;  // (os_name, os_version)

// This computer; never fails.
OsDescription describe_os();

// "Windows 11" from build 22000 on, else "Windows 10".
std::string windows_name(long long build);
// Machine code of IsWow64Process2 to a processor name: 332 "x86",
// 34404 "x64", 43620 "ARM64", 452 "ARM", others as hexadecimal text.
std::string windows_machine_name(std::uint16_t machine);
// The processor name when IsWow64Process2 is missing ("AMD64" -> "x64").
std::string windows_processor_from_name(const std::string& name);
// `values`: the registry's "CurrentBuild", "UBR", "DisplayVersion",
// "ReleaseId", "EditionID" (missing ones left out); `running_build` is the
// system's own build when the registry has none.
OsDescription describe_windows(const std::map<std::string, std::string>& values,
                               const std::string& native_processor, int app_bits,
                               std::optional<long long> running_build = std::nullopt);
OsDescription describe_mac(const std::string& release, const std::string& processor,
                           bool translated);

// What uname reports.
struct UnameInfo {
  std::string sysname;  // "Linux"
  std::string release;  // "6.1.0-18-amd64"
  std::string version;  // "#1 SMP PREEMPT_DYNAMIC ..."
  std::string machine;  // "x86_64"
};
UnameInfo read_uname();

// Linux: the distribution from <root>/etc/os-release (else
// <root>/usr/lib/os-release) with the kernel release and machine beside it,
// e.g. ("Linux", "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64, x86_64").
OsDescription describe_linux(const UnameInfo& uname, const std::filesystem::path& root = "/");

// The value of KEY=VALUE in os-release text (quotes and escapes removed);
// empty when absent.
std::string os_release_value(const std::string& text, const std::string& key);

}  // namespace ovira::preflight
