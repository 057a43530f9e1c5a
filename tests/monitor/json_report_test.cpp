// The JSON report: the name encoding (checked by Python's own JSON parser),
// one entry's keys, and the key sets of the summary.
#include <gtest/gtest.h>

#include "monitor/json_report.h"

#include <string>
#include <vector>

#include "files.h"
#include "proc_stat.h"
#include "run_binary.h"
#include "temp_dir.h"

namespace {

// Starting from an empty string makes the result exactly what append_json_string adds, surrounding
// quotes included.
std::string encoded(std::string_view bytes) {
  std::string out;
  append_json_string(out, bytes);
  return out;
}

TEST(JsonName, EachByteClassHasItsOneForm) {
  struct Case {
    std::string bytes, json;
  };
  // The NUL case is built with a count, since a plain "\0" literal would convert to an empty
  // string.
  const Case cases[] = {
      {"", R"("")"},
      {"sleep", R"("sleep")"},
      {" ~!#}", R"(" ~!#}")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"/", R"("/")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\n\t\r", R"("\u000a\u0009\u000d")"},
      {"\x1f\x7f", R"("\u001f\u007f")"},
      {"\x80\xc3\xa9\xff", R"("\u0080\u00c3\u00a9\u00ff")"},
      {"a\"b\\c\x1b[31m", R"("a\"b\\c\u001b[31m")"},
  };
  for (const Case& c : cases) EXPECT_EQ(encoded(c.bytes), c.json);
}

// Python decodes the report; each code point of a name taken as one byte must
// give back the name. Every byte alone, every byte between others, and all 256
// bytes in one name.
TEST(JsonName, EveryByteComesBackFromPythonsJsonParser) {
  const TempDir temp{"prioscope-json"};
  // Stops here without a scratch directory, because the report file below is written into it.
  ASSERT_FALSE(temp.path.empty());
  std::vector<ProcInfo> unusual;
  for (int byte = 0; byte < 256; ++byte) {
    // The pids run 1 to 256 here, 1000 to 1255 for the embedded names, and 5000 for the last
    // entry, so each output line points to one name.
    unusual.push_back(proc_info(byte + 1, std::string(1, static_cast<char>(byte)), 1, 21, 0, 0));
    // The quote right after the byte catches escapes that run together: for byte 5c the name is
    // x\"y and has to be written as x\\\"y.
    unusual.push_back(
        proc_info(byte + 1000, "x" + std::string(1, static_cast<char>(byte)) + "\"y", 1, 21, 0, 0));
  }
  std::string every;
  for (int byte = 0; byte < 256; ++byte) every += static_cast<char>(byte);
  // The 256-byte name starts with NUL, so it survives only if lengths are kept and nothing treats
  // it as a C string.
  unusual.push_back(proc_info(5000, every, -1, 19, 0, 0));
  const std::string document = json_report(unusual, {.scanned = 600});

  ASSERT_EQ(document.back(), '\n');
  // The first newline found is also the last byte, so a newline inside a name cannot have been
  // written raw.
  EXPECT_EQ(document.find('\n'), document.size() - 1) << "one line";
  // Python opens the file as ASCII; the range here is tighter and also rules out raw control bytes
  // and 7f.
  for (char c : document.substr(0, document.size() - 1))
    ASSERT_TRUE(c >= 0x20 && c <= 0x7e) << "byte " << static_cast<int>(static_cast<unsigned char>(c));

  const std::string file = temp.file("report.json");
  write_file(file, document);
  // One hex line per entry: the pid, then the name's bytes.
  const char* script =
      "import json, sys\n"
      "report = json.load(open(sys.argv[1], encoding='ascii'))\n"
      "for e in report['unusual']:\n"
      "    print(e['pid'], bytes(ord(c) for c in e['name']).hex())\n";
  // bytes() raises an error for a code point above 255, so a name decoded as anything but single
  // bytes ends the script with a nonzero status.
  const ChildResult python = run_binary({"/usr/bin/python3", "-c", script, file});
  ASSERT_EQ(python.status, 0) << python.err;
  std::string expected;
  static constexpr char hex[] = "0123456789abcdef";
  // Walks the same vector the report was made from, so the comparison also demands that entries
  // keep their order.
  for (const ProcInfo& info : unusual) {
    expected += std::to_string(info.pid) + " ";
    // unsigned char keeps the shift from going negative where char is signed: e9 gives indexes 14
    // and 9, so "e9".
    for (unsigned char c : info.name) {
      expected += hex[c >> 4];
      expected += hex[c & 15];
    }
    expected += "\n";
  }
  EXPECT_EQ(python.out, expected);
}

// thread_of is written only for a nonzero owner, right after pid, as with worker 43 of process 40.
// real_time follows the policy: true for 1, false for 0, 4 and 5.
TEST(JsonEntry, HoldsEveryKeyInReportOrder) {
  struct Case {
    ProcInfo info;
    std::string json;
  };
  const Case cases[] = {
      {proc_info(42, "sleep", 0, -11, 10, 1),
       R"({"pid":42,"name":"sleep","nice":0,"priority":-11,"rt_priority":10,"policy":"FIFO","policy_id":1,"real_time":true,"kernel":false})"},
      {proc_info(43, "worker", -5, 15, 0, 0, 40),
       R"({"pid":43,"thread_of":40,"name":"worker","nice":-5,"priority":15,"rt_priority":0,"policy":"OTHER","policy_id":0,"real_time":false,"kernel":false})"},
      {proc_info(7, "migration/0", 0, -100, 99, 1, 0, true),
       R"({"pid":7,"name":"migration/0","nice":0,"priority":-100,"rt_priority":99,"policy":"FIFO","policy_id":1,"real_time":true,"kernel":true})"},
      // 4 is no policy Linux defines: the report's "?", and not real-time.
      {proc_info(9, "odd", 0, 20, 0, 4),
       R"({"pid":9,"name":"odd","nice":0,"priority":20,"rt_priority":0,"policy":"?","policy_id":4,"real_time":false,"kernel":false})"},
      {proc_info(2147483647, "max", 19, 39, 0, 5),
       R"({"pid":2147483647,"name":"max","nice":19,"priority":39,"rt_priority":0,"policy":"IDLE","policy_id":5,"real_time":false,"kernel":false})"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_json_entry(out, c.info);
    EXPECT_EQ(out, c.json);
  }
}

TEST(JsonReport, WritesEachKeySetInItsOrder) {
  // One process, one real-time thread of it and one kernel process, so each of the counters below
  // draws on a different entry.
  const std::vector<ProcInfo> unusual = {proc_info(10, "user", 5, 25, 0, 0),
                                         proc_info(11, "user-t", 0, -2, 1, 2, 10),
                                         proc_info(3, "kworker/0:0H", -20, 0, 0, 0, 0, true)};
  const std::string user =
      R"({"pid":10,"name":"user","nice":5,"priority":25,"rt_priority":0,"policy":"OTHER","policy_id":0,"real_time":false,"kernel":false})";
  const std::string thread =
      R"({"pid":11,"thread_of":10,"name":"user-t","nice":0,"priority":-2,"rt_priority":1,"policy":"RR","policy_id":2,"real_time":true,"kernel":false})";
  const std::string kernel =
      R"({"pid":3,"name":"kworker/0:0H","nice":-20,"priority":0,"rt_priority":0,"policy":"OTHER","policy_id":0,"real_time":false,"kernel":true})";
  // Closes the array and the object and adds the final newline; cases that leave out the kernel
  // entry spell out their own shorter array.
  const std::string entries = "[" + user + "," + thread + "," + kernel + "]}\n";
  struct Case {
    const char* what;
    // threads_scanned set to 0 still brings the three thread keys, while leaving it unset omits
    // them.
    ReportScope scope;
    std::vector<ProcInfo> unusual;
    std::string json;
  };
  // Threads never count in listed or real_time: user and kworker give 2 and 0, although user-t
  // runs RR. The thread's own counts come from the entries, so threads_listed is 1 even with
  // threads_scanned 0. With no_kernel, kworker moves from listed (2 to 1) to kernel_not_listed.
  const Case cases[] = {
      {"plain", {.scanned = 90}, unusual, R"({"scanned":90,"listed":2,"real_time":0,"unusual":)" + entries},
      {"threads",
       {.scanned = 90, .threads_scanned = 300},
       unusual,
       R"({"scanned":90,"listed":2,"real_time":0,"threads_scanned":300,"threads_listed":1,"threads_real_time":1,"unusual":)" +
           entries},
      {"selftest",
       {.scanned = 90, .selftest = true},
       unusual,
       R"({"scanned":90,"listed":2,"real_time":0,"selftest":"ok","unusual":)" + entries},
      {"threads and selftest",
       {.scanned = 90, .threads_scanned = 0, .selftest = true},
       unusual,
       R"({"scanned":90,"listed":2,"real_time":0,"threads_scanned":0,"threads_listed":1,"threads_real_time":1,"selftest":"ok","unusual":)" +
           entries},
      // Kernel threads left out: counted apart, as the text's line does, and not among the entries.
      {"no kernel",
       {.scanned = 90, .no_kernel = true},
       unusual,
       R"({"scanned":90,"listed":1,"real_time":0,"kernel_not_listed":1,"kernel_not_listed_real_time":0,"unusual":[)" +
           user + "," + thread + "]}\n"},
      {"everything",
       {.scanned = 90, .threads_scanned = 300, .no_kernel = true, .selftest = true},
       unusual,
       R"({"scanned":90,"listed":1,"real_time":0,"threads_scanned":300,"threads_listed":1,"threads_real_time":1,"kernel_not_listed":1,"kernel_not_listed_real_time":0,"selftest":"ok","unusual":[)" +
           user + "," + thread + "]}\n"},
      {"only a real-time kernel thread, left out",
       {.scanned = 5, .no_kernel = true},
       {proc_info(7, "migration/0", 0, -100, 99, 1, 0, true)},
       R"({"scanned":5,"listed":0,"real_time":0,"kernel_not_listed":1,"kernel_not_listed_real_time":1,"unusual":[]})"
       "\n"},
      {"nothing scanned", {}, {}, "{\"scanned\":0,\"listed\":0,\"real_time\":0,\"unusual\":[]}\n"},
      // As the text: no self-test line without a scanned process.
      {"nothing scanned, selftest",
       {.scanned = 0, .threads_scanned = 0, .selftest = true},
       {},
       "{\"scanned\":0,\"listed\":0,\"real_time\":0,\"threads_scanned\":0,\"threads_listed\":0,"
       "\"threads_real_time\":0,\"unusual\":[]}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(json_report(c.unusual, c.scope), c.json);
  }
}

}  // namespace
