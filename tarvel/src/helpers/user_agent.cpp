#include "tarvel/helpers/user_agent.h"

#include <sys/utsname.h>

#include <fstream>
#include <map>
#include <string>

namespace tarvel {
namespace {

// KEY=value lines of an os-release file, quotes removed.
std::map<std::string, std::string> read_os_release() {
  std::map<std::string, std::string> out;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      const auto eq = line.find('=');
      if (eq == std::string::npos || line.starts_with('#')) continue;
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      out[line.substr(0, eq)] = value;
    }
    break;
  }
  return out;
}

bool is_decimal(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "12" and "22.04" become "12.0.0" and "22.4.0"; other texts stay as they are.
std::string version_text(const std::string& version_id) {
  std::string parts[3] = {"0", "0", "0"};
  std::size_t n = 0, start = 0;
  while (true) {
    const auto dot = version_id.find('.', start);
    const std::string part = version_id.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (n == 3 || !is_decimal(part) || part.size() > 18) return version_id;
    parts[n++] = std::to_string(std::stoull(part));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts[0] + "." + parts[1] + "." + parts[2];
}

std::string bitness(const std::string& machine) {
  for (const char* m : {"x86_64", "amd64", "aarch64", "arm64", "ppc64", "s390x", "riscv64", "mips64", "sparc64",
                        "loongarch64"}) {
    if (machine.starts_with(m)) return "64-bit";
  }
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return "32-bit";
  for (const char* m : {"arm", "ppc", "s390", "mips", "riscv32", "sparc"}) {
    if (machine.starts_with(m)) return "32-bit";
  }
  return "unknown bitness";
}

std::optional<Version> part_of_user_agent(std::size_t index) {
  std::string_view text = USER_AGENT;
  for (std::size_t i = 0; i < index; ++i) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    text.remove_prefix(slash + 1);
  }
  text = text.substr(0, text.find('/'));
  auto v = Version::parse(text);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

std::string os_info() {
  struct utsname uts {};
  const bool have_uts = ::uname(&uts) == 0;
  const auto release = read_os_release();
  const auto get = [&](const char* key) -> std::string {
    const auto it = release.find(key);
    return it == release.end() ? std::string() : it->second;
  };

  std::string name = get("NAME");
  if (name.empty()) name = have_uts ? uts.sysname : "Unknown";
  std::string out = name;
  if (const auto id = get("VERSION_ID"); !id.empty()) {
    out += " " + version_text(id);
  } else if (get("BUILD_ID") == "rolling") {
    out += " Rolling Release";
  } else if (have_uts) {
    out += std::string(" ") + uts.release;
  }
  if (const auto edition = get("VARIANT"); !edition.empty()) out += " (" + edition + ")";
  if (const auto codename = get("VERSION_CODENAME"); !codename.empty()) out += " (" + codename + ")";
  out += " [" + bitness(have_uts ? uts.machine : "") + "]";
  return out;
}

std::string user_agent() { return std::string(USER_AGENT) + "/" + os_info(); }

std::optional<Version> tarvel_version() { return part_of_user_agent(0); }
std::optional<Version> compiler_version() { return part_of_user_agent(1); }

}  // namespace tarvel
