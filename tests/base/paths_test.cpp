/*
 * Checks path handling in two groups: lexical functions, which work on text alone, and functions
 * that consult the environment, the working directory or real links. The lexical tests mostly walk
 * tables of input and expected text and print the input on a mismatch, so a failing row can be
 * found. The Windows variants have names of their own, which lets their rules run on a POSIX host.
 * Tests that need directories build them under a temporary directory and compare against its
 * canonical path, since a link inside the temporary path itself would otherwise change the
 * results.
 */
#include "base/paths.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace mirevo::base {
namespace {

namespace fs = std::filesystem;

// One input and its expected output. The symlink tests reuse it with both fields holding suffixes
// to append to the root of a temporary tree.
struct Case {
  std::string in;
  std::string want;
};

// Appending want to base and cleaning the result leads to target: "a/b/c" followed by "../../c/d"
// climbs to "a", then descends to "a/c/d".
struct RelCase {
  std::string base;
  std::string target;
  std::string want;  // "err" when no relative path exists
};

// Changes the working directory for the life of the object.
class ScopedChdir {
 public:
  // The initializer saves the old directory before the body changes it. EXPECT is used because the
  // fatal ASSERT macros cannot appear in a constructor or destructor.
  explicit ScopedChdir(const std::string& dir) : old_(fs::current_path()) {
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  // The working directory belongs to the whole process, so it must be put back before later tests
  // run and before the temporary directory that was entered is destroyed.
  ~ScopedChdir() { EXPECT_EQ(::chdir(old_.c_str()), 0); }

 private:
  fs::path old_;
};

// A ".." removes the element before it. With nothing left to remove it is kept in a relative path
// and dropped at the root. In "abc/def/../../../ghi/jkl/../../../mno" the first three climbs use
// up two names and leave "..", the next three use up two more and leave "../..", and "mno"
// follows.
TEST(Clean, Posix) {
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"./", "."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/../../././../def", "../../def"},
      {"..a/b", "..a/b"},
      {"a\\..\\b", "a\\..\\b"},  // backslashes are ordinary characters here
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

// The volume is set apart and only the rest is cleaned, so ".." cannot climb out of a drive or
// share. "c:" has an empty rest, which becomes "." and gives "c:.". In "c:abc\..\..\.\.\..\def"
// one climb cancels "abc" and two remain, because a drive without a backslash is a relative path.
TEST(Clean, Windows) {
  const Case cases[] = {
      {"c:", "c:."},
      {"c:\\", "c:\\"},
      {"c:/abc/./def", "c:\\abc\\def"},
      {"c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"},
      {"c:\\abc\\def\\..\\..", "c:\\"},
      {"c:\\..\\abc", "c:\\abc"},
      {"c:..\\abc", "c:..\\abc"},
      {"/", "\\"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"\\\\host\\share\\foo\\..\\bar", "\\\\host\\share\\bar"},
      {"//host/share/foo/../baz", "\\\\host\\share\\baz"},
      {"\\\\host\\share\\..\\..", "\\\\host\\share\\"},
      {"\\\\i\\..\\c$", "\\c$"},  // ".." is no share name, so this is no UNC volume
  };
  for (const auto& c : cases) EXPECT_EQ(CleanWindows(c.in), c.want) << c.in;
}

TEST(Join, SkipsEmptyElementsAndCleans) {
  // With nothing to join the result stays empty, although cleaning an empty path gives ".".
  EXPECT_EQ(Join({}), "");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"a", "b"}), "a/b");
  EXPECT_EQ(Join({"a", ""}), "a");
  EXPECT_EQ(Join({"", "b"}), "b");
  EXPECT_EQ(Join({"/", "a"}), "/a");
  // A leading slash in a later element does not restart the path: "/a/", "/b/" and "../c" are
  // strung together, then ".." removes "b".
  EXPECT_EQ(Join({"/a/", "/b/", "../c"}), "/a/c");
  EXPECT_EQ(JoinWindows({"C:\\Users", "me", "AppData"}), "C:\\Users\\me\\AppData");
  // No separator goes after a bare drive: "C:\f" would be rooted, while "C:f" is relative to the
  // drive's current directory.
  EXPECT_EQ(JoinWindows({"C:", "f"}), "C:f");
  EXPECT_EQ(JoinWindows({"\\", "\\host", "share"}), "\\host\\share");  // never made UNC
  EXPECT_EQ(JoinWindows({"", ""}), "");
}

// Elements are compared whole: "ab/cd" and "ab/cde" share only "ab", so one climb is needed before
// "cde". A base of ".." cannot reach ".", because the name of the directory to descend into is not
// in the text.
TEST(Rel, Posix) {
  const RelCase cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"./a/b", "a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b/.", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/", "/a", "a"},
      {"/a", "/", ".."},
      {"/root", "/root/..photos", "..photos"},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"/A/b", "/a/b", "../../a/b"},  // case matters on POSIX
      // Not computable lexically, or mixing absolute and relative.
      {"..", ".", "err"},
      {"..", "a", "err"},
      {"../..", "..", "err"},
      {"a", "/a", "err"},
      {"/a", "a", "err"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = Rel(c.base, c.target);
    if (c.want == "err") {
      // The streamed message is evaluated only when the assertion fails, so *got is read only if
      // there is a value.
      ASSERT_FALSE(got.has_value()) << c.base << " -> " << c.target << " = " << *got;
      // The message names the target first and the base second, the reverse of the argument order.
      EXPECT_EQ(got.error().Text(), "Rel: can't make " + c.target + " relative to " + c.base);
    } else {
      ASSERT_TRUE(got.has_value()) << c.base << " -> " << c.target << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.base << " -> " << c.target;
    }
  }
}

// Names match without regard to case, beyond ASCII too, and the result keeps the spelling of the
// target. Two volumes, or a rooted and a drive-relative path on one drive, have no relative path
// between them.
TEST(Rel, Windows) {
  const RelCase cases[] = {
      {"C:a\\b\\c", "C:a/b/d", "..\\d"},
      {"C:\\Projects", "c:\\projects\\src", "src"},
      {"C:\\Projects", "c:\\projects", "."},
      {"C:\\Projects\\a\\..", "c:\\projects", "."},
      {"C:\\Fotos\\\u00c1lbum", "c:\\fotos\\\u00e1lbum\\2024", "2024"},
      {"C:\\Users\\ME", "C:\\Users\\me2", "..\\me2"},
      {"\\\\host\\share", "\\\\host\\share\\file.txt", "file.txt"},
      {"\\\\host\\share\\a", "\\\\host\\share", ".."},
      {"//HOST/share", "\\\\host\\SHARE\\x", "x"},
      {"C:\\", "D:\\", "err"},
      {"C:", "D:", "err"},
      {"C:\\a", "\\\\host\\share\\a", "err"},
      {"C:\\a", "C:a", "err"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = RelWindows(c.base, c.target);
    if (c.want == "err") {
      EXPECT_FALSE(got.has_value()) << c.base << " -> " << c.target << " = " << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << c.base << " -> " << c.target << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.base << " -> " << c.target;
    }
  }
}

TEST(WindowsVolumes, NamesAndAbsoluteness) {
  EXPECT_EQ(VolumeNameWindows("C:\\x"), "C:");
  EXPECT_EQ(VolumeNameWindows("c:"), "c:");
  // Forward slashes in a share name come back as backslashes, so the returned name need not be a
  // literal prefix of the input.
  EXPECT_EQ(VolumeNameWindows("//host/share/x"), "\\\\host\\share");
  // A host without a share is no volume.
  EXPECT_EQ(VolumeNameWindows("\\\\host"), "");
  EXPECT_EQ(VolumeNameWindows("\\x"), "");
  EXPECT_EQ(VolumeNameWindows("1:\\x"), "");
  EXPECT_TRUE(IsAbsWindows("C:\\x"));
  EXPECT_TRUE(IsAbsWindows("c:/"));
  // A share counts as absolute even without a trailing separator, unlike a bare drive.
  EXPECT_TRUE(IsAbsWindows("\\\\host\\share"));
  EXPECT_FALSE(IsAbsWindows("C:x"));
  EXPECT_FALSE(IsAbsWindows("C:"));
  // Rooted, yet not absolute, because the drive is left open.
  EXPECT_FALSE(IsAbsWindows("\\x"));
  EXPECT_FALSE(IsAbsWindows("x"));
}

// Base ignores trailing slashes, while Dir cuts after the last slash and cleans what is before it,
// so "a/b/" gives "b" and "a/b". Ext looks for the last dot in the final element only: "a.b/c" has
// none, and ".bashrc" is all extension.
TEST(BaseDirExt, Table) {
  struct Row {
    std::string in, base, dir, ext;
  };
  const Row rows[] = {
      {"", ".", ".", ""},
      {"/", "/", "/", ""},
      {"////", "/", "/", ""},
      {"a", "a", ".", ""},
      {"/a", "a", "/", ""},
      {"a/b/", "b", "a/b", ""},
      {"/x/y.tar.gz", "y.tar.gz", "/x", ".gz"},
      {"a.b/c", "c", "a.b", ""},
      {"/x//y/../z.JPG", "z.JPG", "/x", ".JPG"},
      {".bashrc", ".bashrc", ".", ".bashrc"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Base(r.in), r.base) << r.in;
    EXPECT_EQ(Dir(r.in), r.dir) << r.in;
    EXPECT_EQ(Ext(r.in), r.ext) << r.in;
  }
}

TEST(Abs, UsesTheCurrentDirectory) {
  testing::TempDir tmp;
  const std::string real = fs::canonical(tmp.path()).string();
  fs::create_directory(real + "/d");
  fs::create_directory_symlink(real + "/d", real + "/via");

  MapEnv env;
  // An absolute path is only cleaned; neither PWD nor the working directory matters.
  EXPECT_EQ(*Abs("/a/../b//", env), "/b");
  // Declared after tmp so that it is destroyed first and leaves the directory before tmp goes
  // away.
  ScopedChdir cd(real + "/d");
  env.Set("PWD", real + "/via");  // names the same directory: preferred
  EXPECT_EQ(*Abs("x/../y", env), real + "/via/y");
  EXPECT_EQ(*Abs("", env), real + "/via");
  env.Set("PWD", real);  // stale: another directory
  // PWD names an existing directory here, so existence alone must not be enough to accept it.
  EXPECT_EQ(*Abs("y", env), real + "/d/y");
  env.Unset("PWD");
  EXPECT_EQ(*Abs(".", env), real + "/d");
}

// A tree with relative, absolute, chained, climbing and looping links.
class EvalSymlinksTest : public ::testing::Test {
 protected:
  EvalSymlinksTest() : root_(fs::canonical(tmp_.path()).string()) {
    // The directories come first because the file and links below are created inside them. Links
    // do not need an existing target, which is what permits the dangling one and the loop.
    fs::create_directories(root_ + "/a/b");
    tmp_.Write("a/file", "x");
    fs::create_symlink("a/b", root_ + "/lrel");
    fs::create_symlink(root_ + "/a", root_ + "/labs");
    // A relative target counts from the directory that holds the link: from a/b, "../.." is the
    // root of the tree.
    fs::create_symlink("../..", root_ + "/a/b/up");
    fs::create_symlink("lrel", root_ + "/chain");
    fs::create_symlink("file", root_ + "/a/lfile");
    fs::create_symlink("nowhere", root_ + "/dangling");
    fs::create_symlink("loop2", root_ + "/loop1");
    fs::create_symlink("loop1", root_ + "/loop2");
  }

  // Must stay declared before root_, whose initializer reads it; members are initialized in
  // declaration order.
  testing::TempDir tmp_;
  std::string root_;
};

// In "/lrel/../file" the link leads to a/b, so ".." gives a and the file is found there. Cleaning
// the text first would give "/file", which does not exist.
TEST_F(EvalSymlinksTest, ResolvesEveryLink) {
  const Case cases[] = {
      {"", "/"},
      {"/a", "/a"},
      {"/a/b/", "/a/b"},
      {"/lrel", "/a/b"},
      {"/labs/b", "/a/b"},
      {"/chain", "/a/b"},
      {"/a/b/up/a", "/a"},
      {"/lrel/../file", "/a/file"},  // ".." after a link climbs from its target
      {"/a/./b/../lfile", "/a/file"},
      {"/./labs//b/up/lrel", "/a/b"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = EvalSymlinks(root_ + c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    // A want of "/" stands for the root of the tree itself, which has no trailing slash to compare
    // with.
    EXPECT_EQ(*got, c.want == "/" ? root_ : root_ + c.want) << c.in;
  }
}

TEST_F(EvalSymlinksTest, RelativePathsStayRelative) {
  ScopedChdir cd(root_);
  EXPECT_EQ(*EvalSymlinks("lrel"), "a/b");
  // chain leads to lrel and then a/b, ".." climbs to a, and lfile leads to a/file.
  EXPECT_EQ(*EvalSymlinks("./chain/../lfile"), "a/file");
  EXPECT_EQ(*EvalSymlinks("a/b/up"), ".");
  EXPECT_EQ(*EvalSymlinks("."), ".");
}

TEST_F(EvalSymlinksTest, Errors) {
  Result<std::string> missing = EvalSymlinks(root_ + "/a/missing/x");
  ASSERT_FALSE(missing.has_value());
  // The error names the first component that is missing, not the whole path asked for.
  EXPECT_EQ(missing.error().Text(), "lstat " + root_ + "/a/missing: No such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));

  Result<std::string> dangling = EvalSymlinks(root_ + "/dangling");
  ASSERT_FALSE(dangling.has_value());
  // Here it names the link's target, since the link itself exists.
  EXPECT_EQ(dangling.error().Text(), "lstat " + root_ + "/nowhere: No such file or directory");

  Result<std::string> through_file = EvalSymlinks(root_ + "/a/lfile/x");
  ASSERT_FALSE(through_file.has_value());
  EXPECT_EQ(through_file.error().Errno(), ENOTDIR);

  // The two links point at each other, so only a bound on the links followed can end the walk.
  Result<std::string> loop = EvalSymlinks(root_ + "/loop1");
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().Text(), "EvalSymlinks: too many links");
}

TEST(HomeDir, FromTheGivenEnvironment) {
  MapEnv env("linux", {{"HOME", "/home/ana"}});
  EXPECT_EQ(*HomeDir(env), "/home/ana");
  env.Set("HOME", "");
  // The first pass has HOME set but empty, the second has it removed; both must give the same
  // error.
  for (int unset = 0; unset < 2; ++unset) {
    Result<std::string> got = HomeDir(env);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "$HOME is not set");
    env.Unset("HOME");
  }
}

TEST(Slash, IdentityOnPosix) {
  EXPECT_EQ(ToSlash("a/b\\c"), "a/b\\c");
  EXPECT_EQ(FromSlash("a/b\\c"), "a/b\\c");
}

}  // namespace
// A drive path gets the prefix as it is, while a share swaps its two leading backslashes for the
// UNC form. Paths already prefixed, device paths and paths that are not absolute come back
// unchanged.
TEST(ExtendedLengthPath, WindowsForms) {
  const std::array<std::pair<std::string_view, std::string_view>, 6> cases{{
      {"C:\\photos\\a.jpg", "\\\\?\\C:\\photos\\a.jpg"},
      {"\\\\nas\\share\\a.jpg", "\\\\?\\UNC\\nas\\share\\a.jpg"},
      {"\\\\?\\C:\\x", "\\\\?\\C:\\x"},
      {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
      {"relative\\x", "relative\\x"},
      {"C:", "C:"},
  }};
  for (auto [in, want] : cases) EXPECT_EQ(ExtendedLengthPathWindows(in), want) << in;
  // Each of these three bits is enough by itself, and an unrelated bit such as 0x20 does not hide
  // it.
  EXPECT_TRUE(IsPlaceholderAttributesWindows(0x00400000 | 0x20));
  EXPECT_TRUE(IsPlaceholderAttributesWindows(0x1000));
  EXPECT_TRUE(IsPlaceholderAttributesWindows(0x00040000));
  EXPECT_FALSE(IsPlaceholderAttributesWindows(0x20 | 0x400));  // archive, reparse point

  // Only links and junctions lead elsewhere; a cloud-files folder is an ordinary one.
  constexpr std::uint32_t kDir = 0x10, kReparse = 0x400;
  // Windows marks tags that stand for another name with bit 0x20000000: 0xA0000003 has it,
  // 0x9000601A and 0x80000013 do not. The tag counts only when the attributes include the reparse
  // bit.
  const std::array<std::tuple<std::uint32_t, std::uint32_t, bool>, 5> tags{{
      {kDir | kReparse, 0xA0000003, true},   // junction
      {kReparse, 0xA000000C, true},          // symbolic link
      {kDir | kReparse, 0x9000601A, false},  // OneDrive folder (cloud files)
      {kReparse, 0x80000013, false},         // deduplicated file
      {kDir, 0xA0000003, false},             // not a reparse point: the tag is stale
  }};
  for (auto [attrs, tag, want] : tags) EXPECT_EQ(IsNameSurrogateWindows(attrs, tag), want) << tag;
}

}  // namespace mirevo::base
