// Paths of files about to be written: the walk that follows links (and refuses
// the ones other users planted in shared directories), the parent directories
// made for a new file, and when two names are one file.
#include <gtest/gtest.h>

#include "eventlog/parent_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "log_texts.h"
#include "planted_links.h"
#include "scratch_cwd_test.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using log_texts::nobody;

// A private directory, also the working directory during the test.
class ParentDirs : public ScratchCwdTest {
 protected:
  ParentDirs() : ScratchCwdTest("prioscope-parents") {}
  // Every path under dir, relative, sorted.
  Lines tree() const {
    Lines names;
    // The iterator does not follow links to directories, so a link such as to_real is listed as
    // one entry and what lies behind it is not listed a second time.
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir))
      names.push_back(e.path().lexically_relative(dir).string());
    // The order of a directory iteration is unspecified, so without the sort the comparisons with
    // literal lists would pass or fail by chance.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string str(const std::string& relative) const { return (dir / relative).string(); }
};

// --- directories ---

TEST(DirOf, IsTheTextBeforeTheLastSlashDotForABareNameSlashAtTheRoot) {
  // A trailing slash counts as the last one, so "a/b/" gives "a/b" and not "a" as dirname(3)
  // would.
  const std::pair<std::string, std::string> cases[] = {
      {"x.csv", "."}, {"/x.csv", "/"}, {"a/x.csv", "a"}, {"/a/b/x", "/a/b"}, {"a/b/", "a/b"}, {"./x", "."},
  };
  for (const auto& [path, dir] : cases) EXPECT_EQ(dir_of(path), dir) << path;
}

TEST(FileNameError, RefusesADirectorysNameAndOneTooLongBeforeAnythingIsMade) {
  // Each path goes with the errno expected for it, 0 for a usable name. Only a last name that is
  // exactly "." or ".." is a directory's, so ".x" and "..x" pass. PATH_MAX counts the terminating
  // null byte, hence PATH_MAX - 1 characters still fit and PATH_MAX do not.
  const std::pair<std::string, int> cases[] = {
      {"x.csv", 0},
      {"a/b/x.csv", 0},
      {"/x", 0},
      {".x", 0},
      {"..x", 0},
      {"", ENOENT},
      {".", EISDIR},
      {"..", EISDIR},
      {"/", EISDIR},
      {"newA/newB/", EISDIR},
      {"a/.", EISDIR},
      {"a/..", EISDIR},
      {std::string(PATH_MAX - 1, 'a'), 0},
      {std::string(PATH_MAX, 'a'), ENAMETOOLONG},
  };
  for (const auto& [path, error] : cases) EXPECT_EQ(file_name_error(path), error) << path.substr(0, 40);
}

TEST_F(ParentDirs, MakeParentDirsCreatesEachMissingDirectoryOfThePathAndTellsWhichItMade) {
  // A plain file and an existing directory form the state every case starts from and must return
  // to.
  write_file(dir / "plain", "x");
  fs::create_directories(dir / "old");
  struct Case {
    std::string path;
    Lines made;  // as returned, in the order made
    Lines tree;  // the new entries under dir
  };
  // The returned paths keep the spelling of the request while the tree shows plain names:
  // "./a//b/x.csv" returns "./a" and "./a//b" for the entries a and a/b. In the last case
  // "missing" has to be made before ".." can lead back out of it; the walk then ends at the file
  // "plain", and "missing" is still recorded so that it can be taken away.
  const Case cases[] = {
      {"x.csv", {}, {}},
      {"./x.csv", {}, {}},
      {"/x.csv", {}, {}},
      {"logs/day1/x.csv", {"logs", "logs/day1"}, {"logs", "logs/day1"}},
      {"./a//b/x.csv", {"./a", "./a//b"}, {"a", "a/b"}},
      {str("abs/deep/x.csv"), {str("abs"), str("abs/deep")}, {"abs", "abs/deep"}},
      {"old/new/x.csv", {"old/new"}, {"old/new"}},    // an existing one is not told
      {"a/b/", {"a", "a/b"}, {"a", "a/b"}},           // the last name is a directory's: made too
      {"a/../b/x.csv", {"a", "a/../b"}, {"a", "b"}},  // ".." goes back through the one just made
      {"plain/sub/x.csv", {}, {}},                    // a file where a directory is needed
      {"missing/../plain/sub/x.csv", {"missing"}, {"missing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    MadeDirs made = make_parent_dirs(c.path);
    EXPECT_EQ(made.paths, c.made);
    Lines expected = c.tree;
    // The starting entries are merged in and sorted to match tree(): for "old/new/x.csv" the list
    // becomes old, old/new, plain.
    expected.insert(expected.end(), {"old", "plain"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tree(), expected);
    // The cases share one directory, so leftovers would spoil later ones: an "a" left by
    // "./a//b/x.csv" would no longer be told as made for "a/b/". The order of removal matters too,
    // since "a/../b" can be reached by that path only while "a" exists.
    made.remove();
    EXPECT_EQ(tree(), (Lines{"old", "plain"})) << "remove() takes away what was made, no more";
  }
}

TEST_F(ParentDirs, MadeDirsGoAgainUnlessKeptAndNeverWithSomethingInThem) {
  {
    // The inner block sets the moment of removal: the record's destructor runs at the closing
    // brace, before the next look at the tree.
    const MadeDirs made = make_parent_dirs("a/b/c/x.csv");
    EXPECT_EQ(tree(), (Lines{"a", "a/b", "a/b/c"}));
  }
  EXPECT_EQ(tree(), Lines{}) << "an unkept record takes them away at its end";
  {
    MadeDirs made = make_parent_dirs("a/b/c/x.csv");
    made.keep();
  }
  EXPECT_EQ(tree(), (Lines{"a", "a/b", "a/b/c"}));
  fs::remove_all(dir / "a");
  {
    // Another writer put a file into one of them meanwhile: that one and those above it stay.
    const MadeDirs made = make_parent_dirs("a/b/c/x.csv");
    // Only empty directories may go: c is removed, b stays because it holds theirs.csv, and a
    // stays because it holds b.
    write_file(dir / "a/b/theirs.csv", "x");
  }
  EXPECT_EQ(tree(), (Lines{"a", "a/b", "a/b/theirs.csv"}));
  fs::remove_all(dir / "a");
  {
    // Another writer took one away and made its own empty one by that name meanwhile:
    // theirs stays, and so do those above it. The old one is held open, so that the
    // new one cannot get its inode number.
    const MadeDirs made = make_parent_dirs("a/b/c/x.csv");
    const int old_c = open(str("a/b/c").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(old_c, 0);
    ASSERT_EQ(rmdir(str("a/b/c").c_str()), 0);
    // The new directory has the same name and is just as empty, so only its identity tells it from
    // the one that was made.
    ASSERT_EQ(mkdir(str("a/b/c").c_str(), 0755), 0);
    // From here on the new directory has its own inode, so the old one need not be held any
    // longer. This comes before the record ends and tries its removal.
    close(old_c);
  }
  EXPECT_EQ(tree(), (Lines{"a", "a/b", "a/b/c"}));
  fs::remove_all(dir / "a");
  {
    MadeDirs moved;
    {
      MadeDirs made = make_parent_dirs("m/x.csv");
      // The source dies at the next brace while the target lives on. If both still owned "m", it
      // would be gone before the check that follows.
      moved = std::move(made);
    }
    EXPECT_EQ(tree(), Lines{"m"}) << "the moved-from record owns nothing";
  }
  EXPECT_EQ(tree(), Lines{});
}

// --- links ---

TEST_F(ParentDirs, WalkPathReplacesEachLinkByItsTargetAndTakesTheMissingRestAsWritten) {
  fs::create_directories(dir / "real/sub");
  fs::create_symlink("real", dir / "to_real");
  fs::create_symlink(dir / "real" / "sub", dir / "abs_sub");    // absolute target
  fs::create_symlink("to_real", dir / "chain");                 // a link to a link
  // The target's text is kept as it stands, so the expected result below still contains "sub/..".
  fs::create_symlink("real/sub/../new.csv", dir / "dangling");  // to a file still to be made
  fs::create_symlink("loop_b", dir / "loop_a");
  fs::create_symlink("loop_a", dir / "loop_b");
  // The comparison is on the spelling, not only on the file reached. A "." is dropped but ".." is
  // kept, because cutting it together with the name before it would go wrong after a link. An
  // absolute target replaces everything walked so far, so the relative "abs_sub/x.csv" comes out
  // absolute. "chain/sub/x.csv" passes through to_real and then real.
  const std::pair<std::string, std::string> cases[] = {
      {"x.csv", "x.csv"},
      {"./x.csv", "x.csv"},
      {".", "."},
      {"missing/deeper/x.csv", "missing/deeper/x.csv"},
      {"to_real/x.csv", "real/x.csv"},
      {"chain/sub/x.csv", "real/sub/x.csv"},
      {"abs_sub/x.csv", str("real/sub/x.csv")},
      {"to_real/sub/../x.csv", "real/sub/../x.csv"},  // ".." after a link: the link's real parent
      {"dangling", "real/sub/../new.csv"},
      {"to_real/missing/../x.csv", "real/missing/../x.csv"},
      {str("to_real/x.csv"), str("real/x.csv")},
  };
  for (const auto& [path, resolved] : cases) {
    SCOPED_TRACE(path);
    const WalkedPath walked = walk_path(path);
    EXPECT_FALSE(walked.refused);
    EXPECT_EQ(walked.resolved, resolved);
    EXPECT_FALSE(walked.leaf_in_shared_dir);
  }
  // A loop is not followed for ever: the walk stops at a link and leaves the refusal to the open.
  const WalkedPath loop = walk_path("loop_a");
  EXPECT_FALSE(loop.refused);
  // Which of the two names is left depends on how many links were followed before the walk
  // stopped, so either is accepted.
  EXPECT_TRUE(loop.resolved == "loop_a" || loop.resolved == "loop_b") << loop.resolved;
  fs::remove(dir / "loop_a");
  fs::remove(dir / "loop_b");
  EXPECT_EQ(tree(), (Lines{"abs_sub", "chain", "dangling", "real", "real/sub", "to_real"}))
      << "the walk made something";
}

TEST_F(ParentDirs, WalkPathTellsWhetherTheLastNameLiesInAStickyWorldWritableDirectory) {
  struct Case {
    const char* name;
    mode_t mode;
    bool shared;
  };
  // Both bits are needed, sticky (01000) and write for others (0002): 01777 has both, 01755 lacks
  // the second and 0777 the first.
  const Case cases[] = {{"tmp_like", 01777, true},
                        {"sticky_only", 01755, false},
                        {"open", 0777, false},
                        {"plain", 0755, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mkdir(str(c.name).c_str(), 0700), 0);
    // The mode given to mkdir is cut by the umask, so the exact bits are set by chmod.
    ASSERT_EQ(chmod(str(c.name).c_str(), c.mode), 0);
    EXPECT_EQ(walk_path(std::string(c.name) + "/x.csv").leaf_in_shared_dir, c.shared);
    // What counts is the directory that holds the last name, not one further up, so even below
    // tmp_like the answer is false.
    EXPECT_FALSE(walk_path(std::string(c.name) + "/sub/x.csv").leaf_in_shared_dir) << "sub is missing";
  }
  fs::create_symlink("tmp_like", dir / "to_tmp");
  EXPECT_TRUE(walk_path("to_tmp/x.csv").leaf_in_shared_dir) << "the directory the link leads to counts";
}

// Whose link in which directory the walk follows: the rule of the kernel's
// protected_symlinks, whatever that setting says.
TEST_F(ParentDirs, WalkPathRefusesAnotherUsersLinkInASharedDirectoryAndFollowsTheRest) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give links and directories to uid " << nobody;
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(make_dir_owned(str("shared"), 01777, 0));  // as /tmp
  // This directory differs from "shared" only in its owner, "open" only in the missing sticky bit
  // and "sticky" only in the missing write bit for others. Each of them lifts a single condition
  // of the refusal.
  ASSERT_TRUE(make_dir_owned(str("nobodys"), 01777, nobody));
  ASSERT_TRUE(make_dir_owned(str("open"), 0777, 0));
  ASSERT_TRUE(make_dir_owned(str("sticky"), 01755, 0));
  ASSERT_TRUE(make_dir_owned(str("elsewhere"), 0755, 0));
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // link -> target
    std::vector<uid_t> owners;                               // one per link
    std::string path;
    std::string resolved;  // "" refused
  };
  // The test runs as root, so owner 0 is the caller. The rule holds for each link on the way, not
  // just the first: shared/own is followed and shared/planted, which it leads to, is refused. It
  // also goes by the directory the link really lies in, so the way through to_shared changes
  // nothing. Relative targets start from the link's own directory, hence the "../".
  const Case cases[] = {
      {"another user's link in a sticky world-writable directory",
       {{"shared/planted", "../elsewhere/victim"}},
       {nobody},
       "shared/planted",
       ""},
      {"the same link as a parent",
       {{"shared/planted", "../elsewhere"}},
       {nobody},
       "shared/planted/sub/x.csv",
       ""},
      {"the caller's own link leading to another user's",
       {{"shared/own", "planted"}, {"shared/planted", "../elsewhere/victim"}},
       {0, nobody},
       "shared/own",
       ""},
      {"another user's link reached through the caller's link to the directory",
       {{"to_shared", "shared"}, {"shared/planted", "../elsewhere/victim"}},
       {0, nobody},
       "to_shared/planted",
       ""},
      {"the caller's own link", {{"shared/own", "../elsewhere/own"}}, {0}, "shared/own", "elsewhere/own"},
      {"the directory owner's link",
       {{"nobodys/owners", "../elsewhere/owners"}},
       {nobody},
       "nobodys/owners",
       "elsewhere/owners"},
      {"another user's link in a world-writable directory that is not sticky",
       {{"open/plain", "../elsewhere/plain"}},
       {nobody},
       "open/plain",
       "elsewhere/plain"},
      {"another user's link in a sticky directory only its owner writes",
       {{"sticky/link", "../elsewhere/x"}},
       {nobody},
       "sticky/link",
       "elsewhere/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Links and owners are matched by index, so a case needs as many owners as links.
    for (std::size_t i = 0; i < c.links.size(); ++i)
      ASSERT_TRUE(plant_link(c.links[i].second, str(c.links[i].first), c.owners[i]));
    const WalkedPath walked = walk_path(c.path);
    EXPECT_EQ(walked.refused, c.resolved.empty());
    // weakly_canonical accepts a path whose last part does not exist, so "shared/../elsewhere/own"
    // and "elsewhere/own" under dir compare equal although no such file was made.
    if (!c.resolved.empty()) {
      // The target's parent comes back through ".." of the link's directory.
      EXPECT_EQ(fs::weakly_canonical(walked.resolved), fs::weakly_canonical(dir / c.resolved));
    }
    // This removes the link itself, not its target. Several cases plant shared/planted or
    // shared/own, and a leftover would make the next planting fail.
    for (const auto& link : c.links) fs::remove(str(link.first));
  }
  EXPECT_FALSE(fs::exists(str("elsewhere/sub")));
}

// --- targets ---

TEST_F(ParentDirs, PrepareTargetMakesTheDirectoriesOnlyForAUsableNameAndOnlyWhenAsked) {
  fs::create_directories(dir / "real");
  fs::create_symlink("real", dir / "to_real");
  struct Case {
    std::string path;
    bool make_dirs;
    int name_error;
    std::string resolved;
    Lines made;
  };
  // "new/deeper/" resolves to "new/deeper" without the slash, a form that would pass as a file
  // name, so the expected EISDIR depends on the path as it was given. No directory is made for it,
  // whereas make_parent_dirs alone makes both for a path of that form.
  const Case cases[] = {
      {"x.csv", true, 0, "x.csv", {}},
      {"new/deeper/x.csv", true, 0, "new/deeper/x.csv", {"new", "new/deeper"}},
      {"new/deeper/x.csv", false, 0, "new/deeper/x.csv", {}},
      {"to_real/new/x.csv", true, 0, "real/new/x.csv", {"real/new"}},  // made where the link leads
      {"new/deeper/", true, EISDIR, "new/deeper", {}},
      {"to_real/new/..", true, EISDIR, "real/new/..", {}},
      {std::string(PATH_MAX, 'a'), true, ENAMETOOLONG, std::string(PATH_MAX, 'a'), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    {
      // The target owns the directories it made, so the block has to end before the second look at
      // the tree can find them gone.
      const PreparedTarget target = prepare_target(c.path, c.make_dirs);
      EXPECT_FALSE(target.walked.refused);
      EXPECT_EQ(target.name_error, c.name_error);
      EXPECT_EQ(target.walked.resolved, c.resolved);
      EXPECT_EQ(target.made.paths, c.made);
      Lines expected = {"real", "to_real"};
      // The tree lists what was made under its real place: for "to_real/new/x.csv" that is
      // real/new, with to_real still a single entry.
      for (const std::string& made : c.made) expected.push_back(fs::path(made).lexically_normal().string());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(tree(), expected);
    }
    EXPECT_EQ(tree(), (Lines{"real", "to_real"})) << "an unkept target takes its directories away";
  }
}

TEST_F(ParentDirs, PrepareTargetMakesNothingForAPlantedLink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to uid " << nobody;
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(make_dir_owned(str("shared"), 01777, 0));
  ASSERT_TRUE(make_dir_owned(str("elsewhere"), 0755, 0));
  ASSERT_TRUE(plant_link("../elsewhere", str("shared/planted"), nobody));
  // Directories are asked for and "sub" is missing, so without the refusal it would be made inside
  // elsewhere, where the link leads.
  const PreparedTarget target = prepare_target("shared/planted/sub/x.csv", true);
  EXPECT_TRUE(target.walked.refused);
  EXPECT_TRUE(target.made.paths.empty());
  EXPECT_EQ(tree(), (Lines{"elsewhere", "shared", "shared/planted"}));
}

// --- one file ---

TEST_F(ParentDirs, SameFilePathsKnowsTwoNamesOfOneFileAndOfOneFileStillToBeMade) {
  fs::create_directories(dir / "real");
  write_file(dir / "real/log.csv", "x");
  fs::create_hard_link(dir / "real/log.csv", dir / "hard.csv");
  fs::create_symlink("real", dir / "to_real");
  // The content equals that of real/log.csv, so the case with these two shows that equal bytes do
  // not make two names one file.
  write_file(dir / "other.csv", "x");
  struct Case {
    std::string a, b;
    bool same;
  };
  // Where neither file exists there is no inode to compare, so the directory reached and the last
  // name must decide: real/new.csv and to_real/new.csv are one file, real/new.csv and new.csv are
  // two.
  const Case cases[] = {
      {"x.csv", "x.csv", true},
      {"real/log.csv", "hard.csv", true},
      {"real/log.csv", "to_real/log.csv", true},
      {"real/log.csv", str("real/log.csv"), true},
      {"real/log.csv", "other.csv", false},
      {"real/new.csv", "to_real/new.csv", true},  // neither exists yet
      {"./new.csv", str("new.csv"), true},
      {"real/new.csv", "new.csv", false},
      {"real/log.csv", "real/new.csv", false},  // one exists, the other not
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(same_file_paths(c.a, c.b), c.same);
    // The answer must not depend on the order of the arguments, which matters most where only one
    // of the two files exists.
    EXPECT_EQ(same_file_paths(c.b, c.a), c.same);
  }
}

}  // namespace
