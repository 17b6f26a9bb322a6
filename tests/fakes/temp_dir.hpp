#pragma once
// A fresh temporary directory for a test, with nothing of the client in it.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>

namespace orvanta::testing {

// A fresh temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A user id no account of the machine has: a test running as root hands a file or a link to it
// (lchown) to play another local user.
inline constexpr uid_t kOtherUid = 12345;
// Gives the entry at `p` itself (a link, not what it names) to kOtherUid; false when this user
// may not (not root), and the test is then skipped.
inline bool give_to_other_user(const std::filesystem::path& p) { return ::lchown(p.c_str(), kOtherUid, kOtherUid) == 0; }

}  // namespace orvanta::testing
