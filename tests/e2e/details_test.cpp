// --details of the built binary against tasks set up with known owners,
// classes, slices, I/O classes, CPUs, cgroups and command lines in a private
// PID namespace: every line exact, in text and in JSON.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "live_child.h"
#include "pid_namespace.h"
#include "run_binary.h"
#include "sections.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Drops newlines and spaces at the end only. It is meant for kernel files that hold a single value
// and for a helper's message that goes into a skip text.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Why the tasks of these tests cannot be set up here; empty when they can.
std::string why_not_here() {
  std::string refused;
  // The first hurdle is permission for the namespace, and the kernel's refusal goes into the
  // reason.
  if (!namespaces_allowed(refused))
    return "unshare --pid --fork --mount-proc is not permitted here: " + refused;
  // Children inherit nice value and class, and "nice -n 3" adds to what is inherited: started from
  // nice 5 the task would run at 8, and the expected lines would not match.
  return runs_with_default_values()
             ? ""
             : "this test runs with a nice value or class that the tasks would inherit";
}

// This process's slice as the kernel tells it: the one its children start with.
std::uint64_t own_slice_ns() {
  // Laid out as the kernel's sched_attr, 56 bytes in all. The system call fills it by position, so
  // the order and width of the members must stay as they are, even for those not read here.
  struct {
    std::uint32_t size, policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
    std::uint32_t util_min, util_max;
  } attr{};
  // Pid 0 asks about the caller itself. A failing call gives 0, the same as a kernel that reports
  // no slice, and the test that needs the slice asserts that it is not 0.
  if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0u) != 0) return 0;
  return attr.runtime;
}

// A value of this process's status file ("Cpus_allowed_list" is in the kernel's list syntax).
std::string own_status_value(const std::string& key) {
  // The colon belongs to the match, so that "Cpus_allowed" would not pick up the
  // "Cpus_allowed_list" line. The value starts at the first character after the colon that is no
  // blank: "Cpus_allowed_list:\t0-3" gives "0-3". The keys asked for must have a value on their
  // line.
  for (const std::string& line : split_lines(read_file("/proc/self/status")))
    if (line.rfind(key + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", key.size() + 1));
  return "";
}

// The CPUs of a list text ("0-3,8"), counted.
int cpu_count(const std::string& list) {
  int count = 0;
  std::istringstream in(list);
  for (std::string part; std::getline(in, part, ',');) {
    const std::size_t dash = part.find('-');
    // For "0-3,8" the part "0-3" adds 3 - 0 + 1 = 4 and "8" adds 1, together 5. The second stoi
    // reads the whole part and stops at the dash by itself.
    count += dash == std::string::npos ? 1 : std::stoi(part.substr(dash + 1)) - std::stoi(part) + 1;
  }
  return count;
}

// Takes the part after the last comma, then what follows a dash in it: "0-3,8" gives "8" and "0-3"
// gives "3". Without a comma or a dash the text is taken from its start.
std::string last_cpu(const std::string& list) {
  const std::string last = list.substr(list.rfind(',') == std::string::npos ? 0 : list.rfind(',') + 1);
  return last.substr(last.find('-') == std::string::npos ? 0 : last.find('-') + 1);
}

// A uid without a passwd entry is written in digits. The name is copied out at once, because
// getpwuid may reuse its storage at the next call.
std::string user_of(uid_t uid) {
  const passwd* entry = getpwuid(uid);
  return entry ? entry->pw_name : std::to_string(uid);
}

// This process's path in the v2 hierarchy and where that is mounted; empty when there is none.
struct CgroupPlace {
  std::string path;   // "0::PATH"
  std::string mount;  // the cgroup2 mount point
};

// Finds the path in /proc/self/cgroup, where the v2 hierarchy has the line "0::PATH"; the prefix
// is cut off, so "0::/a/b" is kept as "/a/b". The mount point comes from mountinfo. Either member
// stays empty when its line is not there.
CgroupPlace own_cgroup() {
  CgroupPlace place;
  for (const std::string& line : split_lines(read_file("/proc/self/cgroup")))
    if (line.rfind("0::", 0) == 0) place.path = line.substr(3);
  for (const std::string& line : split_lines(read_file("/proc/self/mountinfo"))) {
    // The number of optional fields before the " - " varies from line to line, so the file system
    // type is looked for together with the separator, while the mount point is counted from the
    // start of the line.
    const std::size_t dash = line.find(" - cgroup2 ");
    if (dash == std::string::npos) continue;
    std::istringstream words(line);
    std::string word;
    // The loop body is empty on purpose: reading is the condition's work, and after five rounds
    // the word holds the fifth field. The first cgroup2 mount in the file is the one used.
    for (int i = 0; i < 5 && words >> word; ++i) {
    }
    place.mount = word;  // field 5: the mount point
    break;
  }
  return place;
}

// A scratch cgroup below this process's own, removed at the end (once its tasks are gone).
struct ScratchCgroup {
  std::string dir;   // where it is made; empty when it could not be
  std::string path;  // as /proc/PID/cgroup names it
  // On any failure both strings stay empty, and the callers look at dir to decide what to do. The
  // directory is recorded only after mkdir succeeded, so the destructor never removes one that
  // this object did not make.
  ScratchCgroup(const CgroupPlace& place, const std::string& name) {
    if (place.mount.empty() || place.path.empty()) return;
    // A path of "/" is left out to avoid a double slash: with the mount point /sys/fs/cgroup and
    // the name "x" the directory is /sys/fs/cgroup/x and the path "/x".
    const std::string at = place.mount + (place.path == "/" ? "" : place.path) + "/" + name;
    if (mkdir(at.c_str(), 0755) != 0) return;
    dir = at;
    path = (place.path == "/" ? "" : place.path) + "/" + name;
  }
  ~ScratchCgroup() {
    if (dir.empty()) return;
    // The kernel answers EBUSY while the cgroup still holds tasks, and killed ones need a moment
    // to go. It is tried up to 200 times, 10 ms apart, so for about two seconds; any other error
    // ends the attempts at once. errno is read only after rmdir has failed.
    for (int i = 0; i < 200 && rmdir(dir.c_str()) != 0 && errno == EBUSY; ++i) usleep(10000);
  }
  // A copy would own the same directory and try to remove it a second time.
  ScratchCgroup(const ScratchCgroup&) = delete;
  ScratchCgroup& operator=(const ScratchCgroup&) = delete;
};

// One task the script starts, and what the report must say of it.
struct Task {
  std::string label;
  // Pasted into the script and followed by " &", so it may use the script's variables and its "to"
  // function. It has to end in an exec of the final program, or $! would name a process other than
  // the one reported.
  std::string command;  // a shell command line started in the background
  std::string name;
  // As the kernel shows them: priority is 20 + nice for the normal classes, -1 - rt_priority for
  // FIFO and RR, and -101 for DEADLINE. So nice 5 goes with 25 and FIFO 10 with -11.
  int nice, priority, rt_priority;
  std::string policy;
  int policy_id;
  // Added to the line as it stands, with its leading spaces.
  std::string marker;  // the nice marker, "" for none
  Lines items;         // the bracketed list's items
  std::string json;    // the "details" object
  int thread_of_index = -1;
};

// Builds the line as the program prints it: the id right-aligned in 6 columns, the name padded or
// cut to 20, nice with its sign. A thread_of of 0 means a process and adds nothing; the marker
// comes after the thread part.
std::string report_line(long pid, const Task& t, long thread_of = 0) {
  char text[200];
  std::snprintf(text, sizeof text, "%6ld %-20.20s nice %+d  priority %d  rt_priority %d  policy %s", pid,
                t.name.c_str(), t.nice, t.priority, t.rt_priority, t.policy.c_str());
  std::string line = text;
  if (thread_of != 0) line += "  thread of " + std::to_string(thread_of);
  return line + t.marker;
}

// An empty list adds nothing at all, not even brackets. {"user root", "io idle"} becomes "  [user
// root, io idle]" at the end of the line.
std::string with_items(std::string line, const Lines& items) {
  if (items.empty()) return line;
  line += "  [";
  for (std::size_t i = 0; i < items.size(); ++i) line += (i > 0 ? ", " : "") + items[i];
  return line + "]";
}

// Compared as text, so the order of the keys is part of the expectation. "thread_of" appears only
// for threads, and "kernel" is fixed at false because the tests start user processes only. The
// name is not escaped and must not hold quotes or backslashes.
std::string json_entry(long pid, const Task& t, bool real_time, long thread_of = 0) {
  std::string e = "{\"pid\":" + std::to_string(pid);
  if (thread_of != 0) e += ",\"thread_of\":" + std::to_string(thread_of);
  e += ",\"name\":\"" + t.name + "\",\"nice\":" + std::to_string(t.nice) +
       ",\"priority\":" + std::to_string(t.priority) + ",\"rt_priority\":" + std::to_string(t.rt_priority) +
       ",\"policy\":\"" + t.policy + "\",\"policy_id\":" + std::to_string(t.policy_id) +
       ",\"real_time\":" + (real_time ? "true" : "false") + ",\"kernel\":false";
  return e + ",\"details\":" + t.json + "}";
}

// The shared facts every expectation is built from.
struct Setting {
  std::string own_cpus;        // what the tasks inherit
  std::string online;          // the online CPUs
  std::string pinned;          // the CPU the pinned task gets
  std::string slice;           // the usual slice, in JSON
  std::string uclamp_json;     // the default clamps in JSON ("null" without them)
  std::string uclamp_rt_json;  // the same for a FIFO or RR task: its minimum is the kernel's rt default
  std::string own_cgroup;      // the inherited cgroup path
  std::string nobody;          // uid 65534's name
};

// User, cgroup and CPU list are put in quotes here; uid, unit, deadline, slice, io and argv are
// raw JSON, so the caller passes "null", a number or text with its own quotes. The clamps come
// from the setting, which is why a FIFO task is given a setting of its own.
std::string details_json(const Setting& s, const std::string& uid, const std::string& user,
                         const std::string& cgroup, const std::string& unit, bool reset,
                         const std::string& deadline, const std::string& slice, const std::string& io,
                         const std::string& cpus, const std::string& argv) {
  return "{\"uid\":" + uid + ",\"user\":\"" + user + "\",\"cgroup\":\"" + cgroup + "\",\"unit\":" + unit +
         ",\"reset_on_fork\":" + (reset ? "true" : "false") + ",\"deadline\":" + deadline +
         ",\"slice_ns\":" + slice + ",\"uclamp\":" + s.uclamp_json + ",\"io\":" + io + ",\"cpus\":\"" + cpus +
         "\",\"argv\":" + argv + "}";
}

// Whether the kernel keeps utilization clamps: the helper can set them. Fills why when not.
bool kernel_has_clamps(std::string& why) {
  // Tries it out by running /bin/true under clamps of 128 to 512. The reason is the helper's
  // standard error and matters only when the result is false.
  const ChildResult probe = run_binary({SCHED_HELPER, "uclamp", "128", "512", "/bin/true"});
  why = trimmed(probe.err);
  return probe.status == 0;
}

// The item is expected only when the task may use fewer CPUs than are online: with "0-7" online,
// "0-3" gives "cpus 0-3" because 4 < 8, and "0-7" gives nothing. Only the counts are compared.
std::string cpus_item(const Setting& s, const std::string& cpus) {
  return cpu_count(cpus) < cpu_count(s.online) ? "cpus " + cpus : "";
}

// Leaves out empty strings, so that items depending on the machine, such as the CPU list, can be
// written in place in the tables below.
Lines items_of(std::initializer_list<std::string> items) {
  Lines kept;
  for (const std::string& item : items)
    if (!item.empty()) kept.push_back(item);
  return kept;
}

// Starts one task for each property, reports on the same living tasks in several forms, and
// compares each form whole with text built from the one table. All the runs belong to one script
// because the process ids hold only inside its namespace.
TEST(DetailsE2E, EachLineShowsWhoRunsTheTaskAndWhatElseIsSetInTextAndJson) {
  if (const std::string why = why_not_here(); !why.empty()) GTEST_SKIP() << why;
  const CgroupPlace place = own_cgroup();
  // Made before the script and removed after it, once its tasks are dead. The name ending in
  // ".scope" is expected to show as a unit, the other one as a plain cgroup path. The process id
  // in the names keeps test runs at the same time apart.
  const ScratchCgroup unit_cgroup(place, "prioscope-details-" + std::to_string(getpid()) + ".scope");
  const ScratchCgroup plain_cgroup(place, "prioscope-details-" + std::to_string(getpid()));
  // In the root cgroup the test goes on even without scratch groups: the two tasks then stay at
  // "/", and their unit and cgroup items are left out of the expectations.
  if ((unit_cgroup.dir.empty() || plain_cgroup.dir.empty()) && place.path != "/")
    GTEST_SKIP() << "no scratch cgroup could be made below " << place.mount << place.path
                 << ", and the tasks' own cgroup would show";
  std::string no_clamps;
  const bool clamps = kernel_has_clamps(no_clamps);

  Setting s;
  s.own_cpus = own_status_value("Cpus_allowed_list");
  s.online = trimmed(read_file("/sys/devices/system/cpu/online"));
  // One of the CPUs this test may use itself, so that the tasks, which inherit that set, can be
  // pinned to it.
  s.pinned = last_cpu(s.own_cpus);
  s.slice = std::to_string(own_slice_ns());
  s.uclamp_json = clamps ? "{\"min\":0,\"max\":1024}" : "null";
  // The kernel gives FIFO and RR tasks a minimum clamp of their own, which this file sets; 1024 is
  // assumed where it cannot be read.
  const std::string rt_min = trimmed(read_file("/proc/sys/kernel/sched_util_clamp_min_rt_default"));
  s.uclamp_rt_json = clamps ? "{\"min\":" + (rt_min.empty() ? "1024" : rt_min) + ",\"max\":1024}" : "null";
  s.own_cgroup = place.path.empty() ? "/" : place.path;
  s.nobody = user_of(65534);
  Setting real_time = s;
  real_time.uclamp_json = s.uclamp_rt_json;
  ASSERT_FALSE(s.own_cpus.empty());
  ASSERT_NE(own_slice_ns(), 0u) << "this kernel tells no slices";

  const TempDir temp{"prioscope-details-e2e"};
  ASSERT_FALSE(temp.path.empty());
  // Short links in the directory the script changes to: the command lines in the report then read
  // "./h ..." and "./t ...", whatever the path of the build.
  fs::create_symlink(SCHED_HELPER, temp.path / "h");
  fs::create_symlink(THREAD_HELPER, temp.path / "t");
  // Thirty more arguments for sleep, which adds its operands up, so it still sleeps 60 seconds.
  // "sleep 60" and " 0" thirty times make 8 + 60 = 68 characters. The text form is expected to
  // keep 8 + 52 = 60 of them and end in "...", the JSON form to hold all 32 arguments.
  std::string zeros;
  for (int i = 0; i < 30; ++i) zeros += " 0";
  std::string zeros_json;
  for (int i = 0; i < 30; ++i) zeros_json += ",\"0\"";
  const std::string unit_path = unit_cgroup.dir.empty() ? s.own_cgroup : unit_cgroup.path;
  const std::string plain_path = plain_cgroup.dir.empty() ? s.own_cgroup : plain_cgroup.path;
  const std::string unit_name = unit_cgroup.dir.empty() ? "" : unit_path.substr(unit_path.rfind('/') + 1);
  const std::string sleep_argv = "[\"sleep\",\"60\"]";
  const std::string no_unit = "null";
  const std::string everywhere = s.own_cpus;
  const std::string as_root = "0";
  const bool none = false;

  // The order is the order of starting, and in a fresh namespace also that of the ids and of the
  // report. Each task has a nice value or class that gets it listed, beside the property it is
  // there for. The DEADLINE task is first widened to all online CPUs, because the kernel refuses
  // that class to a task with a narrower set. FIFO and DEADLINE tasks have a null slice.
  const std::vector<Task> tasks = {
      {"FIFO with reset-on-fork", "chrt -f -R 10 sleep 60", "sleep", 0, -11, 10, "FIFO", 1, "",
       items_of({"user root", "reset-on-fork", cpus_item(s, everywhere), "cmd sleep 60"}),
       details_json(real_time, as_root, "root", s.own_cgroup, no_unit, true, "null", "null", "null",
                    everywhere, sleep_argv)},
      {"DEADLINE", "taskset -c \"$online\" chrt -d -T 1000000 -D 10000000 -P 10000000 0 sleep 60", "sleep", 0,
       -101, 0, "DEADLINE", 6, "",
       items_of({"user root", "runtime 1ms deadline 10ms period 10ms", "cmd sleep 60"}),
       details_json(s, as_root, "root", s.own_cgroup, no_unit, none,
                    "{\"runtime_ns\":1000000,\"deadline_ns\":10000000,\"period_ns\":10000000}", "null",
                    "null", s.online, sleep_argv)},
      {"BATCH with a 1 ms slice", "./h batch-slice 1000000 sleep 60", "sleep", 0, 20, 0, "BATCH", 3, "",
       items_of({"user root", "slice 1ms", cpus_item(s, everywhere), "cmd sleep 60"}),
       details_json(s, as_root, "root", s.own_cgroup, no_unit, none, "null", "1000000", "null", everywhere,
                    sleep_argv)},
      {"realtime I/O in a unit", "(to \"$unit_cg\"; exec nice -n 1 ionice -c1 -n3 sleep 60)", "sleep", 1, 21,
       0, "OTHER", 0, "",
       items_of({"user root", unit_name.empty() ? "" : "unit " + unit_name, "io realtime 3",
                 cpus_item(s, everywhere), "cmd sleep 60"}),
       details_json(s, as_root, "root", unit_path, unit_name.empty() ? no_unit : "\"" + unit_name + "\"",
                    none, "null", s.slice, "{\"class\":\"realtime\",\"level\":3}", everywhere, sleep_argv)},
      {"idle I/O in a plain cgroup", "(to \"$plain_cg\"; exec nice -n 2 ionice -c3 sleep 60)", "sleep", 2, 22,
       0, "OTHER", 0, "",
       items_of({"user root", plain_path == "/" ? "" : "cgroup " + plain_path, "io idle",
                 cpus_item(s, everywhere), "cmd sleep 60"}),
       details_json(s, as_root, "root", plain_path, no_unit, none, "null", s.slice,
                    "{\"class\":\"idle\",\"level\":null}", everywhere, sleep_argv)},
      {"best-effort 7", "nice -n 3 ionice -c2 -n7 sleep 60", "sleep", 3, 23, 0, "OTHER", 0, "",
       items_of({"user root", "io best-effort 7", cpus_item(s, everywhere), "cmd sleep 60"}),
       details_json(s, as_root, "root", s.own_cgroup, no_unit, none, "null", s.slice,
                    "{\"class\":\"best-effort\",\"level\":7}", everywhere, sleep_argv)},
      {"pinned to one CPU", "nice -n 4 taskset -c \"$pinned\" sleep 60", "sleep", 4, 24, 0, "OTHER", 0, "",
       items_of({"user root", cpus_item(s, s.pinned), "cmd sleep 60"}),
       details_json(s, as_root, "root", s.own_cgroup, no_unit, none, "null", s.slice, "null", s.pinned,
                    sleep_argv)},
      {"another user", "nice -n 5 setpriv --reuid=65534 --regid=65534 --clear-groups sleep 60", "sleep", 5,
       25, 0, "OTHER", 0, "", items_of({"user " + s.nobody, cpus_item(s, everywhere), "cmd sleep 60"}),
       details_json(s, "65534", s.nobody, s.own_cgroup, no_unit, none, "null", s.slice, "null", everywhere,
                    sleep_argv)},
      {"a long command line", "nice -n 6 sleep 60" + zeros, "sleep", 6, 26, 0, "OTHER", 0, "",
       items_of({"user root", cpus_item(s, everywhere), "cmd sleep 60" + zeros.substr(0, 52) + "..."}),
       details_json(s, as_root, "root", s.own_cgroup, no_unit, none, "null", s.slice, "null", everywhere,
                    "[\"sleep\",\"60\"" + zeros_json + "]")},
      {"not dumpable, another user",
       "nice -n 12 setpriv --reuid=65534 --regid=65534 --clear-groups ./h not-dumpable agent", "agent", 12,
       32, 0, "OTHER", 0, "  <-- heavily deprioritized",
       items_of({"user " + s.nobody, cpus_item(s, everywhere), "cmd ./h not-dumpable agent"}),
       details_json(s, "65534", s.nobody, s.own_cgroup, no_unit, none, "null", s.slice, "null", everywhere,
                    "[\"./h\",\"not-dumpable\",\"agent\"]")},
  };
  // Kept out of the table because it is no process of its own: the script starts its helper
  // separately, so the command is empty. The cmd item and argv are those of the process it belongs
  // to.
  const Task thread = {"a thread with nice 12",
                       "",
                       "t-nice12",
                       12,
                       32,
                       0,
                       "OTHER",
                       0,
                       "  <-- heavily deprioritized",
                       items_of({"user root", cpus_item(s, everywhere), "cmd ./t ready nice:12"}),
                       details_json(s, as_root, "root", s.own_cgroup, no_unit, none, "null", s.slice, "null",
                                    everywhere, "[\"./t\",\"ready\",\"nice:12\"]")};

  // The words after the script arrive as $0 the program, $1 the directory, $2 and $3 the cgroups
  // and $4 the pinned CPU. "to" writes 0 to cgroup.procs, which moves the writing shell itself;
  // called in a subshell before exec, it takes just that one task along. With an empty directory
  // it does nothing.
  std::string script =
      "cd \"$1\"; unit_cg=$2; plain_cg=$3\n"
      "online=$(cat /sys/devices/system/cpu/online); pinned=$4\n"
      "to() { [ -z \"$1\" ] || echo 0 > \"$1/cgroup.procs\"; }\n"
      "ids=\n";
  // Collects the ids in the order of the table, so that ids[i] later belongs to tasks[i].
  for (const Task& t : tasks) script += t.command + " & ids=\"$ids $!\"\n";
  // Tools such as chrt and nice run first under their own names, so the reports wait until every
  // task is called sleep or agent. A task that is gone or a zombie before that was refused its
  // setting, which gives status 77; one that never gets there gives 3. The file "ready" does the
  // same for the helper's thread. The final kill also empties the scratch cgroups.
  script +=
      "./t ready nice:12 & helper=$!\n"
      "for p in $ids; do\n"
      "  n=0\n"
      "  until c=$(cat /proc/$p/comm 2>/dev/null) && { [ \"$c\" = sleep ] || [ \"$c\" = agent ]; }; do\n"
      "    [ -e /proc/$p ] && [ \"$(cut -d' ' -f3 /proc/$p/stat)\" != Z ] || { echo \"$p was refused\" >&2; "
      "exit 77; }\n"
      "    n=$((n + 1)); [ $n -gt 12000 ] && { echo \"$p never started\" >&2; exit 3; }\n"
      "    sleep 0.01\n"
      "  done\n"
      "done\n"
      "until [ -e ready ]; do sleep 0.01; done\n"
      "echo \"== ids\"; echo $ids; echo \"== helper\"; echo $helper; ls /proc/$helper/task\n"
      "echo '== text'; \"$0\" --logic run --details; echo \"== text rc $?\"\n"
      "echo '== json'; \"$0\" --logic run --details --json\n"
      "echo '== top level'; \"$0\" --details\n"
      "echo '== threads'; \"$0\" --logic run --threads --details\n"
      "echo '== threads json'; \"$0\" --logic run --threads --details --json\n"
      "echo '== plain'; \"$0\" --logic run\n"
      "kill $ids $helper\n";
  const ChildResult run =
      run_binary({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c", script,
                  prioscope_path(), temp.path.string(), unit_cgroup.dir, plain_cgroup.dir, s.pinned},
                 {}, 300000);
  // Looked at before the general status check, so a machine that refuses a class or setting skips
  // the test instead of failing it.
  if (run.status == 77) GTEST_SKIP() << "the kernel refused a setting: " << run.err;
  ASSERT_FALSE(run.timed_out) << run.out << run.err;
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  const std::map<std::string, std::string> parts = sections(run.out);
  std::vector<long> ids;
  std::istringstream id_words(parts.at("ids"));
  for (long id; id_words >> id;) ids.push_back(id);
  // The comparisons pair ids and tasks by index, so a missing id would shift all that follow.
  ASSERT_EQ(ids.size(), tasks.size()) << run.out;
  std::istringstream helper_words(parts.at("helper"));
  long helper = 0, helper_main = 0, helper_thread = 0;
  // The section holds the helper's process id and then its task directory: the main thread, whose
  // id equals the process id, and the one started with nice 12. The two checks below confirm that
  // order.
  helper_words >> helper >> helper_main >> helper_thread;
  ASSERT_EQ(helper, helper_main) << parts.at("helper");
  ASSERT_GT(helper_thread, helper) << parts.at("helper");

  // Thirteen processes: the ten tasks, the shell, the helper and the program itself. The last
  // three run with default values and are counted but not listed; FIFO and DEADLINE are the two
  // real-time ones.
  std::string text, plain, json = "{\"scanned\":13,\"listed\":10,\"real_time\":2,\"unusual\":[";
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    SCOPED_TRACE(tasks[i].label);
    plain += report_line(ids[i], tasks[i]) + "\n";
    text += with_items(report_line(ids[i], tasks[i]), tasks[i].items) + "\n";
    // The policy is asked for as well, because a DEADLINE task is real-time with an rt_priority of
    // 0.
    json += (i > 0 ? "," : "") +
            json_entry(ids[i], tasks[i], tasks[i].rt_priority > 0 || tasks[i].policy_id == 6);
  }
  const std::string summary = "13 processes scanned, 10 with unusual nice/priority (2 real-time)\n";
  EXPECT_EQ(parts.at("text"), text + summary);
  // The status is part of the heading, so this section exists only if the run exited 0; at()
  // throws otherwise.
  EXPECT_EQ(parts.at("text rc 0"), "");
  EXPECT_EQ(parts.at("top level"), text + summary);
  EXPECT_EQ(parts.at("plain"), plain + summary) << "without --details nothing is added";
  EXPECT_EQ(parts.at("json"), json + "]}\n");
  // The helper's thread has its place after the process it belongs to, the last listed.
  const std::string thread_text = with_items(report_line(helper_thread, thread, helper), thread.items) + "\n";
  EXPECT_EQ(parts.at("threads"), text + thread_text + summary +
                                     "1 other threads scanned, 1 with unusual nice/priority (0 real-time)\n");
  // The head differs by the three thread counts, so the entries are taken over from behind the
  // first "[", which opens the list, and the thread is added after them.
  EXPECT_EQ(parts.at("threads json"),
            "{\"scanned\":13,\"listed\":10,\"real_time\":2,\"threads_scanned\":1,\"threads_listed\":1,"
            "\"threads_real_time\":0,\"unusual\":[" +
                json.substr(json.find('[') + 1) + "," + json_entry(helper_thread, thread, false, helper) +
                "]}\n");
}

// Hundreds of listed tasks take their cgroups another way (the hierarchy's own lists): their
// lines are the ones the tasks get when only a few are listed.
TEST(DetailsE2E, ManyListedTasksShowTheCgroupsAFewWouldShow) {
  if (const std::string why = why_not_here(); !why.empty()) GTEST_SKIP() << why;
  const CgroupPlace place = own_cgroup();
  const ScratchCgroup scope(place, "prioscope-many-" + std::to_string(getpid()) + ".scope");
  // Unlike the test before, this one cannot do without the cgroup, even in the root: half of its
  // tasks have to be in it.
  if (scope.dir.empty())
    GTEST_SKIP() << "no scratch cgroup could be made below " << place.mount << place.path;
  // 300 niced sleepers, every other one in the scope; then all but the first 20 end.
  const std::string script =
      "i=0; ids=; rest=\n"
      "while [ $i -lt 300 ]; do\n"
      "  if [ $((i % 2)) = 0 ]; then (echo 0 > \"$1/cgroup.procs\"; exec nice -n 3 sleep 60) &\n"
      "  else nice -n 3 sleep 60 & fi\n"
      "  if [ $i -lt 20 ]; then ids=\"$ids $!\"; else rest=\"$rest $!\"; fi\n"
      "  i=$((i + 1))\n"
      "done\n"
      "for p in $ids $rest; do until [ \"$(cat /proc/$p/comm)\" = sleep ]; do sleep 0.01; done; done\n"
      "echo '== many'; \"$0\" --details\n"
      "kill $rest; for p in $rest; do while [ -e /proc/$p ]; do sleep 0.01; done; done\n"
      "echo '== few'; \"$0\" --details\n"
      "kill $ids\n";
  // Both reports come from one namespace, and the first 20 sleepers live through both, so their
  // lines, ids included, can be compared directly. The others must be gone from /proc before the
  // second report, or it would still list them.
  const ChildResult run = run_binary({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c",
                                      script, prioscope_path(), scope.dir},
                                     {}, 120000);
  ASSERT_FALSE(run.timed_out);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::map<std::string, std::string> parts = sections(run.out);
  const Lines many = split_lines(parts.at("many")), few = split_lines(parts.at("few"));
  // One line for each listed task and the summary: 300 + 1 with all of them, 20 + 1 with the few.
  ASSERT_EQ(many.size(), 301u) << parts.at("many").substr(0, 2000);
  ASSERT_EQ(few.size(), 21u) << parts.at("few");
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(many[i], few[i]);
  // The commas on both sides make it match a whole item in the middle of the list. The sleepers
  // with an even index went into the scope, so 150 of the 300 lines must hold it.
  const std::string unit = ", unit " + scope.path.substr(scope.path.rfind('/') + 1) + ",";
  int in_scope = 0;
  for (std::size_t i = 0; i < 300; ++i) in_scope += many[i].find(unit) != std::string::npos ? 1 : 0;
  EXPECT_EQ(in_scope, 150) << parts.at("many").substr(0, 2000);
}

TEST(DetailsE2E, UtilizationClampsShowWhereTheKernelKeepsThem) {
  std::string no_clamps;
  if (!kernel_has_clamps(no_clamps)) GTEST_SKIP() << "this kernel keeps no utilization clamps: " << no_clamps;
  if (const std::string why = why_not_here(); !why.empty()) GTEST_SKIP() << why;
  // Nice 1 is there to get the task listed. The wait for the name sleep makes sure that the helper
  // has set the clamps and handed over before the reports are made.
  const std::string script =
      "nice -n 1 \"$1\" uclamp 128 512 sleep 60 & p=$!\n"
      "until [ \"$(cat /proc/$p/comm)\" = sleep ]; do sleep 0.01; done\n"
      "echo $p; \"$0\" --logic run --details; \"$0\" --logic run --details --json; kill $p\n";
  const ChildResult run = run_binary({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c",
                                      script, prioscope_path(), SCHED_HELPER});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const Lines lines = split_lines(run.out);
  // The id, the task's line, the summary and the JSON on one line; the checks below rely on these
  // places.
  ASSERT_EQ(lines.size(), 4u) << run.out;
  const std::string pid = lines[0];
  EXPECT_NE(lines[1].find(pid + " sleep"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(", uclamp 128-512, "), std::string::npos) << lines[1];
  EXPECT_NE(lines[3].find("\"uclamp\":{\"min\":128,\"max\":512}"), std::string::npos) << lines[3];
}

// The watch's "+" and "~" lines carry the list; a change of an item is a "~" change.
TEST(DetailsE2E, TheWatchShowsTheListOnNewAndChangedLinesAndAChangedItemIsAChange) {
  if (const std::string why = why_not_here(); !why.empty()) GTEST_SKIP() << why;
  const std::string own_cpus = own_status_value("Cpus_allowed_list");
  const std::string online = trimmed(read_file("/sys/devices/system/cpu/online"));
  // With its leading comma, so that it can be put between two items or vanish without a trace when
  // every online CPU is allowed.
  const std::string cpus = cpu_count(own_cpus) < cpu_count(online) ? ", cpus " + own_cpus : "";
  // Standard output is left to the watch; the ids and the "rc" replies go to standard error.
  // Commands come in on standard input and run by eval, so they can use $a and $b. The end of the
  // input ends the loop, and then the watch is stopped and its status told.
  const std::string script =
      "sleep 600 & a=$!\n"
      "nice -n 5 sleep 600 & b=$!\n"
      "until [ \"$(cat /proc/$a/comm)\" = sleep ] && [ \"$(cat /proc/$b/comm)\" = sleep ]; do sleep 0.01; "
      "done\n"
      "\"$0\" --logic run --watch --details --interval 0.1 & w=$!\n"
      "echo \"ids $a $b\" >&2\n"
      "while read -r cmd; do eval \"$cmd\"; echo \"rc $?\" >&2; done\n"
      "kill -TERM $w; wait $w; echo \"watch-status $?\" >&2\n";
  LiveChild shell;
  ASSERT_TRUE(start_live_child(shell, namespace_shell(script)));
  // No command is sent before the first report is out: a change made earlier would already be part
  // of that report and give no change line.
  ASSERT_TRUE(read_child_until_out_holds(shell, " processes scanned, ", 10000)) << "no first report; out:\n"
                                                                                << shell.out << "\nerr:\n"
                                                                                << shell.err;
  int a = 0, b = 0;
  ASSERT_EQ(std::sscanf(shell.err.c_str(), "ids %d %d", &a, &b), 2) << shell.err;
  const auto id = pid_column;
  // Only b is listed at first. a runs at nice 0 until the first step, so its appearance later is a
  // "+" line.
  EXPECT_EQ(split_lines(shell.out).front(), id(b) +
                                                " sleep                nice +5  priority 25  rt_priority 0  "
                                                "policy OTHER  [user root" +
                                                cpus + ", cmd sleep 600]");
  struct Step {
    std::string command;
    std::string change;  // the change line after its time
  };
  // The steps build on each other. The first gets a listed; the next two alter only an item in the
  // brackets, the I/O class of b and the reset flag of a, while nice, priority and policy stay the
  // same. a keeps nice +3 through the chrt call.
  const Step steps[] = {
      {"renice -n 3 -p $a >/dev/null",
       "+ " + id(a) + " sleep                nice +3  priority 23  rt_priority 0  policy OTHER  [user root" +
           cpus + ", cmd sleep 600]"},
      {"ionice -c3 -p $b",
       "~ " + id(b) +
           " sleep                nice +5  priority 25  rt_priority 0  policy OTHER  [user root, io idle" +
           cpus + ", cmd sleep 600]"},
      {"chrt -o -R -p 0 $a",
       "~ " + id(a) +
           " sleep                nice +3  priority 23  rt_priority 0  policy OTHER  [user root, "
           "reset-on-fork" +
           cpus + ", cmd sleep 600]"},
  };
  Lines expected;
  for (const Step& step : steps) {
    ASSERT_TRUE(send_and_read_reply(shell, step.command, 10000))
        << step.command << " never finished: " << shell.err;
    // A command that failed would bring no change line, so it is told apart here instead of ending
    // in a timeout below.
    ASSERT_EQ(split_lines(shell.err).back(), "rc 0") << step.command << ": " << shell.err;
    expected.push_back(step.change);
    // Picks out the change lines by their time stamp: a UTC time to the second has 19 characters
    // before its "Z" at index 19, then comes a space, and the change starts at 21. The size is
    // checked first, so shorter lines are not read past their end.
    auto changes = [](const std::string& out) {
      Lines found;
      for (const std::string& line : split_lines(out))
        if (line.size() > 20 && line[19] == 'Z' && line[20] == ' ') found.push_back(line.substr(21));
      return found;
    };
    ASSERT_TRUE(read_child_until(
        shell, [&](const LiveChild& c) { return changes(c.out).size() >= expected.size(); }, 10000))
        << "no line for " << step.command << "; out so far:\n"
        << shell.out;
    // Compares all changes so far, not just the newest, so a change reported twice or for the
    // wrong task shows up as well.
    EXPECT_EQ(changes(shell.out), expected) << "after " << step.command;
  }
  // Ends the script's read loop, which then sends TERM to the watch and waits for it; the watch
  // must take that as a normal end, with status 0.
  close_child_input(shell);
  ASSERT_TRUE(wait_for_child(shell, 10000)) << shell.out << shell.err;
  EXPECT_NE(shell.err.find("watch-status 0\n"), std::string::npos) << shell.err;
}

}  // namespace
