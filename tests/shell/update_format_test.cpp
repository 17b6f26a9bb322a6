#include "shell/update_format.hpp"

#include <gtest/gtest.h>

#include "update_packages.hpp"

namespace orvanta::shell::updater {
namespace {

using test::deb_file;
using test::DebParts;
using test::elf_file;

// Only an x86-64 ELF executable (or position-independent executable) is a program file; the
// refusal names what the bytes are instead.
TEST(UpdateFormat, AProgramFileIsAnX86_64ElfExecutable) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* fault;  // nullptr: a program file
  };
  const Case cases[] = {
      {"executable", elf_file("code"), nullptr},
      {"position-independent executable", elf_file("code", {.type = 3}), nullptr},
      {"header alone", elf_file(""), nullptr},
      {"a Debian package", deb_file(), "Debian 软件包"},
      {"a script", "#!/bin/sh\necho new program\n", "不是 ELF"},
      {"empty", "", "不是 ELF"},
      {"a header cut short", elf_file("").substr(0, 63), "不是 ELF"},
      {"32-bit", elf_file("code", {.elf_class = 1}), "不是 64 位"},
      {"big-endian", elf_file("code", {.data = 2}), "不是小端"},
      {"arm64", elf_file("code", {.machine = 183}), "机器类型 183"},
      {"i386 machine", elf_file("code", {.machine = 3}), "机器类型 3"},
      {"relocatable object", elf_file("code", {.type = 1}), "文件类型 1"},
      {"core dump", elf_file("code", {.type = 4}), "文件类型 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fault = program_file_fault(std::string_view(c.bytes).substr(0, 64));
    if (!c.fault) {
      EXPECT_EQ(fault, std::nullopt);
    } else {
      ASSERT_TRUE(fault.has_value());
      EXPECT_NE(fault->find(c.fault), std::string::npos) << *fault;
    }
  }
}

// A Debian package is an ar archive whose first member is debian-binary, with a control archive
// of any compression dpkg-deb writes, holding the control file.
TEST(UpdateFormat, ADebianPackageNamesItselfInItsControlFile) {
  const auto with = [](auto change) {
    DebParts p;
    change(p);
    return deb_file(p);
  };
  std::string cut = deb_file();
  cut.resize(8 + 60 + 4 + 60 + 20);  // inside the control archive
  std::string no_control = "!<arch>\n" + test::ar_member("debian-binary", "2.0\n") + test::ar_member("data.tar.xz", "x");
  // A control file of `size` bytes: its description carries on to fill it.
  const auto control_of_size = [&](std::uint64_t size) {
    std::string text = test::control_text("orvanta", "0.5.0") + " ";
    text += std::string(size - text.size() - 1, 'd') + "\n";
    return with([&](DebParts& p) { p.control = text; });
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // nullptr: read as orvanta 0.5.0
  };
  const Case cases[] = {
      {"control.tar.gz", deb_file(), nullptr},
      {"control.tar.xz", with([](DebParts& p) { p.filter = "xz"; }), nullptr},
      {"control.tar.zst", with([](DebParts& p) { p.filter = "zst"; }), nullptr},
      {"control.tar", with([](DebParts& p) { p.filter = ""; }), nullptr},
      {"GNU ar names", with([](DebParts& p) { p.gnu_names = true; }), nullptr},
      {"control without ./", with([](DebParts& p) { p.control_name = "control"; }), nullptr},
      {"an odd-sized member before the control archive", with([](DebParts& p) { p.extra = "odd"; }), nullptr},
      {"a program file", elf_file("code"), "这是一个程序文件"},
      {"not an ar archive", "PK\x03\x04 zip", "不是 ar 归档"},
      {"debian-binary not first", with([](DebParts& p) { p.first = "_extra"; }), "第一个成员不是 debian-binary"},
      {"no control archive", no_control, "没有控制信息"},
      {"control file missing", with([](DebParts& p) { p.control_name = "./conffiles"; }), "没有 control 文件"},
      {"control archive of another compression", with([](DebParts& p) { p.filter = "bz2"; }), "格式不受支持"},
      {"cut short", cut, "不完整"},
      {"only the magic", "!<arch>\n", "没有控制信息"},
      {"a control file at its bound", control_of_size(kMaxControlFileBytes), nullptr},                   // at bound: signature
      {"a control file one past its bound", control_of_size(kMaxControlFileBytes + 1), "control 文件过大"},  // one past: signature
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_deb_control_bytes(c.bytes);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value().package, "orvanta");
      EXPECT_EQ(r.value().version, "0.5.0");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

// The control archive is bounded as it is unpacked, not after: what any of its compressions
// decompresses to stops at its bound (the entries before the control file included, however well
// they compress), and an xz archive whose dictionary needs more memory than its decoder may take
// is refused before the dictionary is allocated. At either bound it is read. It is read through
// the one compression its name says: a stream compressed again inside it is refused, never
// decompressed layer after layer.
TEST(UpdateFormat, TheControlArchiveIsBoundedAsItIsUnpacked) {
  const std::string tar = test::control_tar_of({});
  const auto padded = [&](std::uint64_t size) {
    std::string t = tar;
    t.resize(size, '\0');
    return t;
  };
  const auto deb_with = [](const char* filter, std::string archive) {
    DebParts p;
    p.filter = filter;
    p.control_archive = std::move(archive);
    return deb_file(p);
  };
  const std::string zeros_first =
      test::tar_of({{"./zeros", std::string(std::size_t(64) << 20, '\0')}, {"./control", DebParts{}.control}}, "zst");
  const std::string xz = test::compressed(tar, "xz");
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // nullptr: read as orvanta 0.5.0
  };
  const Case cases[] = {
      {"zstd at its bound", deb_with("zst", test::compressed(padded(kMaxControlArchiveBytes), "zst")), nullptr},
      {"zstd one past", deb_with("zst", test::compressed(padded(kMaxControlArchiveBytes + 1), "zst")), "控制信息过大"},
      {"gzip one past", deb_with("gz", test::compressed(padded(kMaxControlArchiveBytes + 1), "gz")), "控制信息过大"},
      {"xz one past", deb_with("xz", test::compressed(padded(kMaxControlArchiveBytes + 1), "xz")), "控制信息过大"},
      {"zeros before the control file", deb_with("zst", zeros_first), "控制信息过大"},
      {"xz with the dictionary of its largest preset", deb_with("xz", test::with_xz_dictionary(xz, 64u << 20)), nullptr},
      {"xz with a 1 GiB dictionary", deb_with("xz", test::with_xz_dictionary(xz, 1u << 30)), "内存，超过上限 80 MiB"},
      {"zstd in 24 layers", deb_with("zst", test::layered(tar, "zst", 24)),
       "控制信息成员 control.tar.zst 中还套着一层 zstd 压缩，控制信息最多只能压缩一层"},
      {"zstd in two layers", deb_with("zst", test::layered(tar, "zst", 2)), "中还套着一层 zstd 压缩"},
      {"gzip in two layers", deb_with("gz", test::layered(tar, "gz", 2)), "control.tar.gz 中还套着一层 gzip 压缩"},
      {"xz inside zstd", deb_with("zst", test::compressed(xz, "zst")), "中还套着一层 xz 压缩"},
      {"zstd inside xz", deb_with("xz", test::compressed(test::compressed(tar, "zst"), "xz")), "中还套着一层 zstd 压缩"},
      {"gzip inside a plain control.tar", deb_with("", test::compressed(tar, "gz")), "control.tar 中还套着一层 gzip 压缩"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_deb_control_bytes(c.bytes);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.ok() ? r.value().version : "", "0.5.0");
    } else {
      EXPECT_FALSE(r.ok());
      EXPECT_NE((r.ok() ? "" : r.error()).find(c.error), std::string::npos) << (r.ok() ? "" : r.error());
    }
  }
}

// The control file's first paragraph: field names in any case, values without the blanks around
// them; Package and Version once each, on one line.
TEST(UpdateFormat, TheControlFieldsOfTheFirstParagraph) {
  struct Case {
    const char* text;
    const char* package;  // nullptr: refused with `error`
    const char* version;
    const char* error;
  };
  const Case cases[] = {
      {"Package: orvanta\nVersion: 0.5.0\n", "orvanta", "0.5.0", nullptr},
      {"package:orvanta\nVERSION:\t0.5.0  \n", "orvanta", "0.5.0", nullptr},
      {"\n\nPackage: orvanta\nDescription: a\n more\n .\nVersion: 0.5.0", "orvanta", "0.5.0", nullptr},
      {"Package: orvanta\nVersion: 0.5.0\n\nPackage: other\nVersion: 9\n", "orvanta", "0.5.0", nullptr},
      {"Package: orvanta\n\nVersion: 0.5.0\n", nullptr, nullptr, "没有 Version"},
      {"Version: 0.5.0\n", nullptr, nullptr, "没有 Package"},
      {"Package: orvanta\nVersion: 0.5.0\n 0.6.0\n", nullptr, nullptr, "Version 不止一行"},
      {"Package: other\nPackage: orvanta\nVersion: 0.5.0\n", nullptr, nullptr, "Package 出现了不止一次"},
      {"Package: orvanta\nVersion:  \n", nullptr, nullptr, "Version 为空"},
      {"Package orvanta\nVersion: 0.5.0\n", nullptr, nullptr, "格式无效"},
      {" Package: orvanta\n", nullptr, nullptr, "格式无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_deb_control(c.text);
    if (c.package) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value().package, c.package);
      EXPECT_EQ(r.value().version, c.version);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

}  // namespace
}  // namespace orvanta::shell::updater
