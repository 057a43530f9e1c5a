// cmake/install.sh (what `make install` runs) into a scratch DESTDIR: exactly
// the package's files under the prefix, a binary that runs, a valid desktop
// entry, the install location recorded; and `make uninstall` removing what the
// manifest lists below the recorded DESTDIR and nothing else, or refusing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "packaging_support.h"
#include "run_binary.h"

namespace fs = std::filesystem;

namespace {

// Installed files, relative to the prefix.
const std::set<std::string> expected_files = {
    "bin/prioscope",
    "share/applications/prioscope.desktop",
    "share/bash-completion/completions/prioscope",
    "share/doc/prioscope/LICENSE",
    "share/doc/prioscope/README.md",
    "share/icons/hicolor/scalable/apps/prioscope.svg",
    "share/man/man1/prioscope.1",
};

// Source file of each installed data file.
const std::vector<std::pair<std::string, std::string>> copied_files = {
    {"share/applications/prioscope.desktop", "data/prioscope.desktop"},
    {"share/bash-completion/completions/prioscope", "completion/prioscope.bash"},
    {"share/doc/prioscope/LICENSE", "LICENSE"},
    {"share/doc/prioscope/README.md", "README.md"},
    {"share/icons/hicolor/scalable/apps/prioscope.svg", "data/prioscope.svg"},
    {"share/man/man1/prioscope.1", "man/prioscope.1"},
};

// Every install of this build directory writes the same component manifest;
// tests running in parallel take turns.
struct InstallLock {
  int fd = -1;
  InstallLock() {
    fd = open(PRIOSCOPE_BUILD_DIR "/install_manifest_prioscope.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (fd >= 0) flock(fd, LOCK_EX);
  }
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  ~InstallLock() {
    if (fd >= 0) close(fd);
  }
};

struct Installed {
  ChildResult run;       // what the install printed
  std::string manifest;  // the files it listed, one absolute path a line
  std::string location;  // where it recorded the install: "DESTDIR=...\nPREFIX=...\n"
};

// The package's component, so that the build's install_manifest.txt (read by
// make uninstall after a real make install) is left alone.
Installed install_into(const fs::path& destdir, const std::string& prefix) {
  InstallLock lock;
  Installed installed;
  installed.run = run_binary(
      {PRIOSCOPE_SOURCE_DIR "/cmake/install.sh", PRIOSCOPE_BUILD_DIR, prefix, destdir.string(), "prioscope"},
      ChildEnv{{"CMAKE=" CMAKE_COMMAND_PATH}}, 120000);
  installed.manifest = read_file(PRIOSCOPE_BUILD_DIR "/install_manifest_prioscope.txt");
  installed.location = read_file(PRIOSCOPE_BUILD_DIR "/install_location_prioscope.txt");
  return installed;
}

// Every entry below root that is not a directory, relative to root.
std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), root).string());
  return files;
}

std::string describe(const ChildResult& run) { return "stdout:\n" + run.out + "stderr:\n" + run.err; }

TEST(Install, PutsExactlyThePackageFilesUnderEachPrefix) {
  for (const std::string prefix : {"/usr", "/usr/local", "/opt/prioscope"}) {
    SCOPED_TRACE("prefix " + prefix);
    TempDir destdir{"prioscope-pkg"};
    ASSERT_FALSE(destdir.path.empty());
    const Installed installed = install_into(destdir.path, prefix);
    ASSERT_EQ(installed.run.status, 0) << describe(installed.run);

    // Nothing outside the prefix, nothing missing, nothing extra.
    const fs::path root = destdir.path / prefix.substr(1);
    std::set<std::string> everything;
    for (const std::string& file : files_below(destdir.path)) everything.insert("/" + file);
    std::set<std::string> expected_everywhere;
    for (const std::string& file : expected_files) expected_everywhere.insert(prefix + "/" + file);
    EXPECT_EQ(everything, expected_everywhere);

    // The manifest names the same files, under the prefix (DESTDIR not included).
    std::set<std::string> listed;
    for (const std::string& line : split_lines(installed.manifest)) listed.insert(line);
    EXPECT_EQ(listed, expected_everywhere);
    // Where the manifest's files are: DESTDIR as an absolute path, and the prefix.
    EXPECT_EQ(installed.location,
              "DESTDIR=" + fs::weakly_canonical(destdir.path).string() + "\nPREFIX=" + prefix + "\n");

    for (const auto& [installed_name, source] : copied_files)
      EXPECT_EQ(read_file(root / installed_name), read_file(fs::path(PRIOSCOPE_SOURCE_DIR) / source))
          << installed_name;

    const ChildResult version = run_binary({(root / "bin/prioscope").string(), "--version"});
    EXPECT_EQ(version.status, 0) << describe(version);
    EXPECT_EQ(version.out, "prioscope 1.0.0\n");
    EXPECT_EQ(fs::status(root / "bin/prioscope").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
  }
}

TEST(Install, DesktopEntryIsValidAndStartsTheWindowWithTheInstalledIcon) {
  TempDir destdir{"prioscope-pkg"};
  ASSERT_FALSE(destdir.path.empty());
  const Installed installed = install_into(destdir.path, "/usr");
  ASSERT_EQ(installed.run.status, 0) << describe(installed.run);
  const fs::path entry = destdir.path / "usr/share/applications/prioscope.desktop";

  const std::string validator = program_path("desktop-file-validate");
  ASSERT_FALSE(validator.empty()) << "desktop-file-validate is not installed (desktop-file-utils)";
  const ChildResult validated = run_binary({validator, entry.string()});
  EXPECT_EQ(validated.status, 0) << describe(validated);
  EXPECT_EQ(validated.out + validated.err, "");

  // No arguments: with DISPLAY set, as in a desktop session, that is the window.
  const std::vector<std::string> lines = split_lines(read_file(entry));
  for (const std::string wanted : {"Exec=prioscope", "Icon=prioscope", "Terminal=false", "Type=Application"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), wanted), lines.end()) << wanted;
  EXPECT_TRUE(fs::is_regular_file(destdir.path / "usr/share/icons/hicolor/scalable/apps/prioscope.svg"));
}

// A staged install of the package next to another package's files, with its
// manifest and location record where make uninstall reads them.
struct StagedInstall {
  TempDir destdir{"prioscope-pkg"}, build{"prioscope-pkg"};
  // A prefix that exists nowhere else, in case DESTDIR went missing: the
  // system's own directories are never touched.
  const std::string prefix = "/prioscope-uninstall-test/usr/local";
  fs::path root;  // destdir + prefix
  const std::set<std::string> foreign = {"bin/other", "share/man/man1/other.1", "share/doc/other/README"};

  // Installs and fills in root; false (with the reason) when that failed.
  testing::AssertionResult install() {
    if (destdir.path.empty() || build.path.empty()) return testing::AssertionFailure() << "no scratch dir";
    const Installed installed = install_into(destdir.path, prefix);
    if (installed.run.status != 0) return testing::AssertionFailure() << describe(installed.run);
    write_file(build.path / "install_manifest.txt", installed.manifest);
    write_file(build.path / "install_location.txt", installed.location);
    root = fs::weakly_canonical(destdir.path) / prefix.substr(1);  // as the record spells it
    // Files of other packages in the same directories stay.
    for (const std::string& file : foreign) {
      fs::create_directories((root / file).parent_path());
      write_file(root / file, "other\n");
    }
    return testing::AssertionSuccess();
  }

  // make uninstall on this build directory, with the given variables.
  ChildResult uninstall(const std::vector<std::string>& variables) const {
    const std::string make = program_path("make");
    std::vector<std::string> argv = {
        make, "-s", "-C", PRIOSCOPE_SOURCE_DIR, "uninstall", "BUILD_DIR=" + build.path.string()};
    argv.insert(argv.end(), variables.begin(), variables.end());
    return run_binary(argv);
  }

  std::set<std::string> everything_but_foreign() const {
    std::set<std::string> all = foreign;
    for (const std::string& file : expected_files) all.insert(file);
    return all;
  }
};

TEST(Install, UninstallRemovesTheManifestsFilesBelowTheRecordedDestdirAndLeavesOthers) {
  ASSERT_FALSE(program_path("make").empty());
  struct Row {
    const char* what;
    bool give_destdir;         // DESTDIR=<the staging directory> on the command line
    const char* destdir_tail;  // appended to it: another spelling of the same directory
  };
  const Row rows[] = {
      {"the recorded DESTDIR given again", true, ""},
      {"the same DESTDIR with a trailing slash", true, "/"},
      {"the same DESTDIR through a dot", true, "/."},
      {"no DESTDIR: the recorded one", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    StagedInstall staged;
    ASSERT_TRUE(staged.install());
    std::vector<std::string> variables;
    if (row.give_destdir) variables.push_back("DESTDIR=" + staged.destdir.path.string() + row.destdir_tail);
    const ChildResult removed = staged.uninstall(variables);
    ASSERT_EQ(removed.status, 0) << describe(removed);
    EXPECT_EQ(files_below(staged.root), staged.foreign);
    EXPECT_FALSE(fs::exists(staged.root / "share/doc/prioscope"));
    for (const std::string& file : expected_files)
      EXPECT_NE(removed.out.find("removing " + (staged.root / file).string() + "\n"), std::string::npos)
          << file << "\n"
          << describe(removed);

    // The manifest and the record went with the files: a second run has nothing to remove.
    EXPECT_FALSE(fs::exists(staged.build.path / "install_location.txt"));
    const ChildResult again = staged.uninstall(variables);
    EXPECT_NE(again.status, 0);
    EXPECT_NE(again.out.find("nothing to uninstall"), std::string::npos) << describe(again);
    EXPECT_EQ(files_below(staged.root), staged.foreign);
  }
}

TEST(Install, UninstallRefusesAnotherDestdirOrPrefixThanTheRecordedOnesAndRemovesNothing) {
  ASSERT_FALSE(program_path("make").empty());
  TempDir elsewhere{"prioscope-pkg"};
  ASSERT_FALSE(elsewhere.path.empty());
  struct Row {
    const char* what;
    std::vector<std::string> variables;
    const char* told;  // in the message on standard error
  };
  const Row rows[] = {
      // The staged install went elsewhere: an empty DESTDIR would mean the real root.
      {"an empty DESTDIR", {"DESTDIR="}, "not DESTDIR=''"},
      {"another directory", {"DESTDIR=" + elsewhere.path.string()}, "not DESTDIR='"},
      {"another prefix", {"PREFIX=/usr"}, "not PREFIX='/usr'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    StagedInstall staged;
    ASSERT_TRUE(staged.install());
    const ChildResult refused = staged.uninstall(row.variables);
    EXPECT_NE(refused.status, 0) << describe(refused);
    EXPECT_NE(refused.err.find("make uninstall: refusing: the last make install went to"), std::string::npos)
        << describe(refused);
    EXPECT_NE(refused.err.find(row.told), std::string::npos) << describe(refused);
    EXPECT_EQ(refused.out.find("removing"), std::string::npos) << describe(refused);
    EXPECT_EQ(files_below(staged.root), staged.everything_but_foreign());
    EXPECT_TRUE(fs::exists(staged.build.path / "install_manifest.txt"));
    EXPECT_TRUE(fs::exists(staged.build.path / "install_location.txt"));

    // What the refusal named works.
    const ChildResult removed = staged.uninstall({"DESTDIR=" + staged.destdir.path.string()});
    EXPECT_EQ(removed.status, 0) << describe(removed);
    EXPECT_EQ(files_below(staged.root), staged.foreign);
  }
}

TEST(Install, UninstallRefusesAManifestWithoutARecordOfWhereItWasInstalled) {
  ASSERT_FALSE(program_path("make").empty());
  StagedInstall staged;
  ASSERT_TRUE(staged.install());
  fs::remove(staged.build.path / "install_location.txt");
  const ChildResult refused = staged.uninstall({"DESTDIR=" + staged.destdir.path.string()});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("does not say where"), std::string::npos) << describe(refused);
  EXPECT_EQ(files_below(staged.root), staged.everything_but_foreign());
}

}  // namespace
