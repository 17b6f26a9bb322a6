#pragma once
// Whether an engine program may be run, and the very program to run: nobody but the user (or
// root) can have put it where it is or changed it since, and what starts is what was checked.
//
// The path is walked by descriptor from the file system's root, one entry at a time, each
// folder opened on the descriptor of the one before it without following a link by itself; a
// link is read and its target walked the same way. The folders above the engine root must
// belong to the user or to root and be writable by neither group nor others, unless they are
// sticky and root's (as /tmp is): nobody else can then move the root away or put another folder
// in its place. The root, every folder on the way below it and the executable itself must belong
// to the user or to root and be writable by nobody else; a symbolic link below the root must
// lead to a place inside it. The start then runs the program from the descriptors of the walk
// (ChildProcess::spawn with SpawnOptions::program), so that whatever happens to the path after
// the check, the program that runs is the one that was checked.
//
// The engine runs and loads more than its program (a script, the modules it imports, libraries
// beside it), so everything under the engine's own folder (the folder right below the root on
// the way to the program) is judged as well, walked by descriptor without following links:
// every file and folder the user's or root's and writable by nobody else. A link there that
// leads out of that folder is not walked into; its target's whole path is judged from the file
// system's root as a program's would be (a link to a library under /usr passes, one into /tmp
// or another user's home does not). An empty root checks the program's path alone.
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace orvanta::engine {

// What the check found at the path: the program's descriptor, that of the folder holding it and
// that of the folder it runs in (all O_PATH, close-on-exec, closed with the record), or nothing
// there at all.
class CheckedProgram {
 public:
  // Nothing to run at the path: a start fails with the reason `err` stands for (ENOENT,
  // ENOTDIR; EACCES for a folder, as the system answers its start).
  explicit CheckedProgram(int err) : missing_(err) {}
  CheckedProgram(int file, int folder, std::string name) : file_(file), folder_(folder), name_(std::move(name)) {}
  CheckedProgram(CheckedProgram&& o) noexcept;
  CheckedProgram& operator=(CheckedProgram&& o) noexcept;
  CheckedProgram(const CheckedProgram&) = delete;
  CheckedProgram& operator=(const CheckedProgram&) = delete;
  ~CheckedProgram();

  bool found() const { return file_ >= 0; }
  // Why nothing was found (an errno value); 0 when found.
  int missing_error() const { return missing_; }
  // The program itself.
  int file_fd() const { return file_; }
  // The folder that holds it, and its entry there: a script is run through these, since its
  // interpreter opens it by a path, and finds what lies beside it.
  int folder_fd() const { return folder_; }
  const std::string& name() const { return name_; }
  // The folder the program runs in: the engine's own folder, checked with it (the one right
  // below the root on the way to the program), or the program's folder when the program lies in
  // the root itself or the root is the file system's.
  int workdir_fd() const { return workdir_ >= 0 ? workdir_ : folder_; }
  // Takes `fd` as the engine's own folder.
  void set_engine_folder(int fd);

 private:
  void close_all();
  int file_ = -1;
  int folder_ = -1;
  int workdir_ = -1;
  std::string name_;
  int missing_ = 0;
};

// The program `exe`, inside `root`, checked; the reason (for the page) that it may not run
// otherwise. An empty root stands for the file system's root. A path whose entries do not exist
// passes as a program not found: its start then fails with its own error. Logs the refusal in
// English.
Result<CheckedProgram> check_engine_executable(const std::filesystem::path& exe, const std::filesystem::path& root);

}  // namespace orvanta::engine
