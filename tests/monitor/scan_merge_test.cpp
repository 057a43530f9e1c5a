// The merge of a scan's batches on its own, without threads or /proc: batches
// made by hand as the readers would leave them, in the order they were made,
// and the one-thread walk's order that the merge must give back.
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "monitor/batches.h"

namespace {

using namespace proc_scan;

// What an item's reads left in a tally: a listed process or thread, or a failure.
Entry listed(std::int32_t pid, std::int32_t thread_of = 0) {
  Entry e;
  e.info.pid = pid;
  e.info.thread_of = thread_of;
  e.of_thread = thread_of != 0;
  return e;
}
Entry failed(int error, bool of_thread) {
  Entry e;
  e.error = error;
  e.of_thread = of_thread;
  return e;
}

// Batches as a scan leaves them; add_item records what the batch's reader
// read for the item (own) and what the caller read for it after the join (late).
struct Scan {
  std::deque<Batch> batches;
  Batch& add(Origin origin, std::uint32_t part = 0, std::uint32_t in_part = 0) {
    Batch& b = batches.emplace_back();
    b.place = {origin, part, in_part};
    return b;
  }
};
void add_item(Batch& b, std::int32_t pid, std::vector<Entry> own, std::vector<Entry> late = {}) {
  const std::size_t i = b.count++;
  b.items[i].pid = pid;
  b.entries_of[i] = static_cast<std::uint8_t>(own.size());
  b.late_entries_of[i] = static_cast<std::uint32_t>(late.size());
  b.tally.scanned += 1;
  for (Entry& e : own) b.tally.entries.push_back(e);
  for (Entry& e : late) b.late.entries.push_back(e);
}

const char* error_name(int error) {
  switch (error) {
    case 0:
      return "none";
    case EACCES:
      return "EACCES";
    case ENOTDIR:
      return "ENOTDIR";
    case EISDIR:
      return "EISDIR";
    case EMFILE:
      return "EMFILE";
    default:
      return "other";
  }
}

// The merged list as "pid" or "tid/pid" words, and the failures.
std::string merged(Scan& scan) {
  ScanResult result;
  merge_batches(scan.batches, result);
  std::string text;
  for (const ProcInfo& p : result.unusual)
    text +=
        (p.thread_of ? std::to_string(p.pid) + "/" + std::to_string(p.thread_of) : std::to_string(p.pid)) +
        " ";
  text +=
      "| unreadable " + std::to_string(result.unreadable) + " first " + error_name(result.unreadable_error);
  text += " | scanned " + std::to_string(result.scanned);
  return text;
}

struct Case {
  const char* what;
  void (*make)(Scan&);
  const char* order;
};

const Case cases[] = {
    {"walked batches by part, then by their place in the part's walk, not in the order made",
     [](Scan& s) {
       add_item(s.add(Origin::walked, 2, 0), 300, {listed(300)});
       add_item(s.add(Origin::walked, 0, 1), 20, {listed(20)});
       add_item(s.add(Origin::walked, 1, 0), 100, {listed(100)});
       add_item(s.add(Origin::walked, 0, 0), 10, {listed(10)});
       add_item(s.add(Origin::walked, 1, 1), 150, {listed(150)});
     },
     "10 20 100 150 300 | unreadable 0 first none | scanned 5"},
    {"a process's thread batches at its item, before its threads read in place; the tail's rest after them",
     [](Scan& s) {
       Batch& b = s.add(Origin::walked);
       Batch& early = s.add(Origin::threads);
       add_item(early, 5, {listed(11, 5)}, {listed(12, 5)});  // a thread read late in a thread batch
       Batch& tail_rest = s.add(Origin::threads);
       add_item(tail_rest, 5, {}, {listed(16, 5), listed(17, 5)});
       add_item(b, 5, {listed(5), listed(14, 5), listed(15, 5)});
       b.threads.push_back({0, &early, false});
       b.threads.push_back({0, &tail_rest, true});
       add_item(b, 6, {listed(6)});
     },
     "5 11/5 12/5 14/5 15/5 16/5 17/5 6 | unreadable 0 first none | scanned 4"},
    {"a failed task directory stays with its process's own entry, before its threads",
     [](Scan& s) {
       Batch& b = s.add(Origin::walked);
       Batch& threads = s.add(Origin::threads);
       add_item(threads, 7, {failed(EACCES, true)});
       add_item(b, 7, {listed(7), failed(ENOTDIR, false)});
       b.threads.push_back({0, &threads, false});
     },
     "7 | unreadable 2 first ENOTDIR | scanned 2"},
    {"rests handed on, and rests of rests, right after their batch, before the next walked batch",
     [](Scan& s) {
       Batch& first = s.add(Origin::walked, 0, 0);
       Batch& next = s.add(Origin::walked, 0, 1);
       Batch& rest = s.add(Origin::rest);
       Batch& rest_of_rest = s.add(Origin::rest);
       add_item(next, 9, {listed(9)});
       add_item(rest_of_rest, 4, {listed(4)});
       add_item(rest, 3, {listed(3)});
       add_item(first, 1, {listed(1)});
       add_item(first, 2, {});  // read, not unusual
       first.rest = &rest;
       rest.rest = &rest_of_rest;
       Batch& threads = s.add(Origin::threads);
       add_item(threads, 3, {listed(31, 3)});
       rest.threads.push_back({0, &threads, false});
     },
     "1 3 31/3 4 9 | unreadable 0 first none | scanned 6"},
    {"late reads at their item, between what the batch's reader read before and after it",
     [](Scan& s) {
       Batch& b = s.add(Origin::walked);
       add_item(b, 1, {listed(1)});
       add_item(b, 2, {}, {listed(2), listed(21, 2)});  // the process and its threads after the join
       add_item(b, 3, {}, {failed(EMFILE, false)});     // still no descriptor after the join
       add_item(b, 4, {failed(EISDIR, false)});
       add_item(b, 5, {listed(5)}, {listed(51, 5)});  // its task directory after the join
     },
     "1 2 21/2 5 51/5 | unreadable 2 first EMFILE | scanned 5"},
    {"the first failure in directory order, whatever the order the batches were read in",
     [](Scan& s) {
       add_item(s.add(Origin::walked, 1, 0), 900, {failed(EACCES, false)});
       add_item(s.add(Origin::walked, 0, 0), 10, {failed(EISDIR, false)});
     },
     "| unreadable 2 first EISDIR | scanned 2"},
    {"nothing walked: an empty result", [](Scan& s) { s.add(Origin::walked); },
     "| unreadable 0 first none | scanned 0"},
};

TEST(ScanMerge, GivesTheOneThreadWalksOrderFromTheBatchesPlaces) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scan scan;
    c.make(scan);
    EXPECT_EQ(merged(scan), c.order);
  }
}

}  // namespace
