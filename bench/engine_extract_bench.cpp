// Extraction of a large engine package: our reader (the one installations use) next to
// `bsdtar -xf` of the same archive, with wall time and peak memory of each, as ratios.
//
//   bench_engine_extract_bench                 # about 40 MB of package contents
//   bench_engine_extract_bench --size-mb 300   # the size of a real CUDA llama package
//   bench_engine_extract_bench --zip           # a zip (deflate) instead of a gzip tar
//
// Each measurement runs in a child process of its own, so its peak resident memory
// (ru_maxrss of that child) is the extraction's alone. An extraction that fails ends the
// program with status 1.
#include <archive.h>
#include <archive_entry.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine_pkg/archive.hpp"

namespace fs = std::filesystem;

namespace {

struct Measure {
  double seconds = 0;
  long peak_kib = 0;
  int status = 0;
};

// Runs f in a forked child and reports its time and peak memory.
template <class F>
Measure in_child(F f) {
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) _exit(f());
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  const auto t1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(t1 - t0).count(), ru.ru_maxrss, status};
}

// A package like a real one: a few large libraries (partly compressible) and many small files.
void write_package(const fs::path& out, std::size_t total_mb, bool zip) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  archive_write_open_filename(a, out.c_str());
  std::mt19937_64 rng(42);
  const std::size_t big = 8u << 20;
  std::vector<char> buf(big);
  std::size_t written = 0;
  int i = 0;
  auto add = [&](const std::string& name, std::size_t n) {
    // Half random bytes, half repeated text: about what compiled code compresses like.
    for (std::size_t k = 0; k < n; k += 8) {
      std::uint64_t v = (k / 4096) % 2 ? 0x2e2e2e6c6c616d61ull : rng();
      std::memcpy(buf.data() + k, &v, std::min<std::size_t>(8, n - k));
    }
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_entry_set_size(e, static_cast<la_int64_t>(n));
    archive_write_header(a, e);
    archive_write_data(a, buf.data(), n);
    archive_entry_free(e);
    written += n;
  };
  while (written < total_mb * (1u << 20)) {
    add("llama-bin/lib/libggml-part" + std::to_string(i) + ".so", big);
    for (int k = 0; k < 16; ++k) add("llama-bin/share/f" + std::to_string(i) + "_" + std::to_string(k), 4096);
    ++i;
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t size_mb = 40;
  bool zip = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--size-mb") == 0 && i + 1 < argc) size_mb = std::strtoul(argv[++i], nullptr, 10);
    else if (std::strcmp(argv[i], "--zip") == 0) zip = true;
  }
  char tmpl[] = "/tmp/engine_extract_bench.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path archive = dir / (zip ? "pkg.zip" : "pkg.tar.gz");
  std::printf("building a %zu MB %s package...\n", size_mb, zip ? "zip" : "tar.gz");
  write_package(archive, size_mb, zip);
  std::printf("archive: %.1f MB\n", static_cast<double>(fs::file_size(archive)) / (1 << 20));

  const auto kind = zip ? orvanta::engine_pkg::ArchiveKind::Zip : orvanta::engine_pkg::ArchiveKind::TarGz;
  Measure ours = in_child([&] {
    auto st = orvanta::engine_pkg::extract_archive(kind, archive, dir / "ours");
    if (!st.ok()) std::fprintf(stderr, "extract failed: %s\n", st.error().c_str());
    return st.ok() ? 0 : 1;
  });
  fs::create_directories(dir / "bsdtar");
  Measure ref = in_child([&] {
    ::execlp("bsdtar", "bsdtar", "-xf", archive.c_str(), "-C", (dir / "bsdtar").c_str(), static_cast<char*>(nullptr));
    return 127;
  });

  std::printf("%-10s %10s %12s\n", "", "seconds", "peak MiB");
  std::printf("%-10s %10.3f %12.1f%s\n", "ours", ours.seconds, ours.peak_kib / 1024.0, ours.status ? "  (failed)" : "");
  std::printf("%-10s %10.3f %12.1f%s\n", "bsdtar", ref.seconds, ref.peak_kib / 1024.0, ref.status ? "  (failed)" : "");
  if (ref.seconds > 0 && ref.peak_kib > 0)
    std::printf("ratio ours/bsdtar: time %.2f, peak memory %.2f\n", ours.seconds / ref.seconds,
                static_cast<double>(ours.peak_kib) / static_cast<double>(ref.peak_kib));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ours.status == 0 && ref.status == 0 ? 0 : 1;
}
