// cmake/install.sh (what `make install` runs) into a scratch DESTDIR: exactly
// the package's files under the prefix, a stripped binary that runs, a valid
// desktop entry, sandboxed metrics units, the install location and the
// directories it created recorded; and `make uninstall` removing what the
// manifest lists below the recorded DESTDIR and the directories the install
// created once empty, and nothing else, or refusing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "packaging_support.h"
#include "run_binary.h"

namespace fs = std::filesystem;

namespace {

// Installed files, relative to the prefix.
const std::set<std::string> expected_files = {
    "bin/prioscope",
    "lib/prioscope/prioscope",
    "lib/systemd/system/prioscope-metrics.service",
    "lib/systemd/system/prioscope-metrics.timer",
    "share/applications/prioscope.desktop",
    "share/bash-completion/completions/prioscope",
    "share/doc/prioscope/LICENSE",
    "share/doc/prioscope/README.md",
    "share/icons/hicolor/scalable/apps/prioscope.svg",
    "share/man/man1/prioscope.1",
};

// Source file of each installed data file (the service is made from a template).
const std::vector<std::pair<std::string, std::string>> copied_files = {
    {"lib/systemd/system/prioscope-metrics.timer", "data/prioscope-metrics.timer"},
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
// The caller holds the InstallLock.
Installed install_locked(const fs::path& destdir, const std::string& prefix) {
  Installed installed;
  installed.run = run_binary(
      {PRIOSCOPE_SOURCE_DIR "/cmake/install.sh", PRIOSCOPE_BUILD_DIR, prefix, destdir.string(), "prioscope"},
      ChildEnv{{"CMAKE=" CMAKE_COMMAND_PATH}}, 120000);
  installed.manifest = read_file(PRIOSCOPE_BUILD_DIR "/install_manifest_prioscope.txt");
  installed.location = read_file(PRIOSCOPE_BUILD_DIR "/install_location_prioscope.txt");
  return installed;
}

Installed install_into(const fs::path& destdir, const std::string& prefix) {
  InstallLock lock;
  return install_locked(destdir, prefix);
}

// Every entry below root that is not a directory, relative to root.
std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), root).string());
  return files;
}

// Every directory below root, relative to root.
std::set<std::string> directories_below(const fs::path& root) {
  std::set<std::string> dirs;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
    if (entry.is_directory()) dirs.insert(fs::relative(entry.path(), root).string());
  return dirs;
}

// The lines of a location record that name a directory the install created, in order.
std::vector<std::string> created_directories(const std::string& location) {
  std::vector<std::string> dirs;
  for (const std::string& line : split_lines(location))
    if (line.rfind("DIR=", 0) == 0) dirs.push_back(line.substr(4));
  return dirs;
}

// The service as the template makes it for a binary at binary.
std::string expected_service(const std::string& binary) {
  std::string text = read_file(PRIOSCOPE_SOURCE_DIR "/data/prioscope-metrics.service.in");
  const std::string placeholder = "@PRIOSCOPE_BINARY@";
  const std::size_t at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), binary);
  return text;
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
    // Where the manifest's files are: DESTDIR as an absolute path, and the prefix;
    // then every directory it made, parents first (the scratch DESTDIR was empty).
    std::set<std::string> made;
    for (const std::string& file : expected_everywhere)
      for (fs::path dir = fs::path(file).parent_path(); dir != "/"; dir = dir.parent_path()) made.insert(dir);
    std::string location =
        "DESTDIR=" + fs::weakly_canonical(destdir.path).string() + "\nPREFIX=" + prefix + "\n";
    for (const std::string& dir : made) location += "DIR=" + dir + "\n";
    EXPECT_EQ(installed.location, location);

    for (const auto& [installed_name, source] : copied_files)
      EXPECT_EQ(read_file(root / installed_name), read_file(fs::path(PRIOSCOPE_SOURCE_DIR) / source))
          << installed_name;
    // The service names the binary where this prefix put it.
    EXPECT_EQ(read_file(root / "lib/systemd/system/prioscope-metrics.service"),
              expected_service(prefix + "/bin/prioscope"));

    const ChildResult version = run_binary({(root / "bin/prioscope").string(), "--version"});
    EXPECT_EQ(version.status, 0) << describe(version);
    EXPECT_EQ(version.out, "prioscope 1.0.0\n");
    EXPECT_EQ(fs::status(root / "bin/prioscope").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    // The window is the installed window executable's: its own message when no display opens.
    const ChildResult window = run_binary({(root / "bin/prioscope").string()}, ChildEnv{{"DISPLAY=:bogus"}});
    EXPECT_EQ(window.status, 1) << describe(window);
    EXPECT_EQ(window.err, "prioscope: cannot open display\n");
  }
}

// The installed binaries carry no symbol table and no debugging sections; the
// built ones (RelWithDebInfo) have both, so the install stripped them.
TEST(Install, InstallsAStrippedBinary) {
  const std::string readelf = program_path("readelf");
  ASSERT_FALSE(readelf.empty()) << "readelf is not installed (binutils)";
  TempDir destdir{"prioscope-pkg"};
  ASSERT_FALSE(destdir.path.empty());
  const Installed installed = install_into(destdir.path, "/usr");
  ASSERT_EQ(installed.run.status, 0) << describe(installed.run);
  // The program and its window executable, each against its built file.
  const fs::path built_program = prioscope_path();
  const std::vector<std::pair<fs::path, fs::path>> binaries = {
      {built_program, destdir.path / "usr/bin/prioscope"},
      {built_program.parent_path() / "../lib/prioscope/prioscope",
       destdir.path / "usr/lib/prioscope/prioscope"},
  };
  for (const auto& [built_file, installed_file] : binaries) {
    SCOPED_TRACE(installed_file.string());
    const ChildResult built = run_binary({readelf, "-S", "-W", built_file.string()});
    const ChildResult stripped = run_binary({readelf, "-S", "-W", installed_file.string()});
    ASSERT_EQ(built.status, 0) << describe(built);
    ASSERT_EQ(stripped.status, 0) << describe(stripped);
    EXPECT_NE(built.out.find(" .symtab "), std::string::npos) << built.out;
    for (const std::string section : {" .symtab ", " .debug_info ", " .debug_line "})
      EXPECT_EQ(stripped.out.find(section), std::string::npos) << section << "\n" << stripped.out;
    EXPECT_LT(fs::file_size(installed_file), fs::file_size(built_file));
  }
  const ChildResult version = run_binary({(destdir.path / "usr/bin/prioscope").string(), "--version"});
  EXPECT_EQ(version.out, "prioscope 1.0.0\n") << describe(version);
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

// The timer starts the oneshot service, which runs the installed binary by its
// path on the textfile collector's directory, each host at its own moment
// within the minute; systemd-analyze accepts both (run where it is installed,
// with the command pointed at the staged binary, since verify wants it to exist).
TEST(Install, MetricsTimerAndServiceAreValidUnitsAndEnabledByNothing) {
  TempDir destdir{"prioscope-pkg"}, units{"prioscope-pkg"};
  ASSERT_FALSE(destdir.path.empty());
  ASSERT_FALSE(units.path.empty());
  const Installed installed = install_into(destdir.path, "/usr");
  ASSERT_EQ(installed.run.status, 0) << describe(installed.run);
  const fs::path unit_dir = destdir.path / "usr/lib/systemd/system";
  const std::string service = read_file(unit_dir / "prioscope-metrics.service");
  const std::string timer = read_file(unit_dir / "prioscope-metrics.timer");
  const std::vector<std::string> service_lines = split_lines(service), timer_lines = split_lines(timer);
  const std::string command =
      "/usr/bin/prioscope --logic run --metrics /var/lib/prometheus/node-exporter/prioscope.prom";
  for (const std::string& wanted :
       {"ExecStart=" + command, std::string("Type=oneshot"), std::string("StandardOutput=null")})
    EXPECT_NE(std::find(service_lines.begin(), service_lines.end(), wanted), service_lines.end()) << wanted;
  EXPECT_EQ(service.find("[Install]"), std::string::npos) << "the timer starts it, nothing else";
  for (const std::string wanted : {"OnCalendar=minutely", "RandomizedDelaySec=30s", "FixedRandomDelay=yes",
                                   "[Install]", "WantedBy=timers.target"})
    EXPECT_NE(std::find(timer_lines.begin(), timer_lines.end(), wanted), timer_lines.end()) << wanted;
  // Enabling would be a link below etc/systemd; the install makes none.
  EXPECT_FALSE(fs::exists(destdir.path / "etc"));

  const std::string analyze = program_path("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed: only the unit texts were checked";
  std::string pointed = service;
  pointed.replace(pointed.find(command), command.find(' '), (destdir.path / "usr/bin/prioscope").string());
  write_file(units.path / "prioscope-metrics.service", pointed);
  write_file(units.path / "prioscope-metrics.timer", timer);
  const ChildResult verified =
      run_binary({analyze, "verify", "--man=no", (units.path / "prioscope-metrics.service").string(),
                  (units.path / "prioscope-metrics.timer").string()});
  EXPECT_EQ(verified.status, 0) << describe(verified);
  EXPECT_EQ(verified.out + verified.err, "");
}

// systemd's own groups of system calls ("@name": its members, groups among them
// expanded), from `systemd-analyze syscall-filter`.
std::map<std::string, std::set<std::string>> syscall_groups(const std::string& listing) {
  std::map<std::string, std::vector<std::string>> members;
  std::string group;
  for (const std::string& line : split_lines(listing)) {
    if (line.rfind('@', 0) == 0) {
      group = line.substr(0, line.find_first_of(" #"));
    } else if (!group.empty() && line.rfind("    ", 0) == 0 && line.find('#') == std::string::npos) {
      members[group].push_back(line.substr(4, line.find(' ', 4) - 4));
    }
  }
  std::map<std::string, std::set<std::string>> expanded;
  std::function<const std::set<std::string>&(const std::string&)> expand =
      [&](const std::string& name) -> const std::set<std::string>& {
    if (auto found = expanded.find(name); found != expanded.end()) return found->second;
    std::set<std::string> calls;
    for (const std::string& member : members[name]) {
      if (member.rfind('@', 0) == 0)
        calls.merge(std::set<std::string>(expand(member)));
      else
        calls.insert(member);
    }
    return expanded[name] = std::move(calls);
  };
  for (const auto& entry : members) expand(entry.first);
  return expanded;
}

// What the unit's SystemCallFilter= lines let through: the first list allows,
// each list after "~" denies; groups resolved through groups.
struct SyscallFilter {
  std::set<std::string> allowed, denied;
  bool allows(const std::string& call) const { return allowed.count(call) != 0 && denied.count(call) == 0; }
};

SyscallFilter unit_syscall_filter(const std::string& unit,
                                  const std::map<std::string, std::set<std::string>>& groups) {
  SyscallFilter filter;
  for (const std::string& line : split_lines(unit)) {
    if (line.rfind("SystemCallFilter=", 0) != 0) continue;
    std::string list = line.substr(17);
    std::set<std::string>& into = list.rfind('~', 0) == 0 ? filter.denied : filter.allowed;
    if (list.rfind('~', 0) == 0) list.erase(0, 1);
    std::istringstream words(list);
    for (std::string word; words >> word;) {
      if (word.rfind('@', 0) != 0) {
        into.insert(word);
      } else if (auto group = groups.find(word); group != groups.end()) {
        into.insert(group->second.begin(), group->second.end());
      }
    }
  }
  return filter;
}

// The names in the last column of `strace -c` lines that count calls.
std::set<std::string> counted_syscalls(const std::string& summary) {
  std::set<std::string> calls;
  for (const std::string& line : split_lines(summary)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    if (fields.size() >= 5 && std::isdigit(static_cast<unsigned char>(fields[0][0])) &&
        fields.back() != "total")
      calls.insert(fields.back());
  }
  return calls;
}

// The metrics service keeps nothing it does not use: systemd rates its
// exposure at most 2.5, and what it keeps still does the job: every system call
// a metrics run makes passes its filter, and without any capability, in a user
// namespace as PrivateUsers= gives it, the run reads every process.
TEST(Install, MetricsServiceIsSandboxedAndItsRunStillWorksThere) {
  TempDir destdir{"prioscope-pkg"}, work{"prioscope-pkg"};
  ASSERT_FALSE(destdir.path.empty());
  ASSERT_FALSE(work.path.empty());
  const Installed installed = install_into(destdir.path, "/usr");
  ASSERT_EQ(installed.run.status, 0) << describe(installed.run);
  const std::string unit_path = (destdir.path / "usr/lib/systemd/system/prioscope-metrics.service").string();
  const std::string unit = read_file(unit_path);
  const std::string binary = (destdir.path / "usr/bin/prioscope").string();
  const std::string prom = (work.path / "prioscope.prom").string();
  const std::vector<std::string> run = {binary, "--logic", "run", "--metrics", prom};

  const std::string analyze = program_path("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  const ChildResult rated = run_binary({analyze, "security", "--offline=yes", "--no-pager", unit_path});
  const std::string marker = "Overall exposure level for prioscope-metrics.service: ";
  const std::size_t at = rated.out.find(marker);
  if (at == std::string::npos && rated.err.find("offline") != std::string::npos)
    GTEST_SKIP() << "this systemd-analyze rates no unit file offline: " << rated.err;
  ASSERT_NE(at, std::string::npos) << describe(rated);
  EXPECT_LE(std::stod(rated.out.substr(at + marker.size())), 2.5) << rated.out;

  const ChildResult listing = run_binary({analyze, "syscall-filter", "--no-pager"});
  ASSERT_EQ(listing.status, 0) << describe(listing);
  const SyscallFilter filter = unit_syscall_filter(unit, syscall_groups(listing.out));
  ASSERT_FALSE(filter.allowed.empty()) << unit;
  const std::string strace = program_path("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed: the system calls were not checked";
  std::vector<std::string> traced = {strace, "-f", "-c", "-o", (work.path / "calls").string()};
  traced.insert(traced.end(), run.begin(), run.end());
  const ChildResult counted = run_binary(traced, {}, 120000);
  ASSERT_EQ(counted.status, 0) << describe(counted);
  const std::set<std::string> calls = counted_syscalls(read_file(work.path / "calls"));
  EXPECT_TRUE(calls.count("openat") != 0 && calls.count("rename") + calls.count("renameat2") != 0)
      << read_file(work.path / "calls");
  for (const std::string& call : calls) EXPECT_TRUE(filter.allows(call)) << call << " is filtered out";

  const std::string unshare = program_path("unshare"), setpriv = program_path("setpriv");
  ASSERT_FALSE(unshare.empty() || setpriv.empty()) << "unshare and setpriv come with util-linux";
  std::vector<std::string> confined = {
      unshare,           "--user",        "--map-root-user", setpriv, "--bounding-set=-all",
      "--inh-caps=-all", "--no-new-privs"};
  confined.insert(confined.end(), run.begin(), run.end());
  fs::remove(prom);
  const ChildResult without_capabilities = run_binary(confined, {}, 120000);
  if (without_capabilities.status != 0 && without_capabilities.err.find("unshare:") != std::string::npos)
    GTEST_SKIP() << "no user namespace here: " << without_capabilities.err;
  EXPECT_EQ(without_capabilities.status, 0) << describe(without_capabilities);
  EXPECT_EQ(without_capabilities.err, "");
  EXPECT_NE(read_file(prom).find("prioscope_scanned_tasks{kind=\"process\"}"), std::string::npos);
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

  // Installs (times times: a reinstall over the same place) and fills in root,
  // after making the directories existing (relative to root) and before writing
  // the other package's files when others is set; false (with the reason) when that failed.
  testing::AssertionResult install(const std::vector<std::string>& existing = {}, bool others = true,
                                   int times = 1) {
    if (destdir.path.empty() || build.path.empty()) return testing::AssertionFailure() << "no scratch dir";
    root = fs::weakly_canonical(destdir.path) / prefix.substr(1);  // as the record spells it
    for (const std::string& dir : existing) fs::create_directories(root / dir);
    // A reinstall reads the record the one before it left: no other install in between.
    InstallLock lock;
    for (int i = 0; i < times; ++i) {
      const Installed installed = install_locked(destdir.path, prefix);
      if (installed.run.status != 0) return testing::AssertionFailure() << describe(installed.run);
      // The record of the last install at the same place is where the next one reads it.
      write_file(build.path / "install_manifest.txt", installed.manifest);
      write_file(build.path / "install_location.txt", installed.location);
    }
    // Files of other packages in the same directories stay.
    for (const std::string& file : others ? foreign : std::set<std::string>{}) {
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

// What the install created goes once empty, deepest first; a directory that
// was there before, or that holds another package's file, stays.
TEST(Install, UninstallRemovesTheDirectoriesTheInstallCreatedOnceEmptyAndNoOther) {
  ASSERT_FALSE(program_path("make").empty());
  struct Row {
    const char* what;
    std::vector<std::string> existing;  // below the prefix, before the install
    bool others;                        // another package's files written after the install
    int times;                          // installs at the same place
    std::set<std::string> left;         // the directories below the prefix afterwards
  };
  const Row rows[] = {
      {"a fresh prefix", {}, false, 1, {}},
      {"installed twice", {}, false, 2, {}},
      {"an empty directory that was there",
       {"share/icons", "lib"},
       false,
       1,
       {"lib", "share", "share/icons"}},
      {"another package's files",
       {},
       true,
       1,
       {"bin", "share", "share/doc", "share/doc/other", "share/man", "share/man/man1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    StagedInstall staged;
    ASSERT_TRUE(staged.install(row.existing, row.others, row.times));
    const std::string location = read_file(staged.build.path / "install_location.txt");
    EXPECT_FALSE(created_directories(location).empty()) << location;
    const ChildResult removed = staged.uninstall({});
    ASSERT_EQ(removed.status, 0) << describe(removed);
    if (row.left.empty()) {
      // Nothing of the prefix is left, not even the directories above it that the install made.
      EXPECT_TRUE(fs::is_empty(staged.destdir.path)) << describe(removed);
      continue;
    }
    EXPECT_EQ(directories_below(staged.root), row.left) << describe(removed);
    for (const std::string& dir : row.left)
      EXPECT_EQ(removed.out.find("removing " + (staged.root / dir).string() + "/\n"), std::string::npos)
          << dir;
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
