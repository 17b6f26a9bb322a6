#pragma once
// Unpacking of engine package archives (gzip tar and zip) and the file moves that turn an
// unpacked package into an engine's runtime directory.
//
// Every member stays inside the destination: absolute names and names that climb out with
// ".." are refused (a tar member is skipped, a zip fails), nothing is written through a
// symbolic link, a hard link must name a regular file already unpacked inside (never a
// symbolic link), device files, FIFOs and sockets are never made, folders and executables
// get at most 0755 and other files at most 0644 (no setuid, setgid or sticky bit, nothing
// writable by others), and ownership and extended attributes are not restored. The unpacked
// size is bounded (each member counts its data and kMemberCost for itself), so is the count of
// members, the disk keeps its floor (package_disk_floor) while members are written, and a
// member deeper than kMaxMemberDepth components fails the archive.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace orvanta::engine_pkg {

namespace fs = std::filesystem;

enum class ArchiveKind { TarGz, Zip };

inline constexpr std::size_t kMaxMemberDepth = 64;
// What a member costs besides its data: its entry, a block of the file system at least.
inline constexpr std::uint64_t kMemberCost = 4096;

// ".tar.gz" or ".tgz" (case matters): gzip tar; anything else: zip.
ArchiveKind archive_kind_for(std::string_view file_name);

Status<> extract_targz(const fs::path& archive, const fs::path& dest);
Status<> extract_zip(const fs::path& archive, const fs::path& dest);
// `counted`, when given, holds what earlier archives of the same policy unpacked to: the bound
// is on all of them together, and the count grows by this archive's.
Status<> extract_archive(ArchiveKind kind, const fs::path& archive, const fs::path& dest,
                         std::uint64_t* counted = nullptr);
// The same readers over bytes in memory.
Status<> extract_archive_bytes(ArchiveKind kind, std::string_view bytes, const fs::path& dest);

// The bound on the bytes the archives of one policy may unpack to (default 16 GiB). Tests lower it.
std::uint64_t max_unpacked_bytes();
void set_max_unpacked_bytes(std::uint64_t n);
// The bound on the members of one archive (default kMaxMembers). Tests lower it.
inline constexpr std::uint64_t kMaxMembers = 100'000;
std::uint64_t max_members();
void set_max_members(std::uint64_t n);

// Copies every regular file and symbolic link of the source tree flat into the destination
// (the first of several files with one name wins; existing entries stay). Never fails.
void flatten_files(const fs::path& src, const fs::path& dest);

// The package's top directory `name` inside the extraction directory: the archive's own
// directory of that name, or a new one gathering every loose entry (a file of that very name
// ends up inside it under the same name).
Result<fs::path> locate_or_gather_package_root(const fs::path& extract_dir, std::string_view name);

// True when `p` (followed through links) names a file inside `dir` (followed through links).
bool resolves_inside(const fs::path& p, const fs::path& dir);

}  // namespace orvanta::engine_pkg
