#include "media_fixture.hpp"

#include "util/fs.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvanta::testing {

namespace fs = std::filesystem;

namespace {
fs::path tools_dir() { return fs::path(ORVANTA_FAKE_MEDIA_DIR); }
}  // namespace

fs::path real_python3() {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    fs::path p = fs::path(dir) / "python3";
    std::error_code ec;
    if (fs::exists(p, ec)) return fs::canonical(p, ec);
  }
  return "/usr/bin/python3";
}

fs::path FakeMediaRoot::install(const std::string& script, const std::string& subdir, const std::string& name) const {
  const fs::path dir = root() / subdir;
  fs::create_directories(dir);
  // Engine programs run only from folders nobody else can write to.
  for (const fs::path& d : {root(), dir}) fs::permissions(d, fs::perms(0755));
  const fs::path dest = dir / name;
  fs::copy_file(tools_dir() / script, dest, fs::copy_options::overwrite_existing);
  fs::permissions(dest, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // How every resident stand-in answers its requests, beside each.
  fs::copy_file(tools_dir() / "resident_answer.py", dir / "resident_answer.py", fs::copy_options::overwrite_existing);
  return dir;
}

fs::path FakeMediaRoot::install_sd_cli() const { return install("run_once_tool.py", "sd_cpp", "sd-cli"); }
fs::path FakeMediaRoot::install_crispasr() const { return install("run_once_tool.py", "crispasr", "crispasr"); }
fs::path FakeMediaRoot::install_audiocpp_server() const {
  return install("audiocpp_server.py", "audiocpp", "audiocpp_server");
}
fs::path FakeMediaRoot::install_ocr_server() const {
  const fs::path dir = install("ocr_server.py", "rapidocr", "ocr_server.py");
  // The interpreter that the engine package ships, standing in: the system's one, run by a
  // script inside the engine root (a link to it would lead out of the root).
  const fs::path bin = dir / "python" / "bin";
  fs::create_directories(bin);
  for (const fs::path& d : {dir / "python", bin}) fs::permissions(d, fs::perms(0755));
  std::ofstream(bin / "python3") << "#!/bin/sh\nexec '" << real_python3().native() << "' \"$@\"\n";
  fs::permissions(bin / "python3", fs::perms(0755));
  return dir;
}

void FakeMediaRoot::set_control(const fs::path& dir, const json::json& knobs) {
  const fs::path tmp = dir / "control.json.tmp";
  {
    std::ofstream out(tmp);
    out << knobs.dump();
  }
  fs::rename(tmp, dir / "control.json");
}

std::vector<json::json> FakeMediaRoot::records(const fs::path& dir, const std::string& file) {
  // The stand-ins append while the tests read: a line counts once it is complete.
  std::vector<json::json> out;
  auto text = util::read_file(dir / file);
  if (!text.ok()) return out;
  std::stringstream in(text.value());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto j = json::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace orvanta::testing
