// Filter lines of PPD files rewritten as bytes: both modes, the messages, backups and failures.
#include "common/whitelist/ppd_filters.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "support/support.h"

namespace velm::test {
namespace {

using ::testing::ElementsAre;

// Writes small PPD files, runs modify_ppd_filters_to_basename on them and compares the return
// value, the printed text and the bytes left in the file. The tests go through rewrite(), which
// packs return value and output into an Outcome. Two null arguments select base-name mode, two
// texts select replacement of a leading path. Later tests hand the result to cupstestppd, look at
// the backup file and force a write to fail on a tiny file system.
struct Outcome {
  bool written;
  std::string stdout_text;
};

// The null defaults select base-name mode, so callers name the last two arguments only to replace
// a prefix.
Outcome rewrite(const std::string& path, bool backup, const Json& to_replace = nullptr,
                const Json& replace_to = nullptr) {
  ::testing::internal::CaptureStdout();
  // The result is stored first because the captured text is complete only after the call has
  // returned.
  const bool written = modify_ppd_filters_to_basename(path, backup, to_replace, replace_to);
  return {written, ::testing::internal::GetCapturedStdout()};
}

// The byte e9 followed by a blank is not valid UTF-8, so decoding the file as UTF-8 would fail or
// alter it.
const std::string kHead = "*PPD-Adobe: \"4.3\"\n*ModelName: \"Caf\xe9 Printer\"\n";

TEST(PpdFilters, BaseNameMode) {
  struct Case {
    std::string name, before, after;
    bool written;
  };
  // The program is the third word of a cupsFilter or cupsPreFilter value and the fourth of a
  // cupsFilter2 value. When a program is cut to its base name, the value's words are joined again
  // with single blanks: "a/b   50\t/opt/x/bin/f  p1\tp2" becomes "a/b 50 f p1 p2". A file with a
  // filter line is written even if no program changes, which turns its CR LF into LF; without a
  // filter line it keeps its bytes.
  const std::vector<Case> cases = {
      {"absolute program",
       kHead + "*cupsFilter: \"application/vnd.cups-raster 0 /usr/lib/cups/filter/rastertofoo\"\n",
       kHead + "*cupsFilter: \"application/vnd.cups-raster 0 rastertofoo\"\n", true},
      {"parameters keep their order, single blanks",
       "*cupsFilter: \"a/b   50\t/opt/x/bin/f  p1\tp2\"\n", "*cupsFilter: \"a/b 50 f p1 p2\"\n",
       true},
      {"no blank after the colon", "*cupsFilter:\"a/b 0 /x/f\"\n", "*cupsFilter:\"a/b 0 f\"\n",
       true},
      {"relative programs stay, and still count",
       "*cupsFilter: \"a/b 0 -\"\r\n*cupsFilter: \"a/c 0 foo\"\r\n",
       "*cupsFilter: \"a/b 0 -\"\n*cupsFilter: \"a/c 0 foo\"\n", true},
      {"fewer than three words stay", "*cupsFilter: \"a/b /x/f\"\n", "*cupsFilter: \"a/b /x/f\"\n",
       true},
      {"cupsFilter2 names its program fourth, cupsPreFilter third",
       "*cupsFilter2: \"a/b c/d 0 /x/f\"\n*cupsPreFilter: \"a/b 0 /x/g\"\n*cupsFilter: \"a/b 0 "
       "/x/h\"\n",
       "*cupsFilter2: \"a/b c/d 0 f\"\n*cupsPreFilter: \"a/b 0 g\"\n*cupsFilter: \"a/b 0 h\"\n",
       true},
      {"a cupsFilter2 value of three words names no absolute program",
       "*cupsFilter2: \"a/b 0 /x/f\"\n", "*cupsFilter2: \"a/b 0 /x/f\"\n", true},
      {"CR LF and lone CR become LF", "*A: 1\r\n*cupsFilter: \"a/b 0 /x/f\"\r*B: 2\r\n",
       "*A: 1\n*cupsFilter: \"a/b 0 f\"\n*B: 2\n", true},
      {"a value across lines", "*cupsFilter:\n \"a/b\n0 /x/f\"\n", "*cupsFilter:\n \"a/b 0 f\"\n",
       true},
      {"Latin-1 bytes stay as they are", kHead + "*cupsFilter: \"a/b 0 /x/caf\xe9\"\n",
       kHead + "*cupsFilter: \"a/b 0 caf\xe9\"\n", true},
      {"no filter line", kHead + "*Other: \"x\"\r\n", kHead + "*Other: \"x\"\r\n", false},
  };
  TempDir dir;
  const std::string ppd = (dir / "x.ppd").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(ppd, c.before);
    const Outcome out = rewrite(ppd, false);
    EXPECT_EQ(out.written, c.written);
    EXPECT_EQ(read_file(ppd), c.after);
    // Success is silent in this mode; only the case without a filter line prints something.
    EXPECT_EQ(out.stdout_text, c.written ? "" : "未找到需要修改的过滤器路径\n");
  }
  // No row asked for a backup, so none may have appeared next to the shared file.
  EXPECT_FALSE(fs::exists(ppd + ".bak"));
}

TEST(PpdFilters, ReplacementMode) {
  struct Case {
    std::string name, before, to_replace, replace_to, after;
    // Lines changed; 0 means the file must stay untouched.
    std::size_t count;
  };
  // The old text has to stand at the very start of the program field: /opt/drv/ matches in
  // /opt/drv/f but not in /x/opt/drv/f. Both texts are taken literally, so "/o.t/(" is no pattern
  // and "\\1" in the new text refers to no group. This mode is also stricter about the line: it
  // wants a blank after the colon and nothing after the closing quote.
  const std::vector<Case> cases = {
      {"at the program field's start",
       "*cupsFilter: \"application/vnd.cups-raster 100 /opt/drv/bin/rastertodrv\"\n"
       "*cupsFilter: \"application/pdf 0 /opt/drv/bin/pdftodrv -x\"\n",
       "/opt/drv/bin/", "/usr/lib/cups/filter/",
       "*cupsFilter: \"application/vnd.cups-raster 100 /usr/lib/cups/filter/rastertodrv\"\n"
       "*cupsFilter: \"application/pdf 0 /usr/lib/cups/filter/pdftodrv -x\"\n",
       2},
      {"only at the start of the program field", "*cupsFilter: \"a/b 0 /x/opt/drv/f\"\n",
       "/opt/drv/", "/y/", "*cupsFilter: \"a/b 0 /x/opt/drv/f\"\n", 0},
      {"no blank after the colon, or text after the quote, does not match",
       "*cupsFilter:\"a/b 0 /opt/f\"\n*cupsFilter: \"a/b 0 /opt/g\" x\n", "/opt/", "/y/",
       "*cupsFilter:\"a/b 0 /opt/f\"\n*cupsFilter: \"a/b 0 /opt/g\" x\n", 0},
      {"a group reference is only text", "*cupsFilter: \"a/b 0 /opt/f\"\r\n", "/opt/",
       "\\1\\g<0>$&", "*cupsFilter: \"a/b 0 \\1\\g<0>$&f\"\n", 1},
      {"characters of patterns are text too", "*cupsFilter: \"a/b 0 /o.t/(f)\"\n", "/o.t/(", "[",
       "*cupsFilter: \"a/b 0 [f)\"\n", 1},
      {"cupsFilter2 after both types, cupsPreFilter",
       "*cupsFilter2: \"a/b c/d 0 /opt/f\"\n*cupsPreFilter: \"a/b 0 /opt/g\"\n", "/opt/", "/y/",
       "*cupsFilter2: \"a/b c/d 0 /y/f\"\n*cupsPreFilter: \"a/b 0 /y/g\"\n", 2},
  };
  TempDir dir;
  const std::string ppd = (dir / "x.ppd").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(ppd, c.before);
    const Outcome out = rewrite(ppd, false, c.to_replace, c.replace_to);
    // Here a file without a match is not written, whereas base-name mode writes as soon as there
    // is a filter line.
    EXPECT_EQ(out.written, c.count > 0);
    // With no match the bytes must be the old ones, line ends included.
    EXPECT_EQ(read_file(ppd), c.count > 0 ? c.after : c.before);
    EXPECT_EQ(out.stdout_text, c.count > 0
                                   ? "成功将 '" + c.to_replace + "' 替换为 '" + c.replace_to +
                                         "'，共替换 " + std::to_string(c.count) + " 处\n"
                                   : "未找到需要修改的过滤器路径\n");
  }
  // Only one of the two: base-name mode.
  write_file(ppd, "*cupsFilter: \"a/b 0 /opt/f\"\n");
  EXPECT_TRUE(rewrite(ppd, false, "/opt/", nullptr).written);
  EXPECT_EQ(read_file(ppd), "*cupsFilter: \"a/b 0 f\"\n");
  // A value of the wrong type fails inside, with the error line.
  const Outcome bad = rewrite(ppd, false, 5, "/y/");
  EXPECT_FALSE(bad.written);
  EXPECT_EQ(bad.stdout_text, "修改PPD文件时出错: toReplace is not a text\n");
}

// CUPS's own check of an exported PPD against a host that has the programs in its filter
// directory and nothing of the environment's paths: every filter line must name one of them.
TEST(PpdFilters, RewrittenPpdsPassCupstestppd) {
  // Apart from the two programs given by absolute path, the model has to satisfy the checker;
  // otherwise the runs after the rewrite could not reach status 0.
  const std::string model =
      "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n"
      "*LanguageVersion: English\n*LanguageEncoding: ISOLatin1\n*PCFileName: \"DRV.PPD\"\n"
      "*Manufacturer: \"Drv\"\n*Product: \"(Drv Printer)\"\n*ModelName: \"Drv Printer\"\n"
      "*ShortNickName: \"Drv Printer\"\n*NickName: \"Drv Printer\"\n"
      "*PSVersion: \"(3010.000) 0\"\n*ColorDevice: False\n*DefaultColorSpace: Gray\n"
      "*LanguageLevel: \"3\"\n*FileSystem: False\n*Throughput: \"1\"\n"
      "*LandscapeOrientation: Plus90\n*TTRasterizer: Type42\n*cupsVersion: 2.4\n"
      "*cupsFilter2: \"application/vnd.cups-raster application/vnd.drv 50 "
      "/opt/drv/bin/rastertodrv\"\n"
      "*cupsPreFilter: \"application/vnd.cups-raster 0 /opt/drv/bin/predrv\"\n"
      "*OpenUI *PageSize/Media Size: PickOne\n*OrderDependency: 10 AnySetup *PageSize\n"
      "*DefaultPageSize: A4\n"
      "*PageSize A4/A4: \"<</PageSize[595 842]/ImagingBBox null>>setpagedevice\"\n"
      "*CloseUI: *PageSize\n*OpenUI *PageRegion/Media Size: PickOne\n"
      "*OrderDependency: 10 AnySetup *PageRegion\n*DefaultPageRegion: A4\n"
      "*PageRegion A4/A4: \"<</PageSize[595 842]/ImagingBBox null>>setpagedevice\"\n"
      "*CloseUI: *PageRegion\n*DefaultImageableArea: A4\n"
      "*ImageableArea A4/A4: \"18 36 577 806\"\n*DefaultPaperDimension: A4\n"
      "*PaperDimension A4/A4: \"595 842\"\n*DefaultResolution: 300dpi\n"
      "*DefaultFont: Courier\n*Font Courier: Standard \"(002.004S)\" Standard ROM\n";
  TempDir dir;
  const std::string root = (dir / "host").string();
  for (const char* program : {"rastertodrv", "predrv"}) {
    const std::string path = root + "/usr/lib/cups/filter/" + program;
    write_file(path, "#!/bin/sh\n");
    // The stubs need the execute bit to count as programs for the checker.
    fs::permissions(path, fs::perms(0755));
  }
  const std::string ppd = (dir / "drv.ppd").string();
  // -R makes the tool look below the given root. A bare rastertodrv is then sought in that root's
  // filter directory, where the stub lies, while /opt/drv/bin/rastertodrv does not exist there.
  const std::string check = "cupstestppd -R " + root + " " + ppd;
  write_file(ppd, model);
  const auto [before, failure] = sh(check);
  // Shows first that the check can fail for the expected reason; without this, a pass after the
  // rewrite would prove little.
  ASSERT_NE(before, 0) << "the absolute programs must fail the check";
  EXPECT_NE(failure.find("Missing cupsFilter2 file"), std::string::npos) << failure;
  const struct {
    const char* mode;
    Json to_replace, replace_to;
  } rows[] = {{"base names", nullptr, nullptr},
              {"replacement", "/opt/drv/bin/", "/usr/lib/cups/filter/"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    // The row before has rewritten the file, so each mode starts again from the absolute paths.
    write_file(ppd, model);
    EXPECT_TRUE(rewrite(ppd, false, row.to_replace, row.replace_to).written);
    const auto [status, out] = sh(check);
    EXPECT_EQ(status, 0) << out;
  }
}

TEST(PpdFilters, BackupModeAndOwnerStay) {
  TempDir dir;
  const std::string ppd = (dir / "x.ppd").string();
  write_file(ppd, "*cupsFilter: \"a/b 0 /x/f\"\r\n");
  // A mode unlike the usual 0644 shows up if the rewrite creates its file with default
  // permissions.
  fs::permissions(ppd, fs::perms(0640));
  // The first entry is the access time, the second the modification time; only the second is
  // checked on the backup.
  const struct timespec old_times[2] = {{1000000000, 0}, {1100000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, ppd.c_str(), old_times, 0), 0);
  EXPECT_TRUE(rewrite(ppd, true).written);
  EXPECT_EQ(read_file(ppd), "*cupsFilter: \"a/b 0 f\"\n");
  // The backup holds the original bytes, CR LF included, not the normalized text.
  EXPECT_EQ(read_file(ppd + ".bak"), "*cupsFilter: \"a/b 0 /x/f\"\r\n");
  struct stat now {
  }, bak{};
  ASSERT_EQ(::stat(ppd.c_str(), &now), 0);
  ASSERT_EQ(::stat((ppd + ".bak").c_str(), &bak), 0);
  EXPECT_EQ(now.st_mode & 07777, 0640u);
  EXPECT_EQ(bak.st_mode & 07777, 0640u);
  // The backup keeps the original's modification time, which a plain copy would set to now.
  EXPECT_EQ(bak.st_mtim.tv_sec, 1100000000);

  // A missing file: the error line; nothing to restore from.
  const Outcome missing = rewrite((dir / "none.ppd").string(), true);
  EXPECT_FALSE(missing.written);
  EXPECT_TRUE(missing.stdout_text.starts_with("修改PPD文件时出错: ")) << missing.stdout_text;
  EXPECT_EQ(missing.stdout_text.find("已恢复备份文件"), std::string::npos);
}

// A rewrite that cannot be written on a full file system leaves the PPD as it was.
TEST(PpdFilters, AFailedWriteLeavesTheFileWhole) {
  if (!in_sandbox()) GTEST_SKIP() << "mounts a tmpfs";
  // 20 KiB: five pages; the PPD and its backup fill 40 KiB of 48, the rewrite needs 20 more.
  const std::string body =
      "*cupsFilter: \"a/b 0 /opt/vendor/filter/f\"\n" + std::string(20000, '%') + "\n";
  // Without a backup the file system has 28 KiB, seven pages of 4 KiB: the PPD of 20043 bytes
  // takes five, and the two left cannot hold a rewrite of about the same size. With a backup it is
  // twelve pages, ten of them in use.
  for (bool backup : {false, true}) {
    SCOPED_TRACE(backup ? "with a backup" : "without a backup");
    const std::string dir = "/srv/velm-tiny";
    fs::create_directories(dir);
    ASSERT_EQ(sh(std::string("mount -t tmpfs -o size=") + (backup ? "48k" : "28k") + " tiny " + dir)
                  .first,
              0);
    const std::string ppd = dir + "/x.ppd";
    write_file(ppd, body);
    const Outcome out = rewrite(ppd, backup);
    EXPECT_FALSE(out.written);
    EXPECT_TRUE(out.stdout_text.starts_with("修改PPD文件时出错: ")) << out.stdout_text;
    // The restore message belongs to the backup case alone; without a backup the output ends with
    // the error itself.
    EXPECT_EQ(out.stdout_text.ends_with("已恢复备份文件\n"), backup) << out.stdout_text;
    EXPECT_EQ(read_file(ppd), body);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    // Directory order is not fixed, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    const std::vector<std::string> left =
        backup ? std::vector<std::string>{"x.ppd", "x.ppd.bak"} : std::vector<std::string>{"x.ppd"};
    // A half-written temporary file left behind would show up here as an extra name.
    EXPECT_EQ(names, left);
    // The next round mounts the same directory with another size and must not stack on this mount.
    sh("umount " + dir);
  }
}

}  // namespace
}  // namespace velm::test
