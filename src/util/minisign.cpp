/*
 * Parses minisign keys and signatures and checks Ed25519 signatures over a message in memory, a
 * series of pieces or a file. The parsers split the text into lines, decode the base64 and copy
 * out fixed-size fields, and the prehashed flag set there picks the path for everything after. A
 * legacy signature is checked against the message bytes themselves, a pre-hashed one against a
 * digest that Verifier builds piece by piece. On both paths success needs matching key ids, a
 * valid message signature and a valid global signature. With a Verifier, all update() calls come
 * before finish().
 */
#include "util/minisign.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <vector>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace orvanta::util::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines of a key or signature file: "\n" ends a line, a "\r" before it is dropped, the
// final line may lack its "\n".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  // A final "\n" adds no empty line: "a\nb\n" gives two lines, but "a\nb\n\n" gives three, the
  // last one empty. The parsers compare exact line counts, so an extra blank line at the end is
  // refused.
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  // Reads exactly N bytes without looking at the length of `bytes`, so callers check the decoded
  // size first.
  std::memcpy(out.data(), bytes.data(), N);
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* sig, std::string_view message) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally and takes no separate digest, hence the null digest type; for the
  // same reason the message goes in with one call instead of updates. A failed allocation or setup
  // counts as a failed verification.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig, 64, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

Status<> key_ids_match(const PublicKey& key, const Signature& sig) {
  // The ids only tell which key was meant, and equal ids prove nothing about the signature.
  // Comparing them first gives a wrong key its own error instead of a mismatch with the file.
  if (sig.key_id == key.key_id) return {};
  return err_text(fmt::format("the signature was made with key {}, not with the trusted key {}",
                              key_id_text(sig.key_id), key_id_text(key.key_id)));
}

// The signature of `message` (the file, or its hash for a pre-hashed signature), then the
// global signature over the trusted comment.
Status<> check_signatures(const PublicKey& key, const Signature& sig, std::string_view message) {
  if (!ed25519_verify(key.key, sig.signature.data(), message)) {
    return err_text(std::string(kMismatchText));
  }
  // The signed bytes are the 64 raw signature bytes and then the comment without its "trusted
  // comment: " prefix: a comment "abc" gives a 67-byte message.
  std::string global_message(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global_message += sig.trusted_comment;
  if (!ed25519_verify(key.key, sig.global_signature.data(), global_message)) {
    return err_text(std::string(kCommentText));
  }
  return {};
}

// A legacy signature covers the file itself, and Ed25519 takes its message whole: the file is
// mapped, not read onto the heap.
Status<> verify_legacy_file(const PublicKey& key, const Signature& sig, int fd, const std::filesystem::path& file) {
  if (auto st = key_ids_match(key, sig); !st.ok()) return st;
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return err_text(fmt::format("cannot read {}: {}", path_text(file), std::strerror(errno)));
  const auto size = static_cast<std::size_t>(sb.st_size);
  // mmap refuses a length of zero, so an empty file is checked as an empty message without a
  // mapping.
  if (size == 0) return check_signatures(key, sig, {});
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return err_text(fmt::format("cannot read {}: {}", path_text(file), std::strerror(errno)));
  // The view points into the mapping, so the check has to finish before the unmap.
  Status<> st = check_signatures(key, sig, std::string_view(static_cast<const char*>(map), size));
  ::munmap(map, size);
  return st;
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  std::uint64_t n = 0;
  // Runs from the last byte to the first because the id is little-endian: bytes 01 02 followed by
  // six zeros give 0x201, printed as "201".
  for (std::size_t i = id.size(); i-- > 0;) n = (n << 8) | id[i];
  return fmt::format("{:X}", n);
}

Result<PublicKey> parse_public_key(std::string_view text) {
  auto fail = [](std::string_view why) { return err_text(fmt::format("invalid minisign public key: {}", why)); };
  std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() != 2) return fail("expected a comment line and a key line");
  if (!starts_with(lines[0], kUntrusted)) return fail("the first line is not an untrusted comment");
  std::optional<std::string> raw = base64_decode(lines[1]);
  if (!raw) return fail("the key is not valid base64");
  // 42 bytes in all; the fixed offsets 2 and 10 below rely on this check.
  if (raw->size() != 2 + 8 + 32) return fail("the key has the wrong length");
  if (raw->substr(0, 2) != "Ed") return fail("the key is not an Ed25519 key");
  PublicKey k;
  copy_into(k.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(k.key, std::string_view(*raw).substr(10, 32));
  return k;
}

Result<PublicKey> parse_public_key_base64(std::string_view encoded) {
  if (encoded.empty()) return err_text("invalid minisign public key: the key is empty");
  // Two layers of base64: this one yields the two-line file text, and parse_public_key then
  // decodes the key line inside it.
  std::optional<std::string> text = base64_decode(encoded);
  if (!text) return err_text("invalid minisign public key: the key is not valid base64");
  return parse_public_key(*text);
}

Result<Signature> parse_signature(std::string_view text) {
  auto fail = [](std::string_view why) { return err_text(fmt::format("invalid minisign signature: {}", why)); };
  std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() != 4) return fail("expected four lines");
  if (!starts_with(lines[0], kUntrusted)) return fail("the first line is not an untrusted comment");
  std::optional<std::string> raw = base64_decode(lines[1]);
  if (!raw) return fail("the signature is not valid base64");
  if (raw->size() != 2 + 8 + 64) return fail("the signature has the wrong length");
  Signature s;
  const std::string_view alg = std::string_view(*raw).substr(0, 2);
  // The two algorithm marks differ only in the case of the second letter, so the comparison must
  // stay case-sensitive.
  if (alg == "ED") s.prehashed = true;
  else if (alg != "Ed") return fail("unknown signature algorithm");
  copy_into(s.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(s.signature, std::string_view(*raw).substr(10, 64));
  if (!starts_with(lines[2], kTrusted)) return fail("the third line is not a trusted comment");
  // Kept byte for byte, trailing spaces included, because the global signature covers this text;
  // trimming it would make a valid signature fail.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::optional<std::string> global = base64_decode(lines[3]);
  if (!global) return fail("the global signature is not valid base64");
  if (global->size() != 64) return fail("the global signature has the wrong length");
  copy_into(s.global_signature, *global);
  return s;
}

Result<Signature> parse_signature_base64(std::string_view encoded) {
  std::optional<std::string> text = base64_decode(encoded);
  if (!text) return err_text("invalid minisign signature: the signature is not valid base64");
  return parse_signature(*text);
}

struct Verifier::Impl {
  PublicKey key;
  Signature sig;
  EVP_MD_CTX* hash = nullptr;  // pre-hashed: BLAKE2b-512 of the message
  std::string message;         // legacy: the message itself
  // Once set it stays set: later updates are skipped and finish() reports an error, so a digest
  // missing some data is never judged.
  bool hash_failed = false;
};

Verifier::Verifier(const PublicKey& key, const Signature& sig) : impl_(std::make_unique<Impl>()) {
  impl_->key = key;
  impl_->sig = sig;
  if (sig.prehashed) {
    impl_->hash = EVP_MD_CTX_new();
    // The constructor returns no status, so a setup failure is kept here until finish() reports
    // it.
    if (!impl_->hash || EVP_DigestInit_ex(impl_->hash, EVP_blake2b512(), nullptr) != 1) impl_->hash_failed = true;
  }
}

Verifier::~Verifier() { EVP_MD_CTX_free(impl_->hash); }

void Verifier::update(std::string_view piece) {
  if (!impl_->sig.prehashed) {
    // The pieces are collected whole, so memory grows with the message; verify_file maps legacy
    // files instead of coming through here.
    impl_->message.append(piece);
  } else if (!impl_->hash_failed && EVP_DigestUpdate(impl_->hash, piece.data(), piece.size()) != 1) {
    impl_->hash_failed = true;
  }
}

Status<> Verifier::finish() {
  const Impl& m = *impl_;
  if (auto st = key_ids_match(m.key, m.sig); !st.ok()) return st;
  if (!m.sig.prehashed) return check_signatures(m.key, m.sig, m.message);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (m.hash_failed || EVP_DigestFinal_ex(m.hash, digest, &len) != 1 || len != 64) {
    return err_text("the signature could not be checked: hashing failed");
  }
  // A second finish() on a pre-hashed signature therefore fails with the hashing error, while a
  // legacy one can be checked again.
  impl_->hash_failed = true;  // the context is spent
  return check_signatures(m.key, m.sig, std::string_view(reinterpret_cast<const char*>(digest), len));
}

Status<> verify(const PublicKey& key, const Signature& sig, std::string_view message) {
  // Goes straight to the check, since a Verifier would first copy the whole message into its
  // buffer.
  if (!sig.prehashed) {
    if (auto st = key_ids_match(key, sig); !st.ok()) return st;
    return check_signatures(key, sig, message);
  }
  Verifier v(key, sig);
  v.update(message);
  return v.finish();
}

Status<> verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err_text(fmt::format("cannot read {}: {}", path_text(file), std::strerror(errno)));
  if (!sig.prehashed) {
    Status<> st = verify_legacy_file(key, sig, fd, file);
    ::close(fd);
    return st;
  }
  Verifier v(key, sig);
  // Reads up to 1 MiB at a time, so memory use does not depend on the file size. The key ids are
  // compared in finish(), so a wrong key shows only after the whole file has been read.
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close(), which may overwrite errno.
      int e = errno;
      ::close(fd);
      return err_text(fmt::format("cannot read {}: {}", path_text(file), std::strerror(e)));
    }
    if (n == 0) break;
    v.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return v.finish();
}

}  // namespace orvanta::util::minisign
