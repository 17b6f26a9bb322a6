/*
 * Checks the reading of minisign keys and signatures and the verdicts on them, using signatures
 * made while the tests run. A test on the fixture first requires a working signer, signs a
 * message, parses the key and signature texts, and passes both to a verifier that takes the
 * message whole, in pieces or from a file. Bad input is made by editing one line of a good text.
 * Errors of form must appear when parsing, while a wrong key, file or trusted comment must pass
 * parsing and fail in verification.
 */
#include "util/minisign.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>

#include "fakes/minisign_tool.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace orvanta::util::minisign {
namespace {

// Replaces line `index` (from 0) of a key or signature text.
std::string with_line(std::string_view text, std::size_t index, std::string_view line) {
  std::string out;
  std::size_t i = 0;
  // Each line written ends in a newline, even if the last one had none. An index past the last
  // line changes nothing else.
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view cur = text.substr(0, nl);
    out += i == index ? line : cur;
    out += '\n';
    ++i;
    // The last line has no newline after it. Without this exit, nl + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string line_of(std::string_view text, std::size_t index) {
  // Expects at least `index` newlines. With fewer, npos + 1 wraps to 0, so the text stops
  // advancing and the last line reached is returned.
  for (std::size_t i = 0; i < index; ++i) text.remove_prefix(text.find('\n') + 1);
  return std::string(text.substr(0, text.find('\n')));
}

class MinisignTest : public ::testing::Test {
 protected:
  testing::MinisignTool signer;
  testing::MinisignTool other;  // another key pair: another key id
  // The same bytes on each run, with zeros and newlines among them, so a message treated as text
  // or as a C string would not verify.
  const std::string package = [] {
    std::string s;
    for (int i = 0; i < 300000; ++i) s.push_back(static_cast<char>(i * 7 + i / 13));
    return s;
  }();
};

// minisign prints the id as a number: a leading zero digit is not printed.
TEST(MinisignKeyId, PrintedAsMinisignPrintsIt) {
  // The bytes are stored lowest first, so the last one leads: 0x0B prints as B, giving 15 digits.
  // Zeros further in stay, as in the final 005.
  EXPECT_EQ(key_id_text({0x05, 0xE0, 0x7C, 0x9C, 0x56, 0x32, 0x25, 0x0B}), "B2532569C7CE005");
  EXPECT_EQ(key_id_text({0x05, 0xE0, 0x7C, 0x9C, 0x56, 0x32, 0x25, 0xAB}), "AB2532569C7CE005");
  EXPECT_EQ(key_id_text({0x01, 0, 0, 0, 0, 0, 0, 0}), "1");
}

TEST_F(MinisignTest, KeyFromItsSettingFormAndItsIdAsMinisignPrintsIt) {
  ASSERT_TRUE(signer.ok());
  auto key = parse_public_key_base64(signer.public_key_setting());
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(key_id_text(key.value().key_id), signer.key_id_text());
  // The setting is the base64 of the two lines as the key's file holds them (the id in the
  // comment line is as long as minisign prints it, so the length is not fixed).
  EXPECT_EQ(util::base64_decode(signer.public_key_setting()), std::optional<std::string>(signer.public_key_text()));
}

TEST_F(MinisignTest, VerdictsOnSignaturesMadeByMinisign) {
  ASSERT_TRUE(signer.ok() && other.ok());
  auto key = parse_public_key(signer.public_key_text());
  ASSERT_TRUE(key.ok()) << key.error();
  std::string tampered = package;
  // One flipped bit keeps the length, so only the content can give the change away.
  tampered[tampered.size() / 2] ^= 0x01;

  const std::string prehashed = signer.sign(package, "release 0.5.0");
  const std::string legacy = signer.sign(package, "release 0.5.0", true);
  const std::string foreign = other.sign(package, "release 0.5.0");
  // The trusted comment changed after signing: the global signature no longer covers it.
  const std::string comment_changed = with_line(prehashed, 2, "trusted comment: release 9.9.9");
  const std::string legacy_comment_changed = with_line(legacy, 2, "trusted comment: release 9.9.9");

  struct Case {
    const char* name;
    // References spare a copy of the 300000-byte package for each case; the strings they name must
    // outlive the table.
    const std::string& signature;
    const std::string& message;
    const char* error;  // nullptr: verifies
  };
  const Case cases[] = {
      {"pre-hashed", prehashed, package, nullptr},
      {"legacy", legacy, package, nullptr},
      {"other key id", foreign, package, "not with the trusted key"},
      {"tampered file, pre-hashed", prehashed, tampered, "does not match the file"},
      {"tampered file, legacy", legacy, tampered, "does not match the file"},
      {"tampered trusted comment", comment_changed, package, "trusted comment"},
      {"tampered trusted comment, legacy", legacy_comment_changed, package, "trusted comment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = parse_signature(c.signature);
    // Tampered signatures are still well formed, so they must parse; the refusal has to come from
    // verify.
    ASSERT_TRUE(sig.ok()) << sig.error();
    auto st = verify(key.value(), sig.value(), c.message);
    if (!c.error) {
      EXPECT_TRUE(st.ok()) << st.error();
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
  }
  EXPECT_TRUE(parse_signature(prehashed).value().prehashed);
  EXPECT_FALSE(parse_signature(legacy).value().prehashed);
  EXPECT_EQ(parse_signature(prehashed).value().trusted_comment, "release 0.5.0");
  // The key-id verdict names both ids.
  auto st = verify(key.value(), parse_signature(foreign).value(), package);
  // The signature was made by `other`, while `signer` is the trusted key.
  EXPECT_NE(st.error().find(other.key_id_text()), std::string::npos) << st.error();
  EXPECT_NE(st.error().find(signer.key_id_text()), std::string::npos) << st.error();
}

TEST_F(MinisignTest, PiecesAndFilesVerifyLikeTheWholeMessage) {
  ASSERT_TRUE(signer.ok());
  auto key = parse_public_key(signer.public_key_text()).value();
  testing::TempDir dir;
  ASSERT_TRUE(atomic_write(dir.path() / "pkg", package).ok());
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "pre-hashed");
    auto sig = parse_signature(signer.sign(package, "t", legacy)).value();
    Verifier v(key, sig);
    // 4093 is odd, so pieces do not line up with a hash's blocks. The 300000 bytes make 74 pieces,
    // the last of 1211 bytes, which substr shortens by itself.
    for (std::size_t i = 0; i < package.size(); i += 4093) v.update(std::string_view(package).substr(i, 4093));
    EXPECT_TRUE(v.finish().ok());
    EXPECT_TRUE(verify_file(key, sig, dir.path() / "pkg").ok());
    EXPECT_FALSE(verify_file(key, sig, dir.path() / "missing").ok());
    EXPECT_FALSE(verify(key, sig, package.substr(1)).ok());
    EXPECT_FALSE(verify(key, sig, "").ok());
  }
}

// The data segment's size now, from /proc/self/status.
std::optional<rlim_t> data_segment_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The value is in kB. stoull skips the blanks after the label and stops at the unit.
    if (line.rfind("VmData:", 0) == 0) return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
  }
  return std::nullopt;
}

// Verifies in a child process whose heap may grow by 16 MiB; the child's exit status: 0 when the
// file verifies.
int verify_with_little_heap(const PublicKey& key, const Signature& sig, const std::filesystem::path& file) {
  // The limit is set in a child because it holds for a whole process and would otherwise bind the
  // tests that follow.
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    auto now = data_segment_bytes();
    if (!now) _exit(2);
    // RLIMIT_DATA caps the total, not the growth, so what is in use already is added to the 16
    // MiB.
    const rlimit lim{*now + (16u << 20), *now + (16u << 20)};
    if (::setrlimit(RLIMIT_DATA, &lim) != 0) _exit(3);
    try {
      // _exit leaves without running the parent's exit handlers or flushing its copied output
      // buffers. Each failure has its own status: 1 refused, 2 size unknown, 3 limit not set, 4
      // out of memory.
      _exit(verify_file(key, sig, file).ok() ? 0 : 1);
    } catch (const std::bad_alloc&) {
      _exit(4);
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal gives 128 plus its number, so signal 9 reads as 137 and cannot pass
  // for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A package far larger than the heap may grow verifies under either kind of signature: the file
// is never copied into memory whole.
TEST_F(MinisignTest, FilesLargerThanTheHeapMayGrowVerify) {
  ASSERT_TRUE(signer.ok());
  const auto key = parse_public_key(signer.public_key_text()).value();
  testing::TempDir dir;
  std::string big(64u << 20, '\0');
  // Marks one byte in each 4096, so that neighbouring blocks of the file differ.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  ASSERT_TRUE(atomic_write(dir.path() / "pkg", big).ok());
  const Signature legacy = parse_signature(signer.sign(big, "t", true)).value();
  const Signature prehashed = parse_signature(signer.sign(big, "t")).value();
  // Signing needs the content in memory, so it is released only once both signatures exist; the
  // child then has to get it from the file.
  big = std::string();
  big.shrink_to_fit();
  for (const Signature* sig : {&legacy, &prehashed}) {
    SCOPED_TRACE(sig->prehashed ? "pre-hashed" : "legacy");
    EXPECT_EQ(verify_with_little_heap(key, *sig, dir.path() / "pkg"), 0);  // 4: the heap ran out
  }
}

TEST_F(MinisignTest, MalformedSignaturesAreRefusedWhenRead) {
  ASSERT_TRUE(signer.ok());
  const std::string good = signer.sign(package, "t");
  const std::string sig_line = line_of(good, 1);
  const std::string global_line = line_of(good, 3);
  std::string other_alg = *base64_decode(sig_line);
  // The decoded line starts with a two-letter algorithm name; changing the second letter leaves
  // the length and the base64 valid.
  other_alg[1] = 'x';
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // Each edit breaks one thing. Replacing the last four characters keeps the length but leaves the
  // alphabet, while adding an A breaks the grouping in fours. The search for the cut starts before
  // the final newline, so it removes the whole fourth line.
  const Case cases[] = {
      {"bad base64 in the signature", with_line(good, 1, sig_line.substr(0, sig_line.size() - 4) + "!!!="),
       "not valid base64"},
      {"white space in the signature", with_line(good, 1, " " + sig_line), "not valid base64"},
      {"bad base64 in the global signature", with_line(good, 3, global_line + "A"), "not valid base64"},
      {"short signature", with_line(good, 1, base64_encode(base64_decode(sig_line)->substr(0, 40))), "wrong length"},
      {"unknown algorithm", with_line(good, 1, base64_encode(other_alg)), "unknown signature algorithm"},
      {"no trusted comment", with_line(good, 2, "comment: t"), "not a trusted comment"},
      {"no untrusted comment", with_line(good, 0, "hello"), "not an untrusted comment"},
      {"three lines", good.substr(0, good.rfind('\n', good.size() - 2)), "four lines"},
      {"empty", "", "four lines"},
  };
  for (const Case& c : cases) {
    auto r = parse_signature(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
  }
  // Carriage returns before the line ends are accepted; the base64 form must itself be base64.
  std::string crlf;
  for (char ch : good) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  EXPECT_TRUE(parse_signature(crlf).ok());
  EXPECT_TRUE(parse_signature_base64(base64_encode(good)).ok());
  EXPECT_FALSE(parse_signature_base64(base64_encode(good) + "=").ok());
  EXPECT_FALSE(parse_signature_base64("not base64!").ok());
}

TEST_F(MinisignTest, EmptyOrMalformedKeysAreRefused) {
  ASSERT_TRUE(signer.ok());
  const std::string& text = signer.public_key_text();
  const std::string key_line = line_of(text, 1);
  std::string not_ed = *base64_decode(key_line);
  not_ed[0] = 'X';
  // Apart from the first two, the settings are valid base64 around a bad text, so the refusal must
  // come from the lines inside. Dropping four characters of the key line removes exactly three
  // bytes and leaves valid base64 of the wrong length.
  const std::pair<const char*, std::string> settings[] = {
      {"empty", ""},
      {"not base64", "RWQ not base64"},
      {"the key line alone", base64_encode(key_line)},
      {"bad key line", base64_encode(with_line(text, 1, key_line.substr(4)))},
      {"not an Ed25519 key", base64_encode(with_line(text, 1, base64_encode(not_ed)))},
      {"no comment line", base64_encode(with_line(text, 0, "minisign public key"))},
  };
  for (const auto& [name, setting] : settings) {
    auto r = parse_public_key_base64(setting);
    EXPECT_FALSE(r.ok()) << name;
    // The error is read only after a refusal, so a key wrongly accepted is reported by name and
    // the loop goes on.
    if (!r.ok()) {
      EXPECT_NE(r.error().find("invalid minisign public key"), std::string::npos) << r.error();
    }
  }
}

}  // namespace
}  // namespace orvanta::util::minisign
