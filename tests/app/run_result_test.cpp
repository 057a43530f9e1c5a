// Printing a run result and the texts the window derives from it.
#include <gtest/gtest.h>

#include "app/run_result.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Makes control bytes readable in failure traces: an escape byte followed by "[0m" appears as
// "\x1b[0m". The loop variable is unsigned because a negative char would be sign-extended, and
// 0xc3 would then be formatted as ffffffc3.
std::string visible(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", c);
      out += code;
    }
  }
  return out;
}

TEST(SanitizeForDisplay, DropsControlSequencesAndMarksOtherOddBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text\twith tab\n", "plain text\twith tab\n"},
      {"\x1b[1;31mred\x1b[0m", "red"},
      {"a\x1b[2Kb", "ab"},
      {"\x1b(B", "?(B"},
      {"end\x1b", "end?"},
      {"x\x1b[12;34", "x"},
      {"x\x1b[", "x"},
      {"\x1b[\x01\xff"
       "7m!",
       "!"},
      {"\xc3\xa4", "??"},
      {"line\r\n", "line?\n"},
      {std::string("a\0b", 3), "a?b"},
      {"\x7f\x1f\x80", "???"},
      {"~ ", "~ "},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(visible(c.in));
    EXPECT_EQ(sanitize_for_display(c.in), c.out);
  }
}

// Trailing line feeds are ignored before the last line is picked, and a carriage return stays as
// '?'. If there are errors, the last one is used even when it is empty, with no return to the
// output.
TEST(StatusLine, IsTheLastOutputLineCutTo110OrTheLastErrorWhole) {
  const std::string long_line(200, 'a');
  // Longer than 110, so its row would fail if the limit for output lines were applied to errors
  // too.
  const std::string long_error(150, 'e');
  struct Case {
    std::string name;
    RunResult result;
    std::string line;
  };
  const Case cases[] = {
      {"two lines and extra line feeds", {"first\nsecond\n\n\n", {}, 0}, "second"},
      {"no line feed at all", {"only", {}, 0}, "only"},
      {"200 characters", {long_line, {}, 0}, std::string(110, 'a')},
      {"long last line", {"short\n" + long_line + "\n", {}, 0}, std::string(110, 'a')},
      {"exactly 110", {std::string(110, 'b') + "\n", {}, 0}, std::string(110, 'b')},
      {"empty output", {"", {}, 0}, ""},
      {"only line feeds", {"\n\n\n", {}, 0}, ""},
      {"line feed first", {"\nlast", {}, 0}, "last"},
      {"sanitised", {"x\n\x1b[1mbold\x1b[0m\r\n", {}, 0}, "bold?"},
      {"errors win over output", {"report\n", {"first error", "last \x1b[31merror"}, 1}, "last error"},
      {"error not cut", {"", {long_error}, 1}, long_error},
      {"empty last error", {"report\n", {"something", ""}, 1}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_line(c.result), c.line);
  }
}

// Each error gets a line feed, but none is added after the output: "no end" with the error "err"
// gives "no enderr". The three bytes of the euro sign become three question marks.
TEST(DisplayText, IsTheSanitisedOutputFollowedByEachSanitisedErrorLine) {
  struct Case {
    RunResult result;
    std::string text;
  };
  const Case cases[] = {
      {{"one line\n", {"word"}, 1}, "one line\nword\n"},
      {{"",
        {"e1",
         "e\x1b[0m"
         "2\xe2\x82\xac"},
        2},
       "e1\ne2???\n"},
      {{"no end", {}, 0}, "no end"},
      {{"no end", {"err"}, 1}, "no enderr\n"},
      {{"", {}, 0}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(visible(c.text));
    EXPECT_EQ(display_text(c.result), c.text);
  }
}

// Sends standard output and standard error into one file, so the order in
// which bytes reached the two descriptors is visible.
std::string print_into_one_file(const RunResult& result) {
  // A writable array, because mkstemp replaces the X characters in place and the final name is
  // needed again for reading and unlinking.
  char path[] = "/tmp/prioscope-print-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // Text already waiting in the buffers must go to the real streams now, or it would end up in the
  // file.
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = dup(1);
  const int saved_err = dup(2);
  // Both descriptors share one open file and thus one write position, so their output is appended
  // in order of arrival instead of overwriting each other.
  dup2(fd, 1);
  dup2(fd, 2);
  print_run_result(result);
  // Flush again before the descriptors are switched back; otherwise buffered bytes would miss the
  // file and appear on the real streams.
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  close(fd);
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  unlink(path);
  return text.str();
}

// Printing passes bytes through unchanged: escape sequences are kept, and an error reading "%s %d"
// is not treated as a format string.
TEST(PrintRunResult, WritesAllOfStdoutBeforeTheFirstErrorLine) {
  struct Case {
    RunResult result;
    std::string combined;
  };
  const Case cases[] = {
      // Output without a final line feed would still sit in the buffer
      // unless it is flushed before the errors are written.
      {{"partial", {"e1", "e2"}, 1}, "partiale1\ne2\n"},
      {{"report\nmore\n", {}, 0}, "report\nmore\n"},
      {{"", {"first", "second"}, 2}, "first\nsecond\n"},
      {{"raw \x1b[1mkept\x1b[0m\n", {"%s %d"}, 1}, "raw \x1b[1mkept\x1b[0m\n%s %d\n"},
      {{"", {}, 0}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(visible(c.combined));
    EXPECT_EQ(print_into_one_file(c.result), c.combined);
  }
}

// /dev/full can be opened, but writes to it fail for lack of space. The short text therefore fails
// only at the flush, the text of 1 << 20 bytes already while being written, and the empty output
// has nothing that could fail.
TEST(WriteRunResult, ReportsAnOutputThatCannotBeWrittenAndStillWritesTheErrors) {
  struct Case {
    std::string output;  // small (stays in the buffer until the flush) or larger than any buffer
    bool written;
  };
  const Case cases[] = {{"", true}, {"report\n", false}, {std::string(1 << 20, 'x'), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output.size());
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    std::FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    std::string reason;
    EXPECT_EQ(write_run_result({c.output, {"e1", "e2"}, 0}, full, err, reason), c.written);
    EXPECT_EQ(reason, c.written ? "" : "No space left on device");
    std::rewind(err);
    char text[64] = {};
    // The two error lines are 6 bytes in total and must arrive even when the output failed. The
    // array is zeroed and one byte is held back, so the text is terminated for the comparison
    // below.
    EXPECT_EQ(std::fread(text, 1, sizeof text - 1, err), 6u);
    EXPECT_STREQ(text, "e1\ne2\n");
    std::fclose(err);
    std::fclose(full);
  }
}

TEST(WriteRunResult, WritesAndFlushesAReadableOutput) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  std::string reason;
  EXPECT_TRUE(write_run_result({"partial", {}, 0}, out, stderr, reason));
  EXPECT_EQ(reason, "");
  // Flushed: the bytes are in the file, not only in the stream's buffer.
  struct stat info {};
  // The size is read while the stream is still open, since closing it would flush the 7 bytes of
  // "partial" and hide a missing flush.
  ASSERT_EQ(fstat(fileno(out), &info), 0);
  EXPECT_EQ(info.st_size, 7);
  std::fclose(out);
}

}  // namespace
