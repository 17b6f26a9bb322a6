/*
 * Builds package archives in memory and runs the fixture that offers them to engine commands. Tar
 * members go through libarchive's writer, or are laid out by hand where that writer cannot make
 * them, and the whole is gzipped; zips are written byte by byte with a choice of method. The
 * fixture serves the archives and their policies from a fake platform, and a command then reads
 * the policy and fetches what it names. Publishing takes two steps: policy_json serves the
 * archives and builds the policy, and policy_for makes the endpoint answer it.
 */
#include "engine_pkg/support.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/sysmacros.h>

#include "engine_pkg/commands.hpp"
#include "engine_pkg/archive.hpp"
#include "engine_pkg/policy.hpp"
#include "engine_pkg/signature.hpp"
#include "util/fs.hpp"

namespace orvanta::engine_pkg::test {

namespace {

// Writes the low byte first and drops anything above 16 bits, so 0x5821 becomes the bytes 21 58.
void put16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
// The low half goes first, so 0x04034b50 comes out as 50 4b 03 04, the "PK" mark that opens a zip
// member.
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// Negative window bits leave out the zlib header and trailer, since a zip member holds the bare
// deflate stream. The output is sized by deflateBound so that one call with Z_FINISH takes the
// whole input.
std::string raw_deflate(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string bzip2(std::string_view in) {
  // bzip2 can grow data it cannot shrink, by up to 1% plus 600 bytes; this allows a little more.
  // The call then overwrites len with the real size.
  unsigned int len = static_cast<unsigned int>(in.size() * 1.02 + 700);
  std::string out(len, '\0');
  BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(in.data()), static_cast<unsigned int>(in.size()), 9,
                           0, 0);
  out.resize(len);
  return out;
}

std::string xz(std::string_view in) {
  std::string out(lzma_stream_buffer_bound(in.size()), '\0');
  size_t pos = 0;
  // pos is both the start offset and the result: it moves from 0 to the number of bytes written,
  // which the resize uses.
  lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                          reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
  out.resize(pos);
  return out;
}

std::string zstd(std::string_view in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  out.resize(n);
  return out;
}

}  // namespace

namespace {

// libarchive's write callback: it must return the number of bytes taken, and returning all of n
// tells the library that nothing is left to offer again.
la_ssize_t append_to_string(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

std::string gzip(std::string_view in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer around the stream,
  // where raw_deflate writes neither.
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Fills up to a whole number of 512-byte tar blocks with zeros: 513 bytes become 1024, while 512
// and 0 stay as they are.
std::string padded(std::string block) {
  block.resize((block.size() + 511) / 512 * 512, '\0');
  return block;
}

// One tar header block with its fields at fixed offsets. A name or link over 100 bytes is cut
// here, so the full text has to travel in a pax record.
std::string ustar_header(std::string_view name, char type, std::string_view link, std::uint64_t size, int mode) {
  std::string h(512, '\0');
  auto text = [&](std::size_t at, std::size_t len, std::string_view v) {
    std::memcpy(h.data() + at, v.data(), std::min(len, v.size()));
  };
  auto octal = [&](std::size_t at, std::size_t len, std::uint64_t v) {
    // Zero-padded octal in len - 1 digits, with snprintf's NUL in the last byte: mode 0644 in a
    // field of 8 becomes "0000644" and a NUL.
    std::snprintf(h.data() + at, len, "%0*llo", static_cast<int>(len - 1), static_cast<unsigned long long>(v));
  };
  text(0, 100, name);
  octal(100, 8, static_cast<std::uint64_t>(mode));
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 1700000000);
  h[156] = type;
  text(157, 100, link);
  text(257, 6, std::string_view("ustar\0", 6));
  text(263, 2, "00");
  // The checksum is the sum of all header bytes with its own field read as eight spaces, so the
  // spaces go in first, the sum is taken after every other field is set, and only then are the
  // digits written.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

// "<length> key=value\n", the length counting its own digits.
std::string pax_record(std::string_view key, std::string_view value) {
  const std::string body = " " + std::string(key) + "=" + std::string(value) + "\n";
  // Repeats until the length agrees with itself, as its own digits can add a digit. With a body of
  // 98 bytes it starts at 99, goes to 100 because "99" adds two, then to 101 because "100" adds
  // three, and stops there.
  std::size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) len = std::to_string(len).size() + body.size();
  return std::to_string(len) + body;
}

// A hard link that carries data, as pax allows (libarchive's writer always writes size 0):
// an extended header naming the member and its target, then a type '1' header with a size.
std::string hardlink_with_data(const Member& m) {
  const std::string records = pax_record("path", m.name) + pax_record("linkpath", m.data);
  // The 'x' header applies only to the member right after it, and its path and linkpath override
  // the cut ones in that header. Both the records and the body are padded so that the next header
  // starts on a block boundary.
  return ustar_header("PaxHeader/h", 'x', "", records.size(), 0644) + padded(records) +
         ustar_header(m.name, '1', m.data, m.body.size(), m.mode) + padded(m.body);
}

}  // namespace

std::string make_targz(const std::vector<Member>& members) {
  // An uncompressed tar written without blocking, so that hand-made members can go between
  // libarchive's, then gzip over the whole.
  std::string tar;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // Without blocking, the writer's output is not held back to fill a record, so hand-made bytes
  // appended to tar land in the right place.
  archive_write_set_bytes_per_block(a, 0);
  archive_write_open2(a, &tar, nullptr, append_to_string, nullptr, nullptr);
  for (const auto& m : members) {
    if (m.type == Member::Type::Hardlink && !m.body.empty()) {
      // Completes the previous member, padding included, before bytes are appended behind the
      // writer's back; otherwise its padding would come after the hand-made header.
      archive_write_finish_entry(a);
      tar += hardlink_with_data(m);
      continue;
    }
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, static_cast<mode_t>(m.mode));
    archive_entry_set_mtime(e, 1700000000, 0);
    switch (m.type) {
      case Member::Type::File:
        archive_entry_set_filetype(e, AE_IFREG);
        // The size stands in the header, ahead of the data, so it must be known before
        // archive_write_header.
        archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
        break;
      case Member::Type::Dir: archive_entry_set_filetype(e, AE_IFDIR); break;
      case Member::Type::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.data.c_str());
        break;
      case Member::Type::Hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.data.c_str());
        break;
      case Member::Type::Fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
      case Member::Type::CharDevice:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdev(e, makedev(1, 3));
        break;
    }
    // Anything but ARCHIVE_OK stops the test, warnings included, so an archive that differs from
    // what the test asked for is not used.
    if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (m.type == Member::Type::File && !m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  // Closing writes the end-of-archive blocks into tar, so it must come before the gzip.
  archive_write_close(a);
  archive_write_free(a);
  return gzip(tar);
}

// Each member is written twice in step: its local header and data into out, its directory entry
// into central, which is appended once all members are done. Sizes and CRC are worked out before
// the header, so no data descriptor is needed.
std::string make_zip(const std::vector<Member>& members, ZipMethod method, bool encrypted) {
  std::string out;
  std::string central;
  for (const auto& m : members) {
    std::string data;
    std::uint32_t unix_mode = static_cast<std::uint32_t>(m.mode);
    unsigned use_method = static_cast<unsigned>(method);
    std::string name = m.name;
    switch (m.type) {
      case Member::Type::Dir:
        unix_mode |= 0040000;
        // Zip marks a folder by the trailing slash in its name.
        if (name.empty() || name.back() != '/') name += '/';
        use_method = 0;
        break;
      case Member::Type::Symlink:
        // Replaces the member's mode altogether; the link's target is kept as the stored contents.
        unix_mode = 0120777;
        data = m.data;
        use_method = 0;
        break;
      // Hardlink, Fifo and CharDevice have no case of their own and come out as regular files
      // holding data.
      default: unix_mode |= 0100000; data = m.data;
    }
    // The CRC covers the unpacked contents, not the packed bytes.
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    std::string packed;
    switch (use_method) {
      case 0: packed = data; break;
      case 8: packed = raw_deflate(data); break;
      case 9: packed = raw_deflate(data); break;  // not real deflate64: the reader refuses it first
      case 12: packed = bzip2(data); break;
      case 93: packed = zstd(data); break;
      case 95: packed = xz(data); break;
    }
    // The format version a reader needs, times ten: 63 for zstd and xz, 46 for bzip2.
    const unsigned needed = use_method >= 93 ? 63 : (use_method == 12 ? 46 : 20);
    // Only the flag bit says encrypted; the contents are written in the clear.
    const unsigned flags = encrypted ? 1u : 0u;
    // Taken before the local header is written, since the directory entry must point at that
    // header.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, needed);
    put16(out, flags);
    put16(out, use_method);
    put16(out, 0);       // time
    put16(out, 0x5821);  // date
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(packed.size()));
    put32(out, static_cast<std::uint32_t>(data.size()));
    put16(out, static_cast<unsigned>(name.size()));
    put16(out, 0);
    out += name;
    out += packed;

    put32(central, 0x02014b50);
    put16(central, (3u << 8) | 63u);  // made by Unix
    put16(central, needed);
    put16(central, flags);
    put16(central, use_method);
    put16(central, 0);
    put16(central, 0x5821);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(packed.size()));
    put32(central, static_cast<std::uint32_t>(data.size()));
    put16(central, static_cast<unsigned>(name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // With Unix named as the maker, the upper 16 bits of the external attributes hold the file
    // mode: 0100755 is 0x81ED, giving 0x81ED0000.
    put32(central, unix_mode << 16);
    put32(central, offset);
    central += name;
  }
  // Read before central is appended, as the end record must give where the directory starts.
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<unsigned>(members.size()));
  put16(out, static_cast<unsigned>(members.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

std::string exit_script(int code) { return "#!/bin/sh\necho fake engine\nexit " + std::to_string(code) + "\n"; }

void write_file(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A file that cannot be read gives a marker text, so a comparison fails with something readable.
std::string slurp(const fs::path& p) {
  auto r = util::read_file(p);
  return r.ok() ? r.value() : std::string("<missing>");
}

std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms do not throw: a missing folder gives an empty list, and an error on the
  // way ends the walk with what was found.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The policy route shares ownership of the map and looks it up on each request under the lock, so
// a test can change a policy between two commands. A type with no policy gets an error answer. The
// token is set on both sides, in the app's state and on the platform.
EnginePkgTest::EnginePkgTest() {
  util::set_clock(clock);
  // A build without an engine key, whatever this build's setting: tests that need one set it.
  set_engine_key_for_tests(std::string());
  platform.protected_route("GET", "/supplier-client/engine-package/policy",
                           [p = policies_](const testing::RecordedRequest& rq) {
                             std::lock_guard g(p->mu);
                             auto it = p->by_type.find(rq.query_param("engineType").value_or(""));
                             if (it == p->by_type.end())
                               return testing::envelope_response(500, std::nullopt, std::string("no policy"));
                             return testing::envelope_response(0, it->second);
                           });
  fx.state.access_token.set(std::string("jwt"));
  platform.accept_access_token("jwt");
  fx.state.config.with([&](core::Config& c) {
    c.modelsDir = (fx.shell.root() / "models").string();
    c.engineDir = (fx.shell.root() / "engines").string();
  });
}

// These settings are not members of the fixture and would carry over into the next test in the
// process, so each is put back here, whichever ones the test changed.
EnginePkgTest::~EnginePkgTest() {
  util::set_clock(nullptr);
  set_download_timeouts({});
  set_package_size_cap(kPackageSizeCap);
  set_engine_key_for_tests(std::nullopt);
  set_package_free_bytes({});
  set_max_members(kMaxMembers);
  set_max_unpacked_bytes(16ull << 30);
}

fs::path EnginePkgTest::root() const { return fx.shell.root() / "engines"; }

std::string EnginePkgTest::serve(const std::string& name, std::string bytes) {
  const std::string path = "/pkg/" + name;
  platform.http().route("GET", path, testing::Response::text(200, std::move(bytes), "application/octet-stream"));
  return platform.http().url(path);
}

// Replaces any earlier policy for the type, and the next request sees it.
void EnginePkgTest::policy_for(std::string_view engine_type, const json::json& policy) {
  std::lock_guard g(policies_->mu);
  policies_->by_type[std::string(engine_type)] = policy;
}

// Serves the archives at once but does not publish the policy; the caller can still edit the
// result, for instance to add a signature, before handing it to policy_for.
json::json EnginePkgTest::policy_json(std::string version, std::int64_t build_no, std::string exe,
                                      const std::vector<std::pair<std::string, std::string>>& archives) {
  json::json pk = json::json::array();
  for (const auto& [name, bytes] : archives) pk.push_back({{"fileName", name}, {"downloadUrl", serve(name, bytes)}});
  return {{"version", std::move(version)}, {"buildNo", build_no}, {"exeName", std::move(exe)}, {"packages", pk}};
}

// Blocks until the command answers, which also keeps the promise, captured by reference, alive for
// the callback.
core::IpcAnswer EnginePkgTest::call(std::string_view name, const json::json& args) {
  core::CommandTable table(app);
  register_commands(table);
  std::promise<core::IpcAnswer> p;
  auto f = p.get_future();
  table.dispatch(name, core::IpcPayload{args.dump()}, [&p](core::IpcAnswer a) { p.set_value(std::move(a)); });
  return f.get();
}

std::string error_message(const core::IpcAnswer& a) {
  // Parses without exceptions: bad JSON gives a discarded value, which is no object and falls
  // through to the marked text.
  auto j = json::json::parse(a.json, nullptr, false);
  if (j.is_object() && j.contains("message") && j["message"].is_string()) return j["message"].get<std::string>();
  return "<not an AppError: " + a.json + ">";
}

}  // namespace orvanta::engine_pkg::test
