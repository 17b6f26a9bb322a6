/*
 * Builds each file of the scenario in memory at construction and hands it to the file server under
 * its path. A path with hold offsets is served with a gate at one offset at a time; a release
 * registers the file again with the next offset and then opens the old gate. The constructor, the
 * release and the listing route share the table of files, so each takes the mutex before touching
 * it.
 */
#include "served_files.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fakes/gguf_writer.hpp"

namespace orvanta::testing {

namespace {

using json::json;

std::string read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Write callback for libarchive, where out is the string given to archive_write_open2. Returning n
// reports the whole block as taken.
la_ssize_t append_to_string(archive*, void* out, const void* buf, std::size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// The head of a small llama-like model, padded with zeros to `size` bytes.
std::string gguf_of(std::uint64_t size) {
  GgufWriter w(5);
  w.arch("llama", 4, 256, 4, 4);
  std::string bytes = w.bytes();
  // A size below the head's own length changes nothing, so the head is never cut.
  if (size > bytes.size()) bytes.resize(size, '\0');
  return bytes;
}

Response json_answer(int status, const json& body) { return Response::json(status, body.dump()); }

}  // namespace

std::string targz_of(const std::map<std::string, std::filesystem::path>& members) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // A last block of one byte turns off the padding of the final block, so the result ends where
  // the gzip data ends.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open2(a, &out, nullptr, append_to_string, nullptr, nullptr) != ARCHIVE_OK) {
    std::string why = archive_error_string(a);
    archive_write_free(a);
    throw std::runtime_error("cannot start an archive: " + why);
  }
  for (const auto& [name, file] : members) {
    const std::string data = read_whole(file);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + file.string());
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    // The mask drops the file type held in st_mode and keeps the permission bits: 0100755 becomes
    // 0755.
    archive_entry_set_perm(e, st.st_mode & 07777);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_mtime(e, st.st_mtime, 0);
    if (archive_write_header(a, e) != ARCHIVE_OK) {
      std::string why = archive_error_string(a);
      archive_entry_free(e);
      archive_write_free(a);
      throw std::runtime_error("cannot add " + name + ": " + why);
    }
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

ServedFiles::ServedFiles(HttpServer& on, const json& entries) : server_(on) {
  if (entries.is_null()) return;
  if (!entries.is_array()) throw std::runtime_error("\"files\" is a list");
  std::lock_guard g(mu_);
  for (const auto& e : entries) {
    const std::string path = e.at("path").get<std::string>();
    Held h;
    if (e.contains("gguf")) {
      h.file = ServedFile::of(gguf_of(e["gguf"].value("size", std::uint64_t{1} << 20)));
    } else if (e.contains("targz")) {
      std::map<std::string, std::filesystem::path> members;
      for (const auto& [name, file] : e["targz"].items()) members[name] = file.get<std::string>();
      h.file = ServedFile::of(targz_of(members));
    } else if (e.contains("file")) {
      h.file = ServedFile::of(read_whole(e["file"].get<std::string>()));
    } else {
      throw std::runtime_error("a served file is \"gguf\", \"targz\" or \"file\": " + path);
    }
    h.file.etag = "\"" + std::to_string(h.file.size()) + "\"";
    for (const auto& at : e.value("holdAt", json::array())) h.holds.push_back(at.get<std::uint64_t>());
    // The entry is stored first and served from the table, so the gate made for it is the one
    // release() finds later. A repeated path replaces the earlier entry.
    serve_locked(path, held_[path] = std::move(h));
  }
}

// The caller holds mu_. A copy is served, so h.file itself stays without a hold for the next call.
// With holds 1048576 and 3145728, next 0 stalls at the first, next 1 at the second, and next 2
// drops the gate, after which release() returns false.
void ServedFiles::serve_locked(const std::string& path, Held& h) {
  ServedFile f = h.file;
  if (h.next < h.holds.size()) {
    h.gate = std::make_shared<Gate>();
    f.stall_at = h.holds[h.next];
    f.stall_gate = h.gate;
  } else {
    h.gate.reset();
  }
  server_.serve(path, std::move(f));
}

bool ServedFiles::release(const std::string& path) {
  std::lock_guard g(mu_);
  auto it = held_.find(path);
  if (it == held_.end() || !it->second.gate) return false;
  Held& h = it->second;
  // Later transfers wait at the next offset; the ones waiting now go on.
  auto gate = h.gate;
  ++h.next;
  // This must come before the gate opens: otherwise a client let go could start a new transfer
  // that still meets the old, open gate. The call replaces h.gate, hence the copy taken above.
  serve_locked(path, h);
  gate->open();
  return true;
}

// The handlers keep a plain pointer to this object, so they may run only while it lives.
void ServedFiles::add_control_routes(HttpServer& control) {
  control.route("POST", "/__control/release", [this](const RecordedRequest& rq) {
    auto b = json::parse(rq.body, nullptr, false);
    if (!b.is_object() || !b.contains("path") || !b["path"].is_string())
      return json_answer(400, json{{"error", "needs a path"}});
    return json_answer(200, json{{"released", release(b["path"].get<std::string>())}});
  });
  control.route("GET", "/__control/files", [this](const RecordedRequest&) {
    json requests = json::array();
    std::lock_guard g(mu_);
    for (const auto& rq : server_.http().requests()) {
      if (!held_.contains(rq.path)) continue;  // an API request
      auto range = rq.header("Range");
      requests.push_back({{"method", rq.method}, {"path", rq.path}, {"range", range ? json(*range) : json(nullptr)}});
    }
    return json_answer(200, json{{"holdsReached", server_.stalls_reached()},
                                 {"bytesSent", server_.body_bytes_sent()},
                                 {"requests", requests}});
  });
}

}  // namespace orvanta::testing
