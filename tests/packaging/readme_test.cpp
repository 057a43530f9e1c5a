// The README: each help text it quotes as an indented block is what the built
// binary prints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packaging_support.h"
#include "run_binary.h"

namespace {

// The README's indented blocks (code blocks): runs of lines indented by four
// blanks, with the indent removed and each line ended by a line feed.
std::vector<std::string> indented_blocks(const std::string& text) {
  std::vector<std::string> blocks;
  bool in_block = false;
  for (const std::string& line : split_lines(text)) {
    if (line.rfind("    ", 0) != 0) {
      in_block = false;
      continue;
    }
    if (!in_block) blocks.emplace_back();
    in_block = true;
    blocks.back() += line.substr(4) + "\n";
  }
  return blocks;
}

// The blocks that begin with the first line of text.
std::vector<std::string> blocks_starting_like(const std::vector<std::string>& blocks,
                                              const std::string& text) {
  const std::string first_line = text.substr(0, text.find('\n') + 1);
  std::vector<std::string> found;
  for (const std::string& block : blocks)
    if (block.rfind(first_line, 0) == 0) found.push_back(block);
  return found;
}

TEST(Readme, QuotesTheCommonAndTheConsoleHelpAsTheBinaryPrintsThem) {
  const std::vector<std::string> blocks =
      indented_blocks(read_file(std::string(PRIOSCOPE_SOURCE_DIR) + "/README.md"));
  const std::vector<std::string> commands[] = {{"--help"}, {"--logic", "run", "--help"}};
  for (const std::vector<std::string>& command : commands) {
    std::vector<std::string> argv{prioscope_path()};
    argv.insert(argv.end(), command.begin(), command.end());
    SCOPED_TRACE(command.size() == 1 ? "prioscope --help" : "prioscope --logic run --help");
    const ChildResult help = run_binary(argv);
    ASSERT_EQ(help.status, 0) << help.err;
    ASSERT_FALSE(help.out.empty());
    const std::vector<std::string> quoted = blocks_starting_like(blocks, help.out);
    ASSERT_EQ(quoted.size(), 1u) << "blocks beginning with the help's first line";
    EXPECT_EQ(quoted[0], help.out);
  }
}

}  // namespace
