/*
 * Describes the operating system as a short name and a longer detail line. describe_os picks the
 * branch for the platform it was built for; the describe_this_ functions collect raw facts from
 * the system and pass them to describe_windows or describe_mac, which only compute on their
 * arguments, while describe_linux also reads the os-release file below a given root. Facts that
 * cannot be read travel as empty strings and are left out or replaced by a fallback. These
 * describers finish in fitted, which enforces the length limits.
 */
#include "app/preflight/os_description.h"

#include <fmt/format.h>

#include <exception>
#include <fstream>
#include <sstream>

#include "app/core/text.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/utsname.h>
#else
#include <sys/utsname.h>
#endif

namespace ovira::preflight {

namespace fs = std::filesystem;

namespace {

// At most `count` characters, never splitting a UTF-8 sequence.
std::string cut(const std::string& text, std::size_t count) {
  std::size_t i = 0, chars = 0;
  while (i < text.size() && chars < count) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence: 0xC3 >> 5 is 6, so "é" advances two bytes
    // but counts as one character.
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
    ++chars;
  }
  // A sequence broken off at the end of the text can push `i` past the size, hence the min.
  return text.substr(0, std::min(i, text.size()));
}

OsDescription fitted(const std::string& name, const std::string& detail) {
  return {cut(name, OS_NAME_MAX), cut(detail, OS_VERSION_MAX)};
}

std::optional<long long> to_integer(const std::string& text) {
  try {
    std::size_t used = 0;
    const long long v = std::stoll(text, &used);
    // The whole text must be used up: "22631" gives 22631, but "22631a" stops after five of six
    // characters and gives nothing. Empty or out-of-range text makes stoll throw and also ends as
    // nothing.
    if (used != text.size()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string value_of(const std::map<std::string, std::string>& values, const char* key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

std::string edition_name(const std::string& id) {
  static const std::map<std::string, std::string> names = {
      {"Core", "Home"},
      {"CoreSingleLanguage", "Home Single Language"},
      {"CoreCountrySpecific", "Home China"},
      {"CoreN", "Home N"},
      {"Professional", "Pro"},
      {"ProfessionalN", "Pro N"},
      {"ProfessionalEducation", "Pro Education"},
      {"ProfessionalWorkstation", "Pro for Workstations"}};
  auto it = names.find(id);
  // An edition without an entry is shown by its raw identifier.
  return it == names.end() ? id : it->second;
}

std::string read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // Reads at most 64 KiB and ignores the rest. A shorter file sets the stream's fail state, so the
  // length is taken from gcount.
  std::string text(64 * 1024, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

#if defined(_WIN32)
std::optional<std::string> registry_text(HKEY key, const wchar_t* name) {
  // The first query asks only for type and size, which decide how the value is fetched. Numbers
  // become decimal text, so callers handle strings only; types other than DWORD and the two string
  // types give nothing.
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
  if (type == REG_DWORD) {
    DWORD v = 0;
    size = sizeof(v);
    if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size) !=
        ERROR_SUCCESS)
      return {};
    return std::to_string(v);
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
  // Registry strings need not be stored with a terminator. The extra zero character, which the
  // second query is not told about, guarantees one for the trimming below.
  std::wstring w(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(w.data()), &size) !=
      ERROR_SUCCESS)
    return {};
  w.resize(wcsnlen(w.c_str(), w.size()));
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

OsDescription describe_this_windows() {
  std::map<std::string, std::string> values;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                    KEY_READ, &key) == ERROR_SUCCESS) {
    const std::pair<const char*, const wchar_t*> names[] = {{"CurrentBuild", L"CurrentBuild"},
                                                            {"UBR", L"UBR"},
                                                            {"DisplayVersion", L"DisplayVersion"},
                                                            {"ReleaseId", L"ReleaseId"},
                                                            {"EditionID", L"EditionID"}};
    // Values that cannot be read are simply not entered; value_of later turns them into empty
    // strings.
    for (const auto& [k, w] : names)
      if (auto v = registry_text(key, w)) values[k] = *v;
    RegCloseKey(key);
  }
  std::string native;
  using Wow64Fn = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
  // Looked up at run time because older Windows releases lack this function, and a direct import
  // would keep the program from starting there. The environment variable is the fallback.
  auto fn = reinterpret_cast<Wow64Fn>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "IsWow64Process2"));
  USHORT process_machine = 0, native_machine = 0;
  if (fn && fn(GetCurrentProcess(), &process_machine, &native_machine)) {
    native = windows_machine_name(native_machine);
  } else {
    char buf[64] = {0};
    if (GetEnvironmentVariableA("PROCESSOR_ARCHITECTURE", buf, sizeof(buf)) > 0)
      native = windows_processor_from_name(buf);
  }
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  std::optional<long long> running;
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  // RtlGetVersion reports the real build, whereas the documented version calls can answer
  // according to the program's manifest. Zero means success.
  if (auto rtl = reinterpret_cast<RtlGetVersionFn>(
          GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion"));
      rtl && rtl(&info) == 0)
    running = info.dwBuildNumber;
  return describe_windows(values, native, static_cast<int>(sizeof(void*) * 8), running);
}
#endif

#if defined(__APPLE__)
std::string sysctl_text(const char* name) {
  std::size_t size = 0;
  if (sysctlbyname(name, nullptr, &size, nullptr, 0) != 0 || size == 0) return {};
  // The reported size includes the terminating zero, which the resize below removes.
  std::string out(size, '\0');
  if (sysctlbyname(name, out.data(), &size, nullptr, 0) != 0) return {};
  out.resize(strnlen(out.c_str(), out.size()));
  return out;
}

OsDescription describe_this_mac() {
  int translated = 0;
  std::size_t size = sizeof(translated);
  // The query fails where the system does not know this name, which counts as not translated.
  const bool is_translated =
      sysctlbyname("sysctl.proc_translated", &translated, &size, nullptr, 0) == 0 &&
      translated == 1;
  return describe_mac(sysctl_text("kern.osproductversion"), read_uname().machine, is_translated);
}
#endif

}  // namespace

std::string windows_name(long long build) {
  return build >= 22000 ? "Windows 11" : "Windows 10";
}

std::string windows_machine_name(std::uint16_t machine) {
  switch (machine) {
    case 332:
      return "x86";
    case 34404:
      return "x64";
    case 43620:
      return "ARM64";
    case 452:
      return "ARM";
    default:
      // An unlisted machine number is shown in hexadecimal, for example 512 as "0x200".
      return fmt::format("{:#x}", machine);
  }
}

std::string windows_processor_from_name(const std::string& name) {
  const std::string upper = core::to_upper(name);
  if (upper == "AMD64") return "x64";
  if (upper == "X86") return "x86";
  if (upper == "ARM64") return "ARM64";
  return name;
}

OsDescription describe_windows(const std::map<std::string, std::string>& values,
                               const std::string& native_processor, int app_bits,
                               std::optional<long long> running_build) {
  // The registry's build number wins; if it is missing or not a number the running build is used,
  // and then 0, which windows_name turns into "Windows 10".
  const long long build =
      to_integer(value_of(values, "CurrentBuild")).value_or(running_build.value_or(0));
  const std::string name = windows_name(build);
  const std::string edition = edition_name(value_of(values, "EditionID"));
  std::string release = value_of(values, "DisplayVersion");
  if (release.empty()) release = value_of(values, "ReleaseId");
  const std::string ubr = value_of(values, "UBR");
  const std::string build_text =
      ubr.empty() ? std::to_string(build) : std::to_string(build) + "." + ubr;
  const std::string arch = app_bits == 64 ? "x64" : "x86";
  std::string group = name, chip;
  // Only ARM64 changes the name and tells the app's architecture apart from the machine's.
  // Otherwise build "22631", UBR "4317", edition "Professional" and release "23H2" on x64 give
  // "Windows 11" and "Windows 11 Pro 23H2, build 22631.4317, x64", before cutting.
  if (native_processor == "ARM64") {
    group = name + " on ARM";
    chip = arch + " app on ARM64";
  } else {
    chip = native_processor.empty() ? arch : native_processor;
  }
  std::string detail = name;
  for (const auto& part : {edition, release})
    if (!part.empty()) detail += " " + part;
  detail += ", build " + build_text + ", " + chip;
  return fitted(group, detail);
}

OsDescription describe_mac(const std::string& release, const std::string& processor,
                           bool translated) {
  const std::string major = release.empty() ? "?" : release.substr(0, release.find('.'));
  // Under Rosetta the processor is reported as x86_64, so `translated` has to count as Apple
  // Silicon too. Release "14.5" then gives the name "macOS 14 (Apple Silicon)".
  const std::string chip = processor == "arm64" || translated ? "Apple Silicon" : "Intel";
  std::string detail = "macOS " + (release.empty() ? std::string("?") : release) + ", " + chip;
  if (translated) detail += " (app running under Rosetta)";
  return fitted("macOS " + major + " (" + chip + ")", detail);
}

// All fields stay empty on Windows or when uname fails.
UnameInfo read_uname() {
  UnameInfo u;
#if !defined(_WIN32)
  struct utsname info {};
  if (uname(&info) == 0) {
    u.sysname = info.sysname;
    u.release = info.release;
    u.version = info.version;
    u.machine = info.machine;
  }
#endif
  return u;
}

std::string os_release_value(const std::string& text, const std::string& key) {
  for (const auto& raw : core::split_lines(text)) {
    const std::string_view line = core::trim(raw);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    // The key must match everything before the equals sign, so looking for NAME does not stop at
    // PRETTY_NAME. The first matching line decides, even if its value is empty.
    if (eq == std::string_view::npos || line.substr(0, eq) != key) continue;
    std::string_view value = line.substr(eq + 1);
    std::string out;
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
      const char quote = value.front();
      // Copies up to the closing quote, or to the end of the line if there is none. A backslash
      // escapes the next character only inside double quotes; in single quotes it is kept.
      for (std::size_t i = 1; i < value.size() && value[i] != quote; ++i) {
        if (value[i] == '\\' && quote == '"' && i + 1 < value.size()) ++i;
        out.push_back(value[i]);
      }
    } else {
      out = std::string(value);
    }
    return out;
  }
  return {};
}

OsDescription describe_linux(const UnameInfo& uname, const fs::path& root) {
  // The paths have no leading slash because joining an absolute path would discard `root`. The
  // second file is tried when the first is missing or empty.
  std::string text = read_small_file(root / "etc/os-release");
  if (text.empty()) text = read_small_file(root / "usr/lib/os-release");
  std::string distro = os_release_value(text, "PRETTY_NAME");
  if (distro.empty()) {
    distro = os_release_value(text, "NAME");
    const std::string version = os_release_value(text, "VERSION");
    if (!distro.empty() && !version.empty()) distro += " " + version;
  }
  std::string detail = distro;
  // Appends a part with ", " only where text already stands before it, so a missing distribution
  // name leaves no leading comma: "kernel 6.1.0, x86_64".
  const auto add = [&](const std::string& part) {
    if (part.empty()) return;
    if (!detail.empty()) detail += ", ";
    detail += part;
  };
  if (!uname.release.empty()) add("kernel " + uname.release);
  add(uname.machine);
  // The uname version text is used only if distribution, kernel release and machine are all empty.
  if (detail.empty()) detail = uname.version;
  return fitted(uname.sysname.empty() ? "Linux" : uname.sysname, detail);
}

OsDescription describe_os() {
  try {
#if defined(_WIN32)
    return describe_this_windows();
#elif defined(__APPLE__)
    return describe_this_mac();
#elif defined(__linux__)
    return describe_linux(read_uname());
#else
    const UnameInfo u = read_uname();
    return fitted(u.sysname, u.version);
#endif
  } catch (const std::exception&) {
    // If gathering the details throws, the plain uname fields are used instead.
    const UnameInfo u = read_uname();
    return fitted(u.sysname, u.version);
  }
}

}  // namespace ovira::preflight
